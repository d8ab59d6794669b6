// A recording's session file as a crash may leave it: session recovery reads it (and the journal and stems
// it names) and either refuses or writes a new, self-consistent recording folder. The input is the session
// file; beside it lie the stems and journal of a two-segment take, cut off while writing the second
// segment, so that a valid session reaches the stem repair and the journal rewrite.

#include "FuzzSupport.h"

#include "recorder/Recorder.h"
#include "recorder/RecordingFormat.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <vector>

namespace {

const QString kBase = QStringLiteral("Parv-20261216-000000");

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A stem as the writer leaves it when killed: a header still claiming no data, then `frames` frames
// (plus `torn` bytes of a frame never finished).
QByteArray stem(float sign, int first, int frames, int torn)
{
    const auto header = parv::engine::waveHeader(0);
    QByteArray bytes(reinterpret_cast<const char *>(header.data()), parv::engine::kWaveHeaderBytes);
    std::vector<float> samples;
    for (int n = first; n < first + frames; ++n) {
        samples.push_back(sign * float(n));
        samples.push_back(sign * float(n) + 0.5f);
    }
    bytes.append(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * sizeof(float)));
    return bytes.append(QByteArray(torn, '\x7f'));
}

bool writeTake(const QString &folder)
{
    const QString base = folder + QLatin1Char('/') + kBase;
    const QByteArray journal = "{\"kind\":\"pause\",\"action\":\"pause\",\"frame\":100,\"at\":\"t1\"}\n"
                               "{\"kind\":\"pause\",\"action\":\"resume\",\"frame\":100}\n"
                               "{\"kind\":\"state\",\"action\":\"set\",\"state\":{\"micMuted\":true},\"frame\":300}\n"
                               "{\"kind\":\"state\",\"state\":{\"scene\":\"music\"},\"frame\":600}\n"
                               "{\"kind\":\"state\",\"state\":{\"la";
    return writeFile(base + QStringLiteral("-dry.wav"), stem(1, 0, 256, 0))
        && writeFile(base + QStringLiteral("-live.wav"), stem(-1, 0, 255, 3))
        && writeFile(base + parv::engine::segmentSuffix(2) + QStringLiteral("-dry.wav"), stem(1, 256, 256, 5))
        && writeFile(base + parv::engine::segmentSuffix(2) + QStringLiteral("-live.wav"), stem(-1, 256, 200, 0))
        && writeFile(base + QStringLiteral("-events.jsonl"), journal);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    parv::fuzz::initialiseApplication();
    static QTemporaryDir root;
    QDir folder(root.path());
    folder.removeRecursively();
    const QString take = root.path() + QStringLiteral("/take");
    QDir().mkpath(take);
    if (!writeTake(take) || !writeFile(take + QLatin1Char('/') + kBase + QStringLiteral("-session.json"),
                                       parv::fuzz::bytesOf(data, size)))
        return 0;
    const std::atomic<bool> cancel{false};
    QString error;
    // The target must not exist yet: recovery never writes into an existing folder.
    parv::engine::Recorder::recoverSession(take + QLatin1Char('/') + kBase + QStringLiteral("-session.json"), error,
                                           &cancel, root.path() + QStringLiteral("/out"));
    return 0;
}

/*
 * Support for the recorder tests: it brings a Recorder to the point of accepting audio, parks its
 * worker thread, generates the counter signal and reads results back. startAndArm() and
 * holdThread() reach into the recorder's private state. Recovered audio is read through
 * libsndfile, so the files are judged by a reader independent of the recorder.
 */
#include "RecorderProbe.h"

#include "recorder/WholeFile.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <sndfile.h>

namespace parv::engine {

bool RecorderProbe::startAndArm(Recorder &recorder, const QString &folder, const QJsonObject &state)
{
    QString error;
    if (!recorder.start(folder, error, state))
        return false;
    // Polls about every millisecond for some 5 s, giving up early if the recorder finishes without
    // accepting.
    for (int i = 0; i < 5000; ++i) {
        recorder.poll();
        if (recorder.d->accepting.load())
            return true;
        if (recorder.d->finished.load())
            return false;
        QThread::msleep(1);
    }
    return false;
}

bool RecorderProbe::holdThread(Recorder &recorder, Hold &hold)
{
    // Queued, so the worker's own thread runs the lambda: it signals held, then blocks until
    // release is given. hold is captured by reference and must outlive that.
    QMetaObject::invokeMethod(
        recorder.d->worker,
        [&hold] {
            hold.held.release();
            hold.release.acquire();
        },
        Qt::QueuedConnection);
    return hold.held.tryAcquire(1, 5000);
}

void counterFrames(uint64_t first, uint64_t frames, std::vector<float> &dry, std::vector<float> &live)
{
    dry.resize(frames * 2);
    live.resize(frames * 2);
    for (uint64_t i = 0; i < frames; ++i) {
        // The index is split into 16-bit halves that floats hold exactly: frame 65537 gives dry 1,
        // 1 and live -2, 1.25. The left live sample is always negative, so swapped stems show.
        const uint64_t n = first + i;
        dry[2 * i] = float(n & 0xFFFF);
        dry[2 * i + 1] = float(n >> 16);
        live[2 * i] = -float(n & 0xFFFF) - 1.0f;
        live[2 * i + 1] = float(n >> 16) + 0.25f;
    }
}

QByteArray readAll(const QString &path)
{
    return readWholeFile(path);
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    return writeWholeFile(path, bytes);
}

QJsonObject readObject(const QString &path)
{
    return QJsonDocument::fromJson(readAll(path)).object();
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

uint32_t little32(const QByteArray &bytes, int at)
{
    uint32_t value = 0;
    // Starts from the highest byte: 01 02 00 00 gives 513.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | uint8_t(bytes.at(at + i));
    return value;
}

OutsideView readWithSndfile(const QString &path)
{
    OutsideView view;
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return view;
    view.opened = true;
    view.format = info.format;
    view.channels = info.channels;
    view.rate = info.samplerate;
    view.frames = info.frames;
    view.samples.resize(size_t(info.frames * info.channels));
    sf_readf_float(file, view.samples.data(), info.frames);
    sf_close(file);
    return view;
}

bool outsideReaderAgrees(const QString &path, int64_t frames)
{
    const OutsideView view = readWithSndfile(path);
    return view.opened && view.format == (SF_FORMAT_WAV | SF_FORMAT_FLOAT) && view.channels == 2
        && view.rate == 48000 && view.frames == frames;
}

} // namespace parv::engine

// Runs entirely on the caller's thread, inside its own event loop; only the cancel flag is shared.

#include "sources/SongDecoder.h"

#include "sources/EffectDecoder.h"
#include "sources/EffectDecodingCopy.h"
#include "sources/TempoEstimator.h"

#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace parv::engine {

namespace {

constexpr int kWaveformBins = 256;
constexpr int kGroupSamples = 1920; // 20 ms of stereo samples

// Reduces the 20 ms peaks to exactly 256 values. Bin i covers peaks (i-1)*n/256 up to i*n/256, so
// with n = 15000 the first bin takes peaks 0 to 57.
QJsonArray waveformOf(const std::vector<float> &peaks)
{
    const std::size_t n = peaks.size();
    QJsonArray out;
    for (std::size_t i = 1; i <= kWaveformBins; ++i) {
        const std::size_t start = (i - 1) * n / kWaveformBins;
        // With fewer than 256 peaks some bins would be empty, so each takes at least one peak and
        // neighbours repeat it: for n = 100, bin 1 runs from 0 to 1 instead of 0 to 0. The outer
        // min keeps the range inside the vector.
        const std::size_t end = std::min(n, std::max(i * n / kWaveformBins, start + 1));
        float peak = 0;
        for (std::size_t k = start; k < end; ++k)
            peak = std::max(peak, peaks[k]);
        out.append(double(peak));
    }
    return out;
}

} // namespace

DecodedSong decodeSong(const QString &source, const QString &output, std::shared_ptr<std::atomic<bool>> cancel)
{
    return decodeSongBounded(source, output, std::move(cancel), kSongFrameLimit);
}

DecodedSong decodeSongBounded(const QString &source, const QString &output,
                              std::shared_ptr<std::atomic<bool>> cancel, std::int64_t frameLimit)
{
    DecodedSong song;
    song.path = output;
    QFile file(output);
    // NewOnly makes the open fail when the file already exists, so the remove() on the failure
    // path can only delete a file that this call created.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        song.error = file.errorString();
        return song;
    }
    // A null flag means the decode cannot be cancelled. Relaxed order is enough because no other
    // data is published through the flag.
    const auto cancelled = [&] { return cancel && cancel->load(std::memory_order_relaxed); };

    QEventLoop loop;
    bool done = false;
    std::shared_ptr<EffectDecoder> decoder = makePlatformEffectDecoder(nullptr);
    // Ends the decode with an error. The first error wins, so a later one cannot hide the cause.
    // The done flag is needed as well as quit(), because quit() has no effect on a loop that is
    // not running yet.
    const auto end = [&](const QString &error) {
        if (song.error.isEmpty())
            song.error = error;
        decoder->stop();
        done = true;
        loop.quit();
    };
    QTimer poll;
    poll.setInterval(25);
    // Setting the atomic flag does not wake the event loop, so a timer looks at it every 25 ms.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (cancelled())
            end(QStringLiteral("歌曲加载已取消"));
    });
    QTimer silence; // restarted by every report of the decoder
    silence.setSingleShot(true);
    silence.setInterval(decoderSilenceLimitMs);
    QObject::connect(&silence, &QTimer::timeout, &loop, [&] { end(QStringLiteral("媒体解码超时")); });

    TempoEstimator tempo;
    std::vector<float> peaks;
    // Room for 15000 groups of 20 ms, which is 5 minutes; longer songs just grow the vector.
    peaks.reserve(15000);
    float groupPeak = 0;
    int groupCount = 0;

    EffectDecoderHandlers handlers;
    handlers.buffer = [&](const EffectDecodedBuffer &b) {
        silence.start();
        if (b.sampleRate != 48000 || b.channels != 2 || !b.samples)
            return end(QStringLiteral("媒体解码未提供 48 kHz 双声道浮点音频"));
        // count is in single floats, not frames: 960 floats are 480 stereo frames and 3840 bytes.
        const std::int64_t frames = b.count / 2;
        // Checked before the write, so a buffer that would cross the limit is refused whole and
        // the file never holds more than frameLimit frames.
        if (song.frames + frames > frameLimit)
            return end(frameLimit == kSongFrameLimit ? QStringLiteral("歌曲超过 6 小时缓存上限")
                                                     : QStringLiteral("音频超过此次准备的 PCM 容量上限"));
        for (std::int64_t f = 0; f < frames && !tempo.full(); ++f)
            tempo.add(b.samples[2 * f], b.samples[2 * f + 1]);
        const qint64 bytes = qint64(b.count) * 4;
        if (file.write(reinterpret_cast<const char *>(b.samples), bytes) < bytes)
            return end(QStringLiteral("歌曲缓存写入失败：") + file.errorString());
        // groupPeak and groupCount live outside the handler because a 20 ms group may begin in one
        // buffer and end in a later one.
        for (qsizetype i = 0; i < b.count; ++i) {
            groupPeak = std::max(groupPeak, std::fabs(b.samples[i]));
            if (++groupCount == kGroupSamples) {
                peaks.push_back(groupPeak);
                groupPeak = 0;
                groupCount = 0;
            }
        }
        song.frames += frames;
    };
    handlers.error = [&](const QString &message) { end(message); };
    handlers.finished = [&] {
        done = true;
        loop.quit();
    };
    poll.start();

    QString decodeFrom;
    // Held until the function returns, so that a temporary copy, which QTemporaryFile deletes on
    // destruction by default, outlasts the decoding.
    const std::unique_ptr<QTemporaryFile> copy = makeDecodingCopy(source, QStringLiteral("parv-song-"), decodeFrom);
    if (!done) {
        silence.start();
        decoder->start(decodeFrom, handlers);
    }
    // Handlers may already have run inside start(). Entering the loop after that would miss their
    // quit().
    if (!done)
        loop.exec();
    decoder->stop();
    poll.stop();
    silence.stop();

    // QFile buffers its writes, so a full disk may only show up here; this has to be checked
    // before the song is reported as good.
    if (!file.flush() && song.error.isEmpty())
        song.error = file.errorString();
    file.close();
    // Catches a cancel set after the last poll, even if the decoder finished normally.
    if (cancelled() && song.error.isEmpty())
        song.error = QStringLiteral("歌曲加载已取消");
    // A decode that ends without error but yields no frames is a failure too. Both cases delete
    // the output and reset the frame count.
    if (!song.error.isEmpty() || song.frames == 0) {
        if (song.error.isEmpty())
            song.error = QStringLiteral("媒体中没有可用音频（若含封面/视频轨请导出为纯音频后再试）");
        file.remove();
        song.frames = 0;
        return song;
    }
    // The last group is usually shorter than 1920 samples; without this its peak would be lost,
    // and a song under 20 ms would have no peaks.
    if (groupCount > 0)
        peaks.push_back(groupPeak);
    song.waveform = waveformOf(peaks);
    std::tie(song.bpm, song.bpmConfidence) = tempo.estimate();
    return song;
}

} // namespace parv::engine

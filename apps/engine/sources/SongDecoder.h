#pragma once

// Decoding a song to a raw 48 kHz stereo float file (the spool's layout) with a 256-point waveform overview
// and a tempo estimate. A library routine: it blocks the calling thread in an event loop of its own (that
// thread must run a Qt event dispatcher) and honours a cancel flag any thread may set.

#include <QJsonArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

namespace parv::engine {

struct DecodedSong {
    QString path;  // the output file as the caller named it
    QString error; // empty on success; on failure there is no output file
    std::int64_t frames = 0;
    QJsonArray waveform; // 256 peaks, each of 1/256 of the song
    double bpm = 0;      // 0 when no steady beat was found
    double bpmConfidence = 0;
};

constexpr std::int64_t kSongFrameLimit = 1036800000; // 6 hours at 48 kHz

DecodedSong decodeSongBounded(const QString &source, const QString &output,
                              std::shared_ptr<std::atomic<bool>> cancel, std::int64_t frameLimit);
DecodedSong decodeSong(const QString &source, const QString &output, std::shared_ptr<std::atomic<bool>> cancel);

} // namespace parv::engine

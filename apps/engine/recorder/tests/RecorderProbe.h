#pragma once

// Test access to a recorder's private state and worker, and small helpers shared by its tests.

#include "recorder/Recorder.h"
#include "recorder/RecorderData.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSemaphore>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace parv::engine {

struct RecorderProbe
{
    static Recorder::Data &data(Recorder &recorder) { return *recorder.d; }
    static void setSegmentLimit(Recorder &recorder, uint64_t bytes) { recorder.d->segmentLimit = bytes; }
    // Polls as a host would until the recording accepts audio or failed; true when accepting.
    static bool startAndArm(Recorder &recorder, const QString &folder, const QJsonObject &state = QJsonObject());
    // Blocks the recorder thread until the returned holder is released (or destroyed).
    struct Hold
    {
        QSemaphore held;
        QSemaphore release;
        ~Hold() { release.release(); }
    };
    static bool holdThread(Recorder &recorder, Hold &hold);
};

// The counter signal: every frame encodes its own index, and the stems differ.
void counterFrames(uint64_t first, uint64_t frames, std::vector<float> &dry, std::vector<float> &live);

QByteArray readAll(const QString &path);
bool writeAll(const QString &path, const QByteArray &bytes);
QJsonObject readObject(const QString &path);
QStringList entries(const QString &folder);
uint32_t little32(const QByteArray &bytes, int at);

// libsndfile's view of a WAV file: format, channels, rate and frames, and its samples.
struct OutsideView
{
    bool opened = false;
    int format = 0;
    int channels = 0;
    int rate = 0;
    int64_t frames = 0;
    std::vector<float> samples;
};
OutsideView readWithSndfile(const QString &path);
// True when libsndfile reads the file as float stereo 48 kHz WAV with the given frames.
bool outsideReaderAgrees(const QString &path, int64_t frames);

} // namespace parv::engine

#pragma once

// The two-stem recorder: the dry microphone and the finished live output as segmented 48 kHz
// stereo float WAV files, with an event journal and a session file, written on the recorder's own
// thread. Which thread calls what: the controlling thread (the owner) everything but push; the
// audio thread only push. The static repairs run on their caller's thread and need no recorder.

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

namespace parv::engine {

class Recorder
{
public:
    // Error codes; error() gives their messages.
    enum ErrorCode { NoError = 0, RingOverflow = 1, SegmentFailed = 2, MetadataFailed = 3, FolderFailed = 4,
                     EventOverflow = 5 };

    Recorder();
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Controlling thread.
    bool start(const QString &folder, QString &error, const QJsonObject &initialState);
    bool poll();
    bool pause(bool paused);
    void markState(const QJsonObject &state);
    bool queueMarker(const QJsonObject &marker, bool sessionNow);
    void requestStop();
    void stop();
    QString error() const;
    QString metadataPath() const;

    // Audio thread.
    bool push(const float *dry, const float *live, uint64_t frames);

    // Any thread.
    static bool recover(const QString &source, QString &error, QString *outputPath, const std::atomic<bool> *cancel,
                        const QString &destination, int64_t maxFrames);
    static QJsonObject recoverSession(const QString &sessionPath, QString &error, const std::atomic<bool> *cancel,
                                      const QString &targetDirectory);
    static bool selfTest();

    static QString errorMessage(int code);

private:
    struct Data;
    friend struct RecorderProbe; // tests reach the writer state and the worker through it

    // Recorder thread.
    void prepare(const QJsonObject &initialState);
    void drain();
    void finish();
    bool openSegment();
    bool writeHeader(int fd, uint32_t dataBytes);
    void finishSegment();
    void drainMarkers();
    void writeMetadata(const QString &status);
    bool writeBlock(uint64_t frames);
    bool rollOver();
    void fail(int code);
    void failOnce(int code);

    std::unique_ptr<Data> d;
};

} // namespace parv::engine

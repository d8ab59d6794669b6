#pragma once

// The recorder's private state, shared by its files. Each member says which thread writes it.

#include "recorder/ByteRing.h"
#include "recorder/Recorder.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

class QObject;

class QTimer;

namespace parv::engine {

inline constexpr uint64_t kAudioRingBytes = 4194304;
inline constexpr uint64_t kEventRingBytes = 262144;
inline constexpr uint64_t kRingFrameBytes = 16; // dry left, dry right, live left, live right
inline constexpr uint64_t kMaxPushFrames = 1024;
inline constexpr uint64_t kDefaultSegmentLimit = 4294901760; // FFFF0000: headroom below the 32-bit sizes
inline constexpr int kMaxStateBytes = 49152;
inline constexpr int kMaxLineBytes = 65536;
inline constexpr uint64_t kJournalChunk = 32768;
inline constexpr uint32_t kRefreshFrames = 48000;
inline constexpr int64_t kMinFreeBytes = 1048576;
inline constexpr int kSessionIntervalMs = 1000;

// The source line of the self test's first failing check, 0 when none failed.
int recorderSelfTestFailedLine();

struct Recorder::Data
{
    Data()
        : audio(kAudioRingBytes)
        , events(kEventRingBytes)
    {
    }

    // Made by the constructor; the worker and its timer live on the recorder thread.
    std::unique_ptr<QThread> thread;
    QObject *worker = nullptr;
    QTimer *drainTimer = nullptr;

    ByteRing audio;  // audio thread -> recorder thread
    ByteRing events; // controlling thread -> recorder thread

    // Controlling thread (the recorder thread reads folder and basePath after start queued them).
    QString folder;
    QString basePath;
    QJsonObject currentState;

    // Frames accepted by push since start. Relaxed: it only places markers.
    std::atomic<uint64_t> framesReceived{0};
    // Pushes between their acceptance check and their publish; start waits for none.
    std::atomic<int> pushesInFlight{0};

    std::atomic<bool> accepting{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{true};
    std::atomic<bool> startPending{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> sessionNow{false};
    std::atomic<int> errorCode{0};

    // Writer state: recorder thread (start resets it while no recording runs).
    uint64_t segmentLimit = kDefaultSegmentLimit;
    int dryFd = -1;
    int liveFd = -1;
    int journalFd = -1;
    QString dryPath;
    QString livePath;
    uint32_t segmentIndex = 0;
    uint64_t segmentDataBytes = 0;
    uint64_t framesBeforeSegment = 0;
    std::atomic<uint64_t> framesWritten{0};
    QJsonArray segments;
    QJsonObject session;
    uint64_t journalLines = 0;
    uint64_t journalBytes = 0;
    bool sessionDue = false;
    QElapsedTimer sessionTimer;
    std::atomic<int64_t> freeSpace{-1};

    // Recorder thread scratch, allocated once.
    float ringBlock[kMaxPushFrames * 4];
    float dryBlock[kMaxPushFrames * 2];
    float liveBlock[kMaxPushFrames * 2];
    char journalChunk[kJournalChunk];
};

} // namespace parv::engine

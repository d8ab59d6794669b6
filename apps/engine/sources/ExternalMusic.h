#pragma once

// A captured application or system source. The control thread starts and stops it, checks what it is to
// capture and reports it as one JSON object; the capture thread fills its ring through receive; the audio
// host's producer thread pulls it at 48000 Hz through render, drift-corrected around a 20 ms cushion. It
// stays at one address for its whole life: the host and the capture thread hold pointers to it and its ring.

#include "sources/LoopbackCapture.h"
#include "sources/StereoRateConverter.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace parv::engine {

class ExternalMusic {
public:
    class Buffer;

    // What the capture does to the captured playback: a copy-only capture leaves it audible, so monitoring
    // the capture would double it.
    enum class Semantics { CopyOnly, ProcessTakeover, DeviceTakeover };

    static constexpr std::size_t RingFrames = 4800;    // 0.1 s at 48000 Hz
    static constexpr std::size_t MaxRenderFrames = 1024;

    ExternalMusic();
    ~ExternalMusic();
    ExternalMusic(const ExternalMusic &) = delete;
    ExternalMusic &operator=(const ExternalMusic &) = delete;

    // Producer thread: fills frames interleaved stereo frames (at most 1024) with the captured audio,
    // silence when none. Never allocates, locks or waits.
    void render(float *out, std::size_t frames);
    // Producer thread: the held last frame under a gain falling 1/480 a frame.
    void fadeOut(float *out, std::size_t frames);
    // Capture thread: the capture's sink; context is the ring. Waits at most 20 ms for room. Always true.
    static bool receive(void *context, const float *frames, std::size_t count);
    // The drift-correcting ratio for the frames waiting: 1 at 960, 0.2 % off at 0 and from 1920 on.
    static double driftRatio(std::uint64_t waitingFrames);

    // Control thread. Starts a capture of {"mode": "process", "pid", "identity", "instanceId"} or
    // {"mode": "system"}; false with one message when refused or when the capture does not start. A refused
    // start leaves a running capture untouched. deferAdmission: the ring keeps nothing until its owner
    // admits it, and a capture that does not start stays started in the state "error" (its owner retires
    // it); without it such a source is stopped.
    bool start(const QJsonObject &arguments, const QStringList &outputEndpointIds, QString &error,
               bool deferAdmission);
    // Stops the capture and resets the source to idle.
    void stop();
    // The next render drops everything buffered and fades in again. Any thread.
    void discard();
    // This running source would capture audio that a start with these arguments would capture too.
    bool conflicts(const QJsonObject &arguments) const;
    // Started, capturing without an error and no engine restart required.
    bool readyForAdmission() const;
    // Set by a successful start or a kept failure; cleared by stop.
    bool active() const { return started; }
    // The ring's admission gate: frames are kept only while it is open. Control thread writes.
    void setAdmitted(bool open);
    bool admitted() const;
    // The peak of the last delivered block: channel 0 left, 1 right, else the larger; 0 when stale (250 ms).
    float inputPeak(int channel) const;
    QJsonObject snapshot() const;
    Semantics semantics() const;
    // Started on a fresh, open ring with no capture beneath, for the caller to feed through receive: how the
    // engine self test stands in for a running capture. Control thread, while the source is out of the host.
    Buffer &startWithoutCapture();
    // The capture beneath, for the system-prepared callback.
    platform::LoopbackCapture &loopback() { return capture; }

    // A process id as requests carry it: a finite whole JSON number from 4 to 4294967295.
    static bool pidArgument(const QJsonValue &value, quint32 &pid);
    // The normalised identity of a running process; null when the process has none.
    static QString processIdentity(quint32 pid);
    // The one running process of an external-source list carrying this identity; 0 with a message else.
    static quint32 resolveIdentity(const QString &identity, const QJsonObject &sources, QString &error);

    // The feedback guard of a system capture: false with one message when a listed output endpoint is the
    // captured device.
    static bool allowsOutputs(const QJsonObject &arguments, const QStringList &outputEndpointIds, QString &error);

    // The capturable-source list printed by "list-external-sources"; may run on a pool thread.
    static QJsonObject sources();
    // Meters one process tree for 2 s ("probe-external-process"); {"ok": false, "error": ...} on failure.
    static QJsonObject probeProcess(quint32 pid);
    // The ring, the render, the fades and the thread safety of a source, without a device.
    static bool selfTest();

private:
    // A fresh ring and converter, as a start makes them before the capture starts.
    void prepareRing(bool admittedAtStart);

    platform::LoopbackCapture capture;
    platform::LoopbackConfig config;
    bool playbackManaged = false;
    std::unique_ptr<Buffer> buffer; // null while stopped
    StereoRateConverter converter;
    QJsonObject request; // the accepted start arguments; empty while stopped
    QString status = QStringLiteral("stopped");
    QString errorText;   // the last capture error; null when none
    // Render phase: 0 stopped, 1 starting, 2 buffering, 3 playing, 4 error, 5 ended. Written by the control
    // and producer threads, read by snapshots; relaxed, as it orders nothing else.
    std::atomic<int> phase{0};
    std::atomic<bool> discardPending{false};
    bool started = false; // changed only while the source is out of the audio host
    bool playing = false; // producer thread
    std::atomic<std::uint64_t> underruns{0};
    float lastLeft = 0.0f;
    float lastRight = 0.0f;
    float gain = 0.0f;
    float fadeStep = 0.0f;
};

} // namespace parv::engine

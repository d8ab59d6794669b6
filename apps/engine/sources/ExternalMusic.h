#pragma once

// A captured application or system source. Its control side is whole: start checks and remembers what it
// is to capture, conflicts tells overlapping captures apart, and the admission gate says whether the graph
// may take its audio. The capture thread does not exist in this build, so every accepted start fails and
// the source renders silence.

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace parv::engine {

class ExternalMusic {
public:
    // What the capture does to the captured playback: a copy-only capture leaves it audible, so monitoring
    // the capture would double it.
    enum class Semantics { CopyOnly, ProcessTakeover, DeviceTakeover };

    ExternalMusic();
    ~ExternalMusic();
    ExternalMusic(const ExternalMusic &) = delete;
    ExternalMusic &operator=(const ExternalMusic &) = delete;

    // Producer thread: fills frames interleaved stereo frames (at most 1024) with the captured audio,
    // silence when none. Never allocates, locks or waits.
    void render(float *out, std::size_t frames);
    // Control thread. Starts a capture of {"mode": "process", "pid", "identity", "instanceId"} or
    // {"mode": "system"}; false with one message when refused or when the capture does not start. A refused
    // start leaves a running capture untouched. keepFailure: a capture that does not start stays active in
    // the state "error" (its owner retires it), else the source is stopped.
    bool start(const QJsonObject &arguments, const QStringList &outputEndpointIds, QString &error,
               bool keepFailure);
    // Stops the capture and resets the source to idle.
    void stop();
    // This running source would capture audio that a start with these arguments would capture too.
    bool conflicts(const QJsonObject &arguments) const;
    // Started, capturing without an error and no engine restart required.
    bool readyForAdmission() const;
    // Set by a successful start or a kept failure; cleared by stop.
    bool active() const { return started; }
    // The admission gate: open only while the graph holds this source. Control thread writes, render reads.
    void setAdmitted(bool open);
    bool admitted() const;
    QJsonObject snapshot() const;
    Semantics semantics() const;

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

private:
    bool processScope = true;
    bool systemScope = false;
    bool playbackManaged = false;
    bool started = false;
    int captureCode = 0; // the capture's own state: 4 error after a start that failed, else 0 stopped
    QJsonObject request; // the accepted start arguments; empty while stopped
    QString errorText;   // the last capture error; null when none
    std::atomic<bool> admission{false};
    std::atomic<int> phase{0}; // render phase: 0 stopped, 4 error
    std::atomic<std::uint64_t> underruns{0};
    QString status = QStringLiteral("stopped");
};

} // namespace parv::engine

#pragma once

// A captured application or system source. Capture itself has not been built yet: a source stays idle,
// reports itself stopped and renders silence, so the audio host can hold and render it already.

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
    // Stops the capture and resets the source to idle.
    void stop();
    QJsonObject snapshot() const;
    Semantics semantics() const;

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
    std::atomic<int> phase{0}; // render phase: 0 stopped, 4 error
    std::atomic<std::uint64_t> underruns{0};
    QString status = QStringLiteral("stopped");
};

} // namespace parv::engine

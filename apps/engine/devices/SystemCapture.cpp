// The automatic system capture: while a channel of the document mixes "source-system" the runtime keeps a
// capture of the whole system output bound as the audio host's built-in slot 1. Main thread.

#include "devices/SystemCapture.h"

#include "audio/WasapiAudio.h"
#include "base/DiscoveryMode.h"
#include "devices/CaptureSources.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "sources/LoopbackCapture.h"
#include "time/PlatformClock.h"

#include <QDebug>
#include <QHash>
#include <QJsonArray>

namespace parv::engine {

namespace {

constexpr int SystemSlot = 1;
constexpr std::int64_t AttemptSpacing = 2'000'000'000; // 2000 ms

bool channelUsesSystem(const SessionModel &model)
{
    return Runtime::applicationHasChannel(model, QStringLiteral("source-system"));
}

int captureCode(const QJsonObject &state)
{
    static const QHash<QString, int> codes{{QStringLiteral("starting"), 1}, {QStringLiteral("capturing"), 2},
                                           {QStringLiteral("error"), 4},    {QStringLiteral("ended"), 5},
                                           {QStringLiteral("prepared"), 6}};
    return codes.value(state.value(QLatin1String("captureState")).toString(), 0);
}

// Empties slot 1 of the host; a host that refuses keeps nothing of ours it could render after a stop.
void unbindSystem(CoreState &core)
{
    CaptureSources &captures = *core.captures;
    QString error;
    if (core.audioHost && captures.systemCaptureBound && !core.audioHost->source(SystemSlot, nullptr, error))
        qWarning() << "Parv system audio graph input could not detach:" << error;
    captures.systemCaptureBound = false;
}

} // namespace

int systemCapturePhase(const SystemCaptureFacts &f)
{
    if (!f.audioUp || !f.sourceUsed)
        return 0;
    if (f.restartRequired)
        return 3;
    if (!f.active || f.errorCode != 0 || f.state == 4 || f.state == 5)
        return 4;
    if (!f.admitted)
        return 0;
    if (f.ready)
        return 2;
    return f.state == 6 ? 1 : 4;
}

bool systemCaptureAttemptDue(std::optional<std::int64_t> lastAttempt, std::int64_t now)
{
    return !lastAttempt || now - *lastAttempt >= AttemptSpacing;
}

int Runtime::macSystemCapturePhase() const
{
    const CoreState &core = *core_;
    const ExternalMusic &capture = core.captures->systemCapture;
    const QJsonObject state = capture.snapshot();
    SystemCaptureFacts facts;
    facts.audioUp = core.audioHost && core.running && !core.audioStopping && !core.settings.emergency;
    facts.sourceUsed = channelUsesSystem(session_->model);
    facts.restartRequired = platform::LoopbackCapture::restartRequired();
    facts.active = capture.active();
    facts.errorCode = state.value(QLatin1String("captureHresult")).toInt();
    facts.state = captureCode(state);
    facts.admitted = capture.admitted();
    facts.ready = capture.readyForAdmission();
    return systemCapturePhase(facts);
}

void Runtime::ensureMacSystemCapture()
{
    CoreState &core = *core_;
    CaptureSources &captures = *core.captures;
    ExternalMusic &capture = captures.systemCapture;
    // Under isolated discovery nothing may open a tap: the capture would stop the process, as the request path
    // refuses a system capture there before reaching it.
    if (!core.audioHost || !core.running || core.settings.emergency || discovery::isolated()
        || !platform::LoopbackCapture::systemSupported())
        return;
    if (!channelUsesSystem(session_->model)) {
        if (capture.active()) {
            unbindSystem(core);
            capture.stop();
        }
        return;
    }
    if (capture.active() && capture.readyForAdmission())
        return;
    const auto bind = [&](QString &error) {
        if (!core.audioHost->source(SystemSlot, &capture, error))
            return false;
        captures.systemCaptureBound = true;
        return true;
    };
    if (capture.active()) {
        const QJsonObject state = capture.snapshot();
        const int code = captureCode(state);
        if (state.value(QLatin1String("captureNeedsRestart")).toBool() || code == 4 || code == 5) {
            unbindSystem(core);
            capture.stop();
        } else if (code == 2) {
            QString error;
            if (bind(error)) {
                if (capture.readyForAdmission())
                    capture.setAdmitted(true);
            } else {
                capture.stop();
                qWarning() << "Parv system audio graph input could not attach:" << error;
            }
            return;
        } else {
            return; // still starting: the next poll looks again
        }
    }
    const std::int64_t now = platform::steadyNanoseconds();
    if (!systemCaptureAttemptDue(captures.systemCaptureAttemptAt, now))
        return;
    captures.systemCaptureAttemptAt = now;
    QString startError;
    const bool started = capture.start(QJsonObject{{QStringLiteral("mode"), QStringLiteral("system")}}, {},
                                       startError, true);
    if (capture.active() && !started) {
        // A capture that did not start carries nothing: binding it would only flush the monitor twice per
        // attempt. It stays active in "error" until the next poll stops it.
        qWarning() << "Parv system audio capture could not start:" << startError;
    } else if (capture.active()) {
        QString error;
        if (!bind(error)) {
            capture.stop();
            qWarning() << "Parv system audio graph input could not attach:" << error;
        } else {
            capture.setAdmitted(true);
        }
    } else if (!startError.isEmpty()) {
        qWarning() << "Parv system audio capture unavailable:" << startError;
    }
}

void Runtime::stopBuiltInCaptures()
{
    CoreState &core = *core_;
    CaptureSources &captures = *core.captures;
    unbindSystem(core);
    QString error;
    if (core.audioHost && captures.externalCapture.active() && !core.audioHost->source(0, nullptr, error))
        qWarning() << "Parv music audio graph input could not detach:" << error;
    captures.externalCapture.stop();
    captures.systemCapture.stop();
}

} // namespace parv::engine

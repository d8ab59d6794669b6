// The operations that start, recover, stop, silence and unsilence the engine's audio: "start",
// "audioRecover", "stop", "panic" and "resume". None waits for a device: a start or recovery is only
// accepted here and completes in device work. Main thread.

#include "runtime/Runtime.h"

#include "audio/WasapiAudio.h"
#include "control/ControlState.h"
#include "control/RecoveryEpoch.h"
#include "base/Reply.h"
#include "devices/AudioLifecycle.h"
#include "audio/RunSafety.h"
#include "effects/Mixer.h"
#include "runtime/CoreState.h"

#include <QLocalSocket>
#include <QSettings>

#include <cmath>

namespace parv::engine {

namespace {

// "generation" and "gateToken" as decimal text, read when the reply is built.
void addLifecycleStamps(const CoreState &core, QJsonObject &reply)
{
    // Both are read at this moment, so callers add the stamps after the operation has changed the
    // lifecycle, not before.
    reply.insert(QStringLiteral("generation"), QString::number(core.lifecycle->generation()));
    reply.insert(QStringLiteral("gateToken"), QString::number(core.runSafety->state().gateToken));
}

// "accepted" is fixed at true; whether work is still outstanding is told only by pending.
QJsonObject acceptedReply(const Runtime &runtime, bool pending)
{
    QJsonObject answer{{QStringLiteral("ok"), true}, {QStringLiteral("accepted"), true}, {QStringLiteral("pending"), pending}};
    addLifecycleStamps(runtime.coreState(), answer);
    return answer;
}

// Shared by every refusal of recoveryEpoch(): the reply asks the user to refresh and retry,
// without saying which check failed.
const QString kRecoverState = QStringLiteral("恢复音频需要准确的当前故障状态，请刷新后重试。");

} // namespace

// Returns the epoch only if the request names exactly the fault that is latched now. If the client
// saw fault 7 and the word has moved on to 8, the result is empty, so a recovery cannot clear a
// fault the client has not seen.
std::optional<quint32> recoveryEpoch(const QJsonObject &args, const audio::RunSafety::State &word)
{
    // The size check rejects unknown keys: an epoch, "startup" and one more key make 3, not 2.
    const bool withStartup = args.contains(QStringLiteral("startup"));
    if (!args.contains(QStringLiteral("expectedFaultEpoch")) || args.size() != (withStartup ? 2 : 1))
        return std::nullopt;
    const QJsonValue value = args.value(QStringLiteral("expectedFaultEpoch"));
    if (!value.isDouble())
        return std::nullopt;
    const double epoch = value.toDouble();
    // The range has to be checked before the cast, because converting a double outside quint32 is
    // undefined in C++. A fraction such as 7.5 is refused, not rounded down.
    if (!std::isfinite(epoch) || epoch < 0 || epoch > 4294967295.0 || epoch != std::floor(epoch))
        return std::nullopt;
    // The exhausted values are refused even when the epoch matches.
    if (quint32(epoch) != word.faultEpoch || !word.faultLatched() ||
        word.gateToken == audio::RunSafety::ExhaustedToken || word.faultEpoch == audio::RunSafety::ExhaustedEpoch)
        return std::nullopt;
    return quint32(epoch);
}

QJsonObject Runtime::startCommand(const QString &, const QJsonObject &args)
{
    QString error;
    if (!start(args, error))
        return reply(false, error);
    QJsonObject answer = reply(true, QString());
    // Routing and stamps are read after start() has succeeded, so they describe the accepted
    // start. On failure the reply carries only the error.
    answer.insert(QStringLiteral("startupRouting"), startupRouting());
    answer.insert(QStringLiteral("accepted"), true);
    answer.insert(QStringLiteral("pending"), true);
    addLifecycleStamps(*core_, answer);
    return answer;
}

// Validates the fault, then the connection and routing, and ends in the same start() as the plain
// start command, with the epoch passed along. Nothing is changed before that call.
QJsonObject Runtime::audioRecoverCommand(const QString &, const QJsonObject &args)
{
    CoreState &core = *core_;
    // One reading for every check: a fault an audio thread raises meanwhile cannot mix two states.
    const audio::RunSafety::State word = core.runSafety->state();
    const std::optional<quint32> epoch = recoveryEpoch(args, word);
    if (!epoch)
        return reply(false, kRecoverState);

    // Without "startup" the current routing is reused, so it must have been initialized; a request
    // that brings its own routing does not need that.
    const bool withStartup = args.contains(QStringLiteral("startup"));
    const QLocalSocket *controller = control_->controller;
    if (!controller || control_->ownerGeneration == 0 || !core.routingValid || (!withStartup && !core.routingInitialized))
        return reply(false, QStringLiteral("恢复音频需要当前控制连接与有效设备路由。"));

    QJsonObject startArgs;
    if (withStartup) {
        const QJsonValue startup = args.value(QStringLiteral("startup"));
        const QJsonValue routing = startup.toObject().value(QStringLiteral("routing"));
        // Only a JSON true counts as automatic here; a missing "automatic" passes.
        if (!startup.isObject() || !routing.isObject() ||
            routing.toObject().value(QStringLiteral("automatic")) == QJsonValue(true))
            return reply(false, QStringLiteral("恢复音频需要明确的手动设备路由。"));
        startArgs = startup.toObject();
    } else {
        // Asks for the routing already in force, tied to its current revision.
        startArgs.insert(QStringLiteral("routing"),
                         QJsonObject{{QStringLiteral("intent"), QStringLiteral("restore")},
                                     {QStringLiteral("revision"), double(core.routingRevision)},
                                     {QStringLiteral("automatic"), false}});
    }
    QString error;
    if (!start(startArgs, error, epoch))
        return reply(false, error);
    QJsonObject answer = reply(true, QString());
    answer.insert(QStringLiteral("accepted"), true);
    answer.insert(QStringLiteral("pending"), true);
    addLifecycleStamps(core, answer);
    return answer;
}

QJsonObject Runtime::stopCommand(const QString &, const QJsonObject &)
{
    // Must come first, so that the busy flag and the stamps in the reply show the state after the
    // stop.
    stop();
    return acceptedReply(*this, audioMutationBusy());
}

// Any op other than "panic" is treated as a resume. Both go through the same muted cleanup, and
// only the last steps differ: a resume first sets emergency to true, clears, saves and flushes,
// and only then sets it to false.
QJsonObject Runtime::safetyCommand(const QString &op, const QJsonObject &)
{
    CoreState &core = *core_;
    const bool panic = op == QLatin1String("panic");
    // Cleared only on a real change, so repeating "panic" while muted keeps the spectrum.
    if (core.settings.emergency != panic)
        core.spectrum = {};
    // Leased audio takes over the whole operation; none of the steps below run for it.
    if (leasedAudioActive())
        return leasedAudioSafetyCommand(panic);

    audio::AudioLifecycle::Operation operation;
    if (panic) {
        operation = core.lifecycle->panic();
        cancelAudioDeviceWork();
    } else {
        operation = core.lifecycle->beginResume();
        // A resume needs an operation with either a teardown or a valid ticket. Returning here
        // leaves the mute as it was, and no guard is needed yet.
        if (operation.empty() || (!operation.teardown && !operation.ticket.valid()))
            return reply(false, QStringLiteral("音频故障或准备工作尚未完成，已保持静音；请等待完成或恢复音频后再解除静音"));
    }
    // A resume that leaves by a failure frees the lifecycle for the next "resume".
    struct ResumeGuard
    {
        audio::AudioLifecycle &lifecycle;
        audio::AudioLifecycle::Operation operation;
        bool armed;
        ~ResumeGuard()
        {
            // The comparison keeps the guard from aborting a different operation that has become
            // pending meanwhile. For a panic it is never armed.
            if (armed && lifecycle.pending() == operation)
                lifecycle.abortResume(operation);
        }
    } guard{*core.lifecycle, operation, !panic};
    // Raised before any setting changes. The failure returns below do not lower it, so an
    // operation that breaks off halfway leaves the hold in place.
    core.outputSafetyHold.exchange(true);

    Settings next = core.settings;
    next.emergency = true;
    next.sidechainAudition = 0;
    QString error;
    if (!configureSettings(next, error, true))
        return reply(false, error);

    if (const std::shared_ptr<WasapiAudio> host = core.audioHost) {
        // The chain stops at the first failure, so error describes that step.
        bool ok = host->stopEffects(error) && host->source(std::int32_t(0), nullptr, error) &&
                  host->source(std::int32_t(1), nullptr, error);
        if (!ok) {
            fail(error, false);
            return reply(false, error);
        }
    }
    // Nothing captured may sound past the mute: the built-in music and system captures stop.
    stopBuiltInCaptures();
    for (EffectVoice &voice : core.effectVoices) {
        voice.active = false;
        voice.reader.reset();
    }
    // The slots' graph copies go too, so no clip's tail rings on past the mute.
    if (core.effectRoutes != EffectRoutes{} && !configureEffectRoutes(EffectRoutes{}, error, {})) {
        fail(error, false);
        return reply(false, error);
    }
    core.levelSummary = {};

    // Saved before the mute is lifted. setValue() reports no failure, so sync() forces the write
    // and status() tells whether it worked; if not, a resume stays muted.
    QSettings &store = core.storeForWrite();
    store.setValue(QStringLiteral("safety/userEmergency"), panic);
    store.sync();
    if (store.status() != QSettings::NoError)
        return reply(false, QStringLiteral("无法保存安全静音状态，保持静音"));
    // Flushed while emergency is still set, ahead of the change to the requested state.
    if (!flushOutputs(true, true, error, true)) {
        fail(error, false);
        return reply(false, error);
    }
    next.emergency = panic;
    if (!configureSettings(next, error, true))
        return reply(false, error);
    // The lifecycle has the last word. If it refuses, the hold is still up and the guard still
    // armed, so the return aborts the resume.
    if (!panic && !core.lifecycle->finishResume(operation))
        return reply(false, QStringLiteral("安全状态已改变，本次未解除静音；请检查当前音频状态后重试"));
    guard.armed = false;
    // Only a resume that passed every step lowers the hold; a panic leaves it raised.
    core.outputSafetyHold.exchange(panic);
    core.mixer->reset();
    if (!panic)
        refreshExternalSources();
    return acceptedReply(*this, audioMutationBusy());
}

} // namespace parv::engine

// The engine IO self test on its long-lived runtime: panic clears the sound-effect slots, the session document is
// handed out whole and foreign commits are refused without side effects, edits leave the start-up routing alone,
// retired operations and paths are refused, binding and application-source refusals change nothing, the
// engine's own process is no capture source, presets are checked strictly, scene switches keep the safety
// switches, and copying a voice chain.

#include "selftest/SessionSceneContracts.h"

#include "selftest/Operations.h"
#include "selftest/SelfTestSupport.h"

#include "devices/CaptureSources.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/SessionModel.h"
#include "sources/ExternalMusic.h"

#include <QCoreApplication>
#include <QJsonArray>

// Sends ops to a runtime the caller owns and judges a refusal mostly by comparing whole snapshots
// from before and after. The steps build on one another: the default document is committed first,
// and the reference snapshot is taken again after accepted changes, because those move the session
// revision. Panic comes early, and from then on both safety switches are expected to stay on
// through edits, presets and scene switches. The function does not undo its last changes, so the
// runtime keeps the copied voice chain and the muted system sound.
#define CHECK(condition) PARV_SELFTEST_CHECK(condition, "engine panel contract failed at line %d\n")

namespace parv::engine::selftest {

namespace {



// Refused with exactly the dispatcher's answer to an op it does not know.
bool retired(Runtime &runtime, const char *op)
{
    // The default of true makes a reply without "ok" count as accepted, so a malformed answer
    // fails the check instead of passing for a refusal.
    const QJsonObject answer = reply(runtime, op);
    return !answer.value(QStringLiteral("ok")).toBool(true)
           && answer.value(QStringLiteral("error")).toString() == QStringLiteral("不支持的操作：") + QLatin1String(op);
}

QJsonObject routingOf(const QJsonObject &state)
{
    return state.value(QStringLiteral("startupRouting")).toObject();
}

} // namespace

bool retiredNames(Runtime &runtime)
{
    // Taken once before the loop, so a small change left by one op would also show at each later
    // comparison.
    const QJsonObject base = runtime.snapshot();
    for (const char *op : {"streamPrepare", "streamProgress", "streamFinish", "streamFail", "load", "loadStems",
                           "songMode", "songReset", "play", "pause", "seek", "record", "recordPause", "recordResume",
                           "recoverRecording", "cancelRecovery", "routingApply", "routingReset", "calibrate",
                           "calibrateApply", "externalResume"})
        CHECK(retired(runtime, op) && runtime.snapshot() == base);
    // Here the op "set" is known and the path is not, so the expected answer is the
    // unknown-parameter text followed by the path, not the dispatcher's unknown-op text.
    for (const char *path : {"pitch", "speed", "bpm", "bpmOriginal", "removeVocal", "loopMode", "monitor.vocal",
                             "live.guest", "return.master", "record.master"}) {
        const QJsonObject answer = reply(runtime, "set", {{"path", path}, {"value", 0}});
        CHECK(!answer.value(QStringLiteral("ok")).toBool(true)
              && answer.value(QStringLiteral("error")).toString() == QStringLiteral("未知参数：") + QLatin1String(path));
    }
    return true;
}

bool sessionPresetAndSceneContracts(Runtime &runtime)
{
    CoreState &core = runtime.coreState();
    const Settings &settings = core.settings;
    // Reads through a reference into the runtime's state, so each call sees the switches as they
    // are at that moment.
    const auto safetyOn = [&settings] { return settings.emergency && settings.micMuted; };

    // Gives the later counts and ids, such as three buses and mix-capture, a known document to
    // start from.
    CHECK(ok(runtime, "sessionCommit", {{"schemaVersion", 5}, {"document", SessionModel::defaults()}}));
    // Panic clears the slots.
    core.effectRoutes[0].active = true;
    // The slot is marked by hand without playing an effect: effectCount stays 0 while effectSlots
    // shows one entry. The empty list after panic is therefore panic's doing.
    core.effectRoutes[0].generation = 1;
    const QJsonObject slotted = runtime.snapshot();
    CHECK(slotted.value(QStringLiteral("effectCount")) == QJsonValue(0)
          && slotted.value(QStringLiteral("effectSlots")).toArray().size() == 1);
    reply(runtime, "panic");
    const QJsonObject s0 = runtime.snapshot();
    CHECK(s0.value(QStringLiteral("effectSlots")).toArray().isEmpty());
    CHECK(s0.value(QStringLiteral("mixerSchemaVersion")) == QJsonValue(5) && s0.value(QStringLiteral("busCount")) == QJsonValue(3));

    // The document whole; foreign commits refused without side effects.
    const QJsonObject doc = runtime.sessionState().model.document();
    CHECK(reply(runtime, "sessionSnapshot").value(QStringLiteral("document")).toObject() == doc);
    // The document is the runtime's own, so the version number 4 is the sole ground for refusing
    // it.
    CHECK(!ok(runtime, "sessionCommit", {{"schemaVersion", 4}, {"document", doc}}));
    // A safety switch placed inside an otherwise valid document: the commit must be refused as a
    // whole, and the switch must stay on.
    QJsonObject foreign = doc;
    foreign.insert(QStringLiteral("emergency"), false);
    CHECK(!ok(runtime, "sessionCommit", {{"schemaVersion", 5}, {"document", foreign}})
          && runtime.sessionState().model.document() == doc && safetyOn());

    // Edits and commits move the revision and history, never the start-up routing. A commit that changes the
    // document is undoable like any other change, and clears what could be redone.
    CHECK(ok(runtime, "sessionEdit", {{"action", "mix.update"}, {"id", "mix-capture"}, {"patch", QJsonObject{{"name", "采集测试"}}}}));
    CHECK(routingOf(runtime.snapshot()).value(QStringLiteral("revision")) == routingOf(s0).value(QStringLiteral("revision"))
          && safetyOn());
    // Puts the old content back as a new change, not as an undo: the revision rises above that of
    // s0, canUndo is true and canRedo false.
    CHECK(ok(runtime, "sessionCommit", {{"schemaVersion", 5}, {"document", doc}}));
    QJsonObject s1 = runtime.snapshot();
    const QJsonObject history = s1.value(QStringLiteral("sessionHistory")).toObject();
    CHECK(s1.value(QStringLiteral("sessionRevision")).toDouble() > s0.value(QStringLiteral("sessionRevision")).toDouble()
          && history.value(QStringLiteral("canUndo")) == QJsonValue(true)
          && history.value(QStringLiteral("canRedo")) == QJsonValue(false)
          && routingOf(s1).value(QStringLiteral("revision")) == routingOf(s0).value(QStringLiteral("revision")));
    // These parts may differ from s0 by now, and their relevant values were compared above. With
    // s0's values put in their place, the rest of the snapshot must match exactly.
    for (const char *key : {"startupRouting", "sessionHistory", "sessionRevision"})
        s1.insert(QLatin1String(key), s0.value(QLatin1String(key)));
    CHECK(s1 == s0);
    // The commit moved the revision, so s0 no longer serves as the reference for the refusals that
    // follow.
    QJsonObject base = runtime.snapshot();

    if (!retiredNames(runtime))
        return false;

    // Refused bindings change nothing.
    CHECK(!ok(runtime, "start", {{"input", "missing"}, {"monitor", "missing"}, {"guest", "removed"}})
          && !ok(runtime, "sourceInputBind", {{"sourceId", "source-mic"}, {"endpointId", "missing"}, {"left", 0}, {"right", 1}})
          && !ok(runtime, "sourceInputUnbind", {{"sourceId", "not-bound"}}));
    const QJsonObject doc2 = runtime.sessionState().model.document();
    QString error;
    // Converted to an integer, -0.1 would become 0, a valid channel; the binding must be refused,
    // not rounded.
    const QJsonArray fractional{QJsonObject{{"sourceId", "source-mic"}, {"endpointId", "missing"}, {"left", -0.1}, {"right", 0}}};
    const QJsonArray music{QJsonObject{{"sourceId", "source-music"}, {"endpointId", "missing"}, {"left", 0}, {"right", 1}}};
    // Calls configureInputs() directly, past the ops, and then covers the three refused ops above
    // as well with one snapshot comparison.
    CHECK(!runtime.configureInputs(fractional, error) && !runtime.configureInputs(music, error)
          && core.savedInputBindings.isEmpty() && runtime.snapshot() == base);

    // The engine's own process is never captured.
    SessionModel withApplication = runtime.sessionState().model;
    const quint32 self = quint32(QCoreApplication::applicationPid());
    // The source's identity is built from the engine's own process, so below the identity and the
    // pid agree and a mismatch cannot be the reason for the refusal.
    CHECK(withApplication.apply(QStringLiteral("source.add"),
                                {{"item", QJsonObject{{"id", "application-contract"}, {"name", "Application contract"},
                                                      {"kind", "application"},
                                                      {"identity", ExternalMusic::processIdentity(self)},
                                                      {"microphone", false}}}},
                                error)
          && runtime.configureSession(withApplication, error, false, true, false, {}, false, false));
    CHECK(!ok(runtime, "sourceSelect", {{"sourceId", "application-contract"}, {"pid", 4}}));
    const QJsonObject beforeSelf = runtime.snapshot();
    // JSON numbers are doubles, and a double holds any 32-bit pid exactly.
    const QJsonObject selfReply = reply(runtime, "sourceSelect", {{"sourceId", "application-contract"}, {"pid", double(self)}});
    CHECK(!selfReply.value(QStringLiteral("ok")).toBool(true)
          && selfReply.value(QStringLiteral("code")) == QStringLiteral("backendUnsupported")
          && selfReply.value(QStringLiteral("documentPreserved")) == QJsonValue(true));
    // captures may be null when no capture was ever set up; if it exists, it must hold no
    // preparation begun for the refused source.
    CHECK(runtime.snapshot() == beforeSelf && core.applicationSelections.isEmpty()
          && (!core.captures || core.captures->preparations.empty()));
    // Committing the earlier document removes the application source again, so the preset checks
    // start without it.
    CHECK(ok(runtime, "sessionCommit", {{"schemaVersion", 5}, {"document", doc2}}) && core.applicationSelections.isEmpty());
    base = runtime.snapshot();

    // Presets: strict keys, the safety switches untouched, a custom scene.
    const QJsonObject preset{{"version", 4},
                             {"monitor", runtime.busJson(settings.monitor)},
                             {"live", runtime.busJson(settings.live)}};
    for (const char *key : {"return", "record", "routing", "emergency", "micMuted"}) {
        QJsonObject extra = preset;
        extra.insert(QLatin1String(key), QJsonObject());
        CHECK(!ok(runtime, "preset", extra) && runtime.snapshot() == base);
    }
    // Strictness must also hold inside a bus: here the unknown key sits in live, not at the top
    // level.
    QJsonObject guest = preset;
    QJsonObject live = preset.value(QStringLiteral("live")).toObject();
    live.insert(QStringLiteral("guest"), 0.5);
    guest.insert(QStringLiteral("live"), live);
    CHECK(!ok(runtime, "preset", guest) && runtime.snapshot() == base);
    // The unaltered preset is accepted, which shows that the refusals above were due to the added
    // keys. Applying it makes the active scene "custom".
    CHECK(ok(runtime, "preset", preset) && safetyOn() && core.activeScene == QStringLiteral("custom"));
    CHECK(ok(runtime, "sceneSave"));
    for (const char *scene : {"singing", "chat", "gaming", "sales", "radio"})
        CHECK(ok(runtime, "scene", {{"name", scene}}) && safetyOn());
    CHECK(!ok(runtime, "scene", {{"name", "folk"}}) && !ok(runtime, "scene", {{"name", "acapella"}}));

    // Copying a voice chain carries voice and ducking, not the mutes.
    CHECK(ok(runtime, "set", {{"path", "monitor.systemMuted"}, {"value", true}})
          && ok(runtime, "set", {{"path", "live.voice.gain"}, {"value", 2}}));
    const QJsonObject m0 = runtime.busJson(settings.monitor);
    const QJsonObject l0 = runtime.busJson(settings.live);
    CHECK(ok(runtime, "copyVoice", {{"from", "live"}, {"to", "monitor"}}));
    const QJsonObject m1 = runtime.busJson(settings.monitor);
    // Voice and ducking must equal live's values from before the copy, and the mute must equal
    // monitor's own. The gain can be compared with ==, since 2 is exact in a float.
    CHECK(m1.value(QStringLiteral("voice")) == l0.value(QStringLiteral("voice"))
          && m1.value(QStringLiteral("duck")) == l0.value(QStringLiteral("duck"))
          && m1.value(QStringLiteral("duckAttenuationDb")) == l0.value(QStringLiteral("duckAttenuationDb"))
          && m1.value(QStringLiteral("systemMuted")) == m0.value(QStringLiteral("systemMuted"))
          && settings.monitor.voice.gain == 2.0f && settings.emergency);
    CHECK(!ok(runtime, "copyVoice", {{"from", "return"}, {"to", "live"}}));
    return true;
}

} // namespace parv::engine::selftest

// The engine IO self test's first runtimes: the user's safety switches survive a restart while the legacy keys
// are ignored, the default workspace, the resource refusals, the live output status following the live mix's
// binding, and the inspected effect's telemetry: curves made and dropped on updates, A/B with undo, the spectrum
// shown only for the effect it was measured on, and band curves that sum to the whole.

#include "selftest/SafetyTelemetryContracts.h"

#include "selftest/Operations.h"
#include "selftest/SelfTestSupport.h"

#include "audio/WasapiAudio.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <cmath>
#include <memory>

// Builds a new Runtime for each contract, drives it mostly through its command operations and
// reads the outcome back from the document, the snapshot and the effect telemetry. The contracts
// depend on their order, because the safety switches persist from one runtime to the next: the
// first contract expects both off and leaves both on, and the telemetry contract later expects to
// find them on. Where a running session is needed, the core state's fields are set by hand and
// reset by a scope guard before the runtime is destroyed.
#define CHECK(condition) PARV_SELFTEST_CHECK(condition, "engine panel contract failed at line %d\n")

namespace parv::engine {

namespace {

using selftest::ok;
using selftest::reply;


// The type is copied because replace() edits in place. For example, oss.equalizer becomes
// editor-oss-equalizer.
QString effectIdOf(const QString &type)
{
    return QStringLiteral("editor-") + QString(type).replace(QLatin1Char('.'), QLatin1Char('-'));
}

// No parameters are given, so the new effect starts from whatever its type defaults to.
bool addToLive(Runtime &runtime, const QString &id, const QString &type)
{
    return ok(runtime, "sessionEdit",
              {{"action", "effect.add"}, {"ownerType", "mix"}, {"ownerId", "mix-live"},
               {"item", QJsonObject{{"id", id}, {"type", type}}}});
}

// Only the parameters under test are sent, through the same edit operation as any other session
// change.
bool updateLive(Runtime &runtime, const QString &id, const QJsonObject &parameters)
{
    return ok(runtime, "sessionEdit",
              {{"action", "effect.update"}, {"ownerType", "mix"}, {"ownerId", "mix-live"}, {"id", id},
               {"patch", QJsonObject{{"parameters", parameters}}}});
}

// An empty id ends the inspection, after which the telemetry is empty.
bool inspect(Runtime &runtime, const QString &id)
{
    return ok(runtime, "effectInspect", {{"id", id}});
}

// An effect without an entry gives an empty object, so callers can test for a key without first
// testing for the effect.
QJsonObject telemetryOf(const Runtime &runtime, const QString &id)
{
    return runtime.effectTelemetry().value(id).toObject();
}

// The telemetry's poll: the effect's entry once it holds key, or the last read after 5 s. The curve job hands its
// result over through the event queue, so the wait processes events between reads.
QJsonObject pollFor(const Runtime &runtime, const QString &id, const char *key)
{
    // Declared outside the wait so the last read survives a timeout; the caller's check then fails
    // on the missing key.
    QJsonObject telemetry;
    selftest::waitUntil(
        [&] {
            telemetry = telemetryOf(runtime, id);
            return telemetry.contains(QLatin1String(key));
        },
        5000);
    return telemetry;
}

// A missing key or a value that is no array counts as size 0, so a size check covers presence too.
int sizeOf(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toArray().size();
}

// Entry 2 of "eqDb" of the effect in the session document.
double eqDb2(const Runtime &runtime, const QString &id)
{
    // The fallback of -1 keeps a missing effect or entry apart from a real gain of 0.
    const QJsonObject effect = findSessionEffect(runtime.sessionState().model.document(), id);
    return effect.value(QStringLiteral("parameters")).toObject().value(QStringLiteral("eqDb")).toArray().at(2).toDouble(-1);
}

// Building another runtime stands in for a restart: it starts from what the earlier ones stored.
std::unique_ptr<Runtime> fresh()
{
    return std::make_unique<Runtime>(nullptr, false);
}

} // namespace

namespace selftest {

bool safetySwitchesAndWorkspace()
{
    {
        // The block ends this runtime's life before the next one is built, so the second block
        // sees stored state and not shared memory.
        const auto runtime = fresh();
        const QJsonObject document = runtime->sessionState().model.document();
        const QJsonArray channels = document.value(QStringLiteral("channels")).toArray();
        const QJsonArray mixes = document.value(QStringLiteral("mixes")).toArray();
        const QJsonArray sends = document.value(QStringLiteral("sends")).toArray();
        const QJsonArray sources = document.value(QStringLiteral("sources")).toArray();
        // The counts are exact, and the fixed positions read below rely on them: monitor mix
        // first, live mix second.
        CHECK(runtime->coreState().activeScene == QStringLiteral("workspace") && channels.size() == 3
              && mixes.size() == 2 && sends.size() == 4);
        const QJsonObject mix0 = mixes.at(0).toObject();
        const QJsonObject mix1 = mixes.at(1).toObject();
        CHECK(mix0.value(QStringLiteral("id")) == QStringLiteral("mix-monitor")
              && mix0.value(QStringLiteral("name")) == QStringLiteral("耳机")
              && mix1.value(QStringLiteral("id")) == QStringLiteral("mix-live")
              && mix1.value(QStringLiteral("name")) == QStringLiteral("直播"));
        const QJsonObject send0 = sends.at(0).toObject();
        CHECK(send0.value(QStringLiteral("id")) == QStringLiteral("send-mic-monitor")
              && send0.value(QStringLiteral("mixId")) == QStringLiteral("mix-monitor")
              && send0.value(QStringLiteral("enabled")) == QJsonValue(true));
        // The system source is searched for by id and kind, since its position in the list is not
        // part of the contract.
        bool systemSource = false;
        for (const QJsonValue &value : sources) {
            const QJsonObject source = value.toObject();
            systemSource = systemSource
                           || (source.value(QStringLiteral("id")) == QStringLiteral("source-system")
                               && source.value(QStringLiteral("kind")) == QStringLiteral("system"));
        }
        CHECK(systemSource);
        bool systemChannel = false;
        for (const QJsonValue &value : channels) {
            const QJsonObject channel = value.toObject();
            systemChannel = systemChannel
                            || (channel.value(QStringLiteral("id")) == QStringLiteral("channel-system")
                                && channel.value(QStringLiteral("sourceIds")).toArray().contains(QStringLiteral("source-system")));
        }
        CHECK(systemChannel);
        // The system channel exists but must have no send into either mix. The enabled flag is not
        // looked at, so even a disabled send would fail.
        bool systemHeard = false;
        for (const QJsonValue &value : sends) {
            const QJsonObject send = value.toObject();
            const QString mix = send.value(QStringLiteral("mixId")).toString();
            systemHeard = systemHeard
                          || (send.value(QStringLiteral("channelId")) == QStringLiteral("channel-system")
                              && (mix == QStringLiteral("mix-monitor") || mix == QStringLiteral("mix-live")));
        }
        CHECK(!systemHeard);
        // This is a reference, so the checks after each operation below read the current switches.
        const Settings &settings = runtime->coreState().settings;
        CHECK(!settings.emergency && !settings.micMuted);
        CHECK(runtime->snapshot().value(QStringLiteral("resources")).toObject().value(QStringLiteral("resources"))
              == QJsonValue(QJsonArray()));
        // Unknown ids and arguments such as mirror, path or extra must all be refused.
        CHECK(!ok(*runtime, "resourceInstall", {{"id", "unknown"}})
              && !ok(*runtime, "resourceInstall", {{"id", "unknown"}, {"mirror", "0"}})
              && !ok(*runtime, "resourceRemove", {{"id", "unknown"}, {"path", "anything"}})
              && !ok(*runtime, "resourceCancel", {{"extra", true}}));
        // The emergency switch and the microphone mute are separate: panic and resume move the
        // first and leave the second alone.
        CHECK(ok(*runtime, "panic") && settings.emergency && !settings.micMuted);
        CHECK(ok(*runtime, "resume") && !settings.emergency && !settings.micMuted);
        CHECK(ok(*runtime, "set", {{"path", "micMuted"}, {"value", true}}));
        // Both switches are now on, and that is the state the next runtime has to bring back.
        CHECK(ok(*runtime, "panic"));
    }
    {
        const auto runtime = fresh();
        CHECK(runtime->coreState().settings.emergency && runtime->coreState().settings.micMuted);
    }
    return true;
}

bool liveOutputStatus()
{
    const auto runtime = fresh();
    CoreState &core = runtime->coreState();
    // A running session simulated on the runtime's members; put back before the runtime goes.
    ScopeExit stopped([&core] {
        // The guard is declared after the runtime and so runs before it is destroyed, which then
        // no longer looks like it is running.
        core.running = false;
        core.audioHost.reset();
    });
    core.running = true;
    // A different endpoint is planted as the startup output; the status must take its endpoint
    // from the live mix's binding instead.
    core.outputId = QStringLiteral("stale-startup-endpoint");
    core.audioHost = std::make_shared<WasapiAudio>(core.outputSafetyHold);
    const QJsonArray bindings{QJsonObject{{"id", "binding-test"}, {"mixId", "mix-live"},
                                          {"endpointId", "current-endpoint"}, {"left", 0}, {"right", 1}}};
    // Saved and applied bindings are set alike, as if the binding had already taken effect.
    core.savedOutputBindings = bindings;
    core.appliedOutputBindings = bindings;
    // The reported output has the binding's endpoint and its channels 0 and 1, so the status can
    // find it and pass on its 256 submitted frames.
    core.audioStatus = QJsonObject{
        {"outputs", QJsonArray{QJsonObject{{"deviceId", "current-endpoint"}, {"left", 0}, {"right", 1},
                                           {"connected", true}, {"processedUs", 1234}, {"submittedFrames", 256}}}}};
    const auto status = [&runtime] {
        return runtime->snapshot().value(QStringLiteral("liveOutputStatus")).toObject();
    };
    const QJsonObject connected = status();
    CHECK(connected.value(QStringLiteral("connected")) == QJsonValue(true)
          && connected.value(QStringLiteral("endpointId")) == QStringLiteral("current-endpoint")
          && connected.value(QStringLiteral("submittedFrames")) == QJsonValue(256));
    // A connected output says nothing about whether anyone receives it, so the receiver fields
    // must stay unverified.
    CHECK(connected.value(QStringLiteral("receiverVerified")) == QJsonValue(false)
          && connected.value(QStringLiteral("receiverState")) == QStringLiteral("not_verified")
          && connected.value(QStringLiteral("recordingEndpointEnumerated")) == QJsonValue(false));
    // The audio status still reports a connected output. With no binding for the live mix the
    // answer must be unbound all the same.
    core.savedOutputBindings = QJsonArray();
    core.appliedOutputBindings = QJsonArray();
    const QJsonObject unbound = status();
    CHECK(unbound.value(QStringLiteral("connected")) == QJsonValue(false)
          && unbound.value(QStringLiteral("state")) == QStringLiteral("unbound"));
    return true;
}

bool effectTelemetryContracts()
{
    const auto runtime = fresh();
    CoreState &core = runtime->coreState();
    // Puts back the fields that are set by hand further down, on every way out of the function.
    ScopeExit stopped([&core] {
        core.running = false;
        core.spectrum = QJsonObject();
        *core.meterFrame = WasapiAudio::MeterFrame();
    });

    // Inspection and curves.
    CHECK(ok(*runtime, "sessionCommit", {{"schemaVersion", 5}, {"document", SessionModel::defaults()}}));
    const QString eq = QStringLiteral("editor-eq");
    // This equalizer has its curve on the very first read, with 128 points and one curve for each
    // of its 6 bands.
    CHECK(addToLive(*runtime, eq, QStringLiteral("equalizer")) && inspect(*runtime, eq));
    const QJsonObject eqTelemetry = telemetryOf(*runtime, eq);
    CHECK(eqTelemetry.value(QStringLiteral("available")) == QJsonValue(false) && sizeOf(eqTelemetry, "response") == 128
          && !eqTelemetry.contains(QStringLiteral("waveform")) && sizeOf(eqTelemetry, "bandResponses") == 6);
    const QString ossEq = effectIdOf(QStringLiteral("oss.equalizer"));
    CHECK(addToLive(*runtime, ossEq, QStringLiteral("oss.equalizer")) && inspect(*runtime, ossEq));
    // The curves of the oss effects come from a job, so they need the poll where the plain
    // equalizer does not.
    const QJsonObject ossCurve = pollFor(*runtime, ossEq, "response");
    // The curve is present while available is false, so that flag must not be read as the presence
    // of a curve.
    CHECK(ossCurve.value(QStringLiteral("available")) == QJsonValue(false)
          && ossCurve.value(QStringLiteral("responseMode")) == QStringLiteral("upstream-settings")
          && sizeOf(ossCurve, "response") > 0 && sizeOf(ossCurve, "bandResponses") == 8);
    CHECK(updateLive(*runtime, ossEq, {{"ft_3", 1}, {"f_3", 1000}, {"g_3", 2}}));
    // The old curve must be gone at once. No events are processed between the update and this
    // read, so the new one cannot have been handed over yet.
    CHECK(!telemetryOf(*runtime, ossEq).contains(QStringLiteral("response")));
    const QJsonObject ossUpdated = pollFor(*runtime, ossEq, "response");
    // Comparing with the earlier curve shows that the new settings were used and the old result
    // was not simply shown again.
    CHECK(ossUpdated.value(QStringLiteral("response")) != ossCurve.value(QStringLiteral("response"))
          && sizeOf(ossUpdated, "bandResponses") == 8);
    struct Dynamics {
        const char *type;
        QJsonObject update;
    };
    const Dynamics dynamics[] = {
        {"oss.compressor", {{"al", 0.03}, {"cr", 8}}},
        {"oss.deesser", {{"thresh", 0.03}, {"ratio", 8}}},
    };
    // Both kinds go through the same steps: no curve at first, a transfer curve of 256 points
    // after the wait, none right after an update, then a different one.
    for (const Dynamics &kind : dynamics) {
        const QString id = effectIdOf(QLatin1String(kind.type));
        CHECK(addToLive(*runtime, id, QLatin1String(kind.type)) && inspect(*runtime, id));
        const QJsonObject before = telemetryOf(*runtime, id);
        CHECK(!before.contains(QStringLiteral("response")) && !before.contains(QStringLiteral("transferCurve")));
        const QJsonObject curve = pollFor(*runtime, id, "transferCurve");
        CHECK(curve.value(QStringLiteral("transferCurveMode")) == QStringLiteral("upstream-settings")
              && sizeOf(curve, "transferCurve") == 256);
        CHECK(updateLive(*runtime, id, kind.update));
        CHECK(!telemetryOf(*runtime, id).contains(QStringLiteral("transferCurve")));
        const QJsonObject updated = pollFor(*runtime, id, "transferCurve");
        CHECK(sizeOf(updated, "transferCurve") == 256
              && updated.value(QStringLiteral("transferCurve")) != curve.value(QStringLiteral("transferCurve")));
    }

    // A/B slots and history.
    CHECK(inspect(*runtime, eq) && !inspect(*runtime, QStringLiteral("absent")));
    // Traced on entry 2 of eqDb: slot B is set to 6, going to A reads 0, and going back to B reads
    // 6 again.
    CHECK(ok(*runtime, "effectAB", {{"id", eq}, {"slot", "B"}}));
    CHECK(updateLive(*runtime, eq, {{"eqDb", QJsonArray{0, 0, 6, 0, 0, 0}}}) && eqDb2(*runtime, eq) == 6);
    CHECK(ok(*runtime, "effectAB", {{"id", eq}, {"slot", "A"}}) && eqDb2(*runtime, eq) == 0);
    CHECK(ok(*runtime, "effectAB", {{"id", eq}, {"slot", "B"}}) && eqDb2(*runtime, eq) == 6);
    // The last step was the switch from A to B, so undo goes from 6 back to 0 and redo returns to
    // 6: a slot switch is a history step of its own.
    CHECK(ok(*runtime, "sessionUndo") && eqDb2(*runtime, eq) == 0);
    CHECK(ok(*runtime, "sessionRedo") && eqDb2(*runtime, eq) == 6);
    // The switches left on by the first contract must not have been changed by the edits, slot
    // switches or undo. Run without that contract before it, this check would not hold.
    CHECK(core.settings.micMuted && core.settings.emergency && !core.running);
    CHECK(inspect(*runtime, QString()) && runtime->effectTelemetry().isEmpty());

    // The cached spectrum and the band curves.
    const QString eq8 = QStringLiteral("editor-eq8");
    CHECK(addToLive(*runtime, eq8, QStringLiteral("free.equalizer8")));
    // Two enabled bands share 1000 Hz with gains of 6 and -3, so their curves overlap and the sum
    // test at the end has to combine a boost with a cut.
    CHECK(updateLive(*runtime, eq8,
                     {{"eqBandEnabled", QJsonArray{true, true, false, false, false, false, false, false}},
                      {"eqType", QJsonArray{0, 0, 0, 0, 0, 0, 0, 0}},
                      {"eqHz", QJsonArray{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}},
                      {"eqDb", QJsonArray{6, -3, 0, 0, 0, 0, 0, 0}}}));
    CHECK(inspect(*runtime, eq8));
    // Read while nothing is running and kept for the sum test at the end, so the state changes in
    // between do not affect it.
    const QJsonObject bands = telemetryOf(*runtime, eq8);
    CHECK(bands.value(QStringLiteral("available")) == QJsonValue(false) && !bands.contains(QStringLiteral("spectrum"))
          && sizeOf(bands, "response") == 128 && sizeOf(bands, "bandResponses") == 8);

    // The measured frame holds this number as it is, while the cached spectrum holds it as decimal
    // text.
    const std::uint64_t graphId = SessionModel::graphId(eq8);
    // The spectrum is to be shown only in a running session with both switches off, so all three
    // are set before it is planted.
    core.running = true;
    core.settings.micMuted = false;
    core.settings.emergency = false;
    QString error;
    core.meterFrame->inspectedEffect.captured = true; // the audio session measured this effect
    core.meterFrame->inspectedEffect.effectId = graphId;
    const QJsonObject spectrum{{"available", true},
                               {"effectId", QString::number(graphId)},
                               {"frequencies", QJsonArray{100, 1000, 10000}},
                               {"inputDb", QJsonArray{-40, -30, -50}},
                               {"outputDb", QJsonArray{-40, -27, -50}}};
    core.spectrum = spectrum;
    // The telemetry uses its own key names: frequencies becomes spectrumHz, inputDb becomes
    // inputSpectrumDb and outputDb becomes outputSpectrumDb.
    const QJsonObject live = telemetryOf(*runtime, eq8);
    CHECK(live.value(QStringLiteral("spectrumHz")) == spectrum.value(QStringLiteral("frequencies"))
          && live.value(QStringLiteral("inputSpectrumDb")) == spectrum.value(QStringLiteral("inputDb"))
          && live.value(QStringLiteral("outputSpectrumDb")) == spectrum.value(QStringLiteral("outputDb")));
    // Inspecting the effect that is already selected keeps the cached spectrum.
    CHECK(inspect(*runtime, eq8) && core.spectrum == spectrum);
    // Moving to another effect drops the cache, and coming back must not revive it.
    CHECK(inspect(*runtime, eq) && inspect(*runtime, eq8)
          && !telemetryOf(*runtime, eq8).contains(QStringLiteral("inputSpectrumDb")) && core.spectrum.isEmpty());
    // A mute or the emergency switch empties the spectrum; switched back, none is shown until a new one comes.
    for (bool Settings::*guard : {&Settings::micMuted, &Settings::emergency}) {
        // The spectrum is planted again for each switch because the pass before has emptied it.
        core.spectrum = spectrum;
        Settings next = core.settings;
        next.*guard = true;
        CHECK(runtime->configureSettings(next, error, false) && core.spectrum.isEmpty());
        // Turning the switch off again also lets the second pass start with both off, so each one
        // is tested alone.
        next.*guard = false;
        CHECK(runtime->configureSettings(next, error, false)
              && !telemetryOf(*runtime, eq8).contains(QStringLiteral("inputSpectrumDb")));
    }
    // Applying unchanged settings must keep the spectrum, which shows that it is the switch and
    // not the call that empties it.
    core.spectrum = spectrum;
    CHECK(runtime->configureSettings(core.settings, error, false) && core.spectrum == spectrum);
    // The data is the same but the id names another effect, so it may sit in the cache and still
    // must not be shown.
    QJsonObject stale = spectrum;
    stale.insert(QStringLiteral("effectId"), QStringLiteral("stale"));
    core.spectrum = stale;
    CHECK(!telemetryOf(*runtime, eq8).contains(QStringLiteral("inputSpectrumDb")));

    // Stopped as a stop leaves it: the band curves of the equaliser sum to its whole response.
    core.running = false;
    core.spectrum = QJsonObject();
    *core.meterFrame = WasapiAudio::MeterFrame();
    const QJsonArray response = bands.value(QStringLiteral("response")).toArray();
    const QJsonArray bandCurves = bands.value(QStringLiteral("bandResponses")).toArray();
    const auto db = [](const QJsonValue &point) { return point.toObject().value(QStringLiteral("db")).toDouble(); };
    // A band's entry may be the bare array of points or an object that holds it under response;
    // both are accepted.
    const auto curveOf = [&bandCurves](int band) {
        const QJsonValue entry = bandCurves.at(band);
        return entry.isArray() ? entry.toArray() : entry.toObject().value(QStringLiteral("response")).toArray();
    };
    // Starting from the size check keeps an empty response from passing without a single
    // comparison.
    bool sums = response.size() == 128;
    for (int i = 0; i < response.size() && sums; ++i) {
        double total = 0;
        for (int band = 0; band < bandCurves.size(); ++band)
            total += db(curveOf(band).at(i));
        // At each point the gains in dB of all 8 bands, the disabled ones included, must add up to
        // the whole response within 0.001.
        sums = std::fabs(total - db(response.at(i))) < 0.001;
    }
    CHECK(sums);
    // The starting values lie far beyond real gains, so a curve without points would fail the
    // limits below.
    double band0Max = -1e9, band1Min = 1e9;
    for (const QJsonValue &point : curveOf(0))
        band0Max = std::max(band0Max, db(point));
    for (const QJsonValue &point : curveOf(1))
        band1Min = std::min(band1Min, db(point));
    // The limits sit just inside the set gains of 6 and -3, because a curve point need not fall
    // exactly on 1000 Hz. They also rule out flat band curves, which could pass the sum test
    // together with a flat response.
    CHECK(band0Max > 5.5 && band1Min < -2.5);
    return true;
}

} // namespace selftest

} // namespace parv::engine

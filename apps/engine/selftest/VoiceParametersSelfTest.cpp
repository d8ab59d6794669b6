// The voice parameters self test: every accepted voice value of both buses is stored and reported as its nearest
// single-precision number, every refused one changes nothing, a version 4 preset restores both buses exactly, a
// voice patch applies whole or not at all, and copying the voice carries the ducking with it. It prints nothing:
// the engine IO self test turns a false into its own line.

#include "selftest/Operations.h"
#include "selftest/SelfTestSupport.h"

#include "effects/Settings.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"

#include <QJsonArray>

#include <cmath>
#include <memory>

namespace parv::engine {

namespace {

using selftest::ok;
using selftest::reply;

// Ends the test with false at a demand that does not hold; the caller prints the line.
#define DEMAND(condition)                                                                                         \
    do {                                                                                                          \
        if (!::parv::engine::selftest::Checks::holds(bool(condition)))                                            \
            return false;                                                                                         \
    } while (0)

struct Field {
    const char *name;
    QJsonValue value;
};

QJsonArray six(double a, double b, double c, double d, double e, const QJsonValue &f)
{
    return {a, b, c, d, e, f};
}

// Accepted at their limits, in the sorted order of their names.
QList<Field> acceptedValues()
{
    return {
        {"attackMs", 0.1},
        {"deessHz", 21600},
        {"eqDb", six(-18, -6, 0, 3, 9, 18)},
        {"eqHz", six(20, 120, 500, 2000, 8000, 21600)},
        {"eqQ", six(0.1, 0.5, 1, 2, 5, 10)},
        {"gain", 8},
        {"gateThresholdDb", -10},
        {"kneeDb", 24},
        {"limiterCeilingDb", -12},
        {"limiterReleaseMs", 1000},
        {"makeupGain", 8},
        {"preDelayMs", 80},
        {"releaseMs", 2000},
        {"reverbSeconds", 6},
    };
}

// Each just past a limit, or with one bad element, in the sorted order of their names.
QList<Field> refusedValues()
{
    return {
        {"deessHz", 21601},
        {"eqDb", six(1, 2, 3, 4, 5, QStringLiteral("bad"))},
        {"eqHz", six(40, 120, 500, 2000, 8000, 21601)},
        {"eqQ", six(1, 1, 1, 1, 1, 0.09)},
        {"gain", 8.01},
        {"gateThresholdDb", -9},
        {"kneeDb", 25},
        {"limiterCeilingDb", 0},
        {"limiterReleaseMs", 9},
        {"makeupGain", 0.09},
        {"preDelayMs", 81},
        {"releaseMs", 9},
        {"reverbSeconds", 6.1},
    };
}

QJsonObject extendedPatch()
{
    const auto flags = [](std::initializer_list<bool> values) {
        QJsonArray array;
        for (const bool v : values)
            array.append(v);
        return array;
    };
    return {
        {"gateRatio", 8}, {"gateRangeDb", 50}, {"gateKneeDb", 8}, {"gateAttackMs", 2}, {"gateHoldMs", 80},
        {"gateReleaseMs", 300}, {"gateHysteresisDb", 4}, {"gateSidechainHPHz", 90}, {"gateSidechainLPHz", 15000},
        {"compressorDetector", 1}, {"compressorRmsMs", 20}, {"compressorSidechainHPHz", 100}, {"compressorMix", 0.75},
        {"eqType", six(0, 1, 2, 3, 4, 5)}, {"eqSlope", six(12, 12, 12, 24, 48, 12)},
        {"eqBandEnabled", flags({true, false, true, true, true, false})},
        {"eqDynamic", flags({true, false, true, false, false, false})},
        {"eqThresholdDb", six(-30, -30, -30, -30, -30, -30)}, {"eqRangeDb", six(-4, 3, -6, -4, -4, -4)},
        {"eqRatio", six(4, 4, 4, 4, 4, 4)}, {"eqAttackMs", six(8, 8, 8, 8, 8, 8)},
        {"eqReleaseMs", six(200, 200, 200, 200, 200, 200)},
        {"deessMode", 1}, {"deessBandwidthOct", 1.5}, {"deessThresholdDb", -24}, {"deessRangeDb", 9},
        {"deessRatio", 3}, {"deessAttackMs", 2}, {"deessReleaseMs", 90},
        {"reverbRoomSize", 0.7}, {"reverbDiffusion", 0.8}, {"reverbDampingHz", 7000}, {"reverbLowCutHz", 180},
        {"reverbHighCutHz", 10000}, {"reverbEarlyMix", 0.4}, {"reverbWidth", 1.5},
        {"limiterTruePeak", true}, {"limiterLookaheadMs", 3},
        {"duckMusic", false}, {"duckSystem", true}, {"duckHysteresisDb", 6}, {"duckSidechainHPHz", 120},
        {"duckDetector", 1},
    };
}

// Each breaks one rule of the extended fields.
QList<QJsonObject> refusedPatches()
{
    return {
        {{"gateRatio", 0}},
        {{"compressorDetector", 2}},
        {{"eqSlope", six(12, 12, 12, 20, 12, 12)}},
        {{"eqDynamic", QJsonArray{true, true, true, true, true, true}}},
        {{"eqBandEnabled", QJsonArray{true, true, true, true, true, 1}}},
        {{"deessMode", 3}},
        {{"reverbLowCutHz", 1000}, {"reverbHighCutHz", 1000}},
        {{"limiterLookaheadMs", 6}},
        {{"duckSystem", 1}},
    };
}

// The requested number as the nearest single-precision number reads back, exactly.
bool storedAs(const QJsonValue &reported, const QJsonValue &requested)
{
    if (requested.isArray()) {
        const QJsonArray a = reported.toArray();
        const QJsonArray b = requested.toArray();
        if (!reported.isArray() || a.size() != 6 || b.size() != 6)
            return false;
        for (int i = 0; i < 6; ++i)
            if (!storedAs(a.at(i), b.at(i)))
                return false;
        return true;
    }
    return reported.isDouble() && reported.toDouble() == double(float(requested.toDouble()));
}

// A fixture value as stored: numbers within 1e-5, booleans and arrays exactly.
bool storedNear(const QJsonValue &stored, const QJsonValue &expected)
{
    if (expected.isDouble())
        return stored.isDouble() && std::fabs(stored.toDouble() - expected.toDouble()) <= 1e-5;
    return stored == expected;
}


QJsonObject patch(const char *bus, const QJsonObject &values)
{
    return {{"bus", QLatin1String(bus)}, {"values", values}};
}

QString voicePath(const char *bus, const char *field)
{
    return QLatin1String(bus) + QStringLiteral(".voice.") + QLatin1String(field);
}

bool scenario(Runtime &runtime)
{
    const CoreState &core = runtime.coreState();
    const auto state = [&runtime](const char *key) {
        return runtime.snapshot().value(QLatin1String(key)).toObject();
    };
    const auto monitorBus = [&] { return runtime.busJson(core.settings.monitor); };
    const auto liveBus = [&] { return runtime.busJson(core.settings.live); };

    // 1. Nothing has played to a live output yet.
    const QJsonObject live = state("liveOutputStatus");
    DEMAND(live.value(QStringLiteral("connected")) == QJsonValue(false)
           && live.value(QStringLiteral("processedUs")) == QJsonValue(0)
           && live.value(QStringLiteral("submittedFrames")) == QJsonValue(0));

    // 2. Accepted values on both buses, each reported as stored.
    for (const char *bus : {"monitor", "live"})
        for (const Field &field : acceptedValues()) {
            DEMAND(ok(runtime, "set", {{"path", voicePath(bus, field.name)}, {"value", field.value}}));
            DEMAND(storedAs(state(bus).value(QStringLiteral("voice")).toObject().value(QLatin1String(field.name)),
                            field.value));
        }
    const QJsonObject monitorS = state("monitor");
    const QJsonObject liveS = state("live");

    // 3. A version 4 preset restores both buses exactly.
    const QJsonObject preset{{"version", 4}, {"monitor", monitorS}, {"live", liveS}};
    DEMAND(ok(runtime, "scene", {{"name", "chat"}}));
    DEMAND(ok(runtime, "preset", preset));
    DEMAND(state("monitor") == monitorS && state("live") == liveS);

    // 4. A refused value writes nothing, directly or through a preset.
    for (const Field &field : refusedValues()) {
        Settings copy = core.settings;
        const QJsonObject before = runtime.busJson(copy.monitor);
        QString error;
        DEMAND(!runtime.set(voicePath("monitor", field.name), field.value, copy, error)
               && runtime.busJson(copy.monitor) == before);
        QJsonObject bad = preset;
        QJsonObject badLive = liveS;
        QJsonObject voice = badLive.value(QStringLiteral("voice")).toObject();
        voice.insert(QLatin1String(field.name), field.value);
        badLive.insert(QStringLiteral("voice"), voice);
        bad.insert(QStringLiteral("live"), badLive);
        DEMAND(!ok(runtime, "preset", bad));
        DEMAND(state("monitor") == monitorS && state("live") == liveS);
    }

    // 5. Patches apply whole or not at all, to a voice bus only.
    const QJsonObject l0 = liveBus();
    const QJsonObject m0 = monitorBus();
    DEMAND(!ok(runtime, "voicePatch", patch("monitor", {{"attackMs", 12}, {"ratio", 21}})) && monitorBus() == m0);
    DEMAND(!ok(runtime, "voicePatch", patch("monitor", {{"micMuted", false}})));
    DEMAND(!ok(runtime, "voicePatch", patch("return", {{"ratio", 2}})));
    const bool micMuted = core.settings.micMuted;
    const bool emergency = core.settings.emergency;
    DEMAND(ok(runtime, "voicePatch", patch("monitor", {{"attackMs", 12}, {"ratio", 2}, {"duck", false}})));
    DEMAND(core.settings.monitor.voice.attackMs == 12.0f && core.settings.monitor.voice.ratio == 2.0f
           && liveBus() == l0 && core.settings.micMuted == micMuted && core.settings.emergency == emergency);
    const QJsonObject m1 = monitorBus();
    const QJsonObject refusedDucking[] = {
        {{"duckThresholdDb", 1}}, {{"duckAttenuationDb", -31}}, {{"duckAttackMs", 0}},
        {{"duckHoldMs", 2001}},   {{"duckReleaseMs", 19}},
    };
    for (const QJsonObject &values : refusedDucking)
        DEMAND(!ok(runtime, "voicePatch", patch("monitor", values)) && monitorBus() == m1);
    DEMAND(ok(runtime, "voicePatch",
                    patch("monitor", {{"duckThresholdDb", -24}, {"duckAttenuationDb", -18}, {"duckAttackMs", 5},
                                      {"duckHoldMs", 0}, {"duckReleaseMs", 600}})));
    DEMAND(core.settings.monitor.duckAttenuationDb == -18.0f && liveBus() == l0);

    // 6. The extended patch, every value stored.
    const QJsonObject extended = extendedPatch();
    DEMAND(ok(runtime, "voicePatch", patch("monitor", extended)));
    const QJsonObject m2 = monitorBus();
    for (auto it = extended.begin(); it != extended.end(); ++it) {
        const QJsonObject &holder = it.key().startsWith(QStringLiteral("duck"))
                                        ? m2
                                        : m2.value(QStringLiteral("voice")).toObject();
        DEMAND(storedNear(holder.value(it.key()), it.value()));
    }

    // 7. Copying the voice carries the ducking parameters too.
    DEMAND(ok(runtime, "copyVoice", {{"from", "monitor"}, {"to", "live"}}));
    DEMAND(core.settings.live.voice.eqType == core.settings.monitor.voice.eqType && core.settings.live.duckSystem);

    // 8. Refused extended values change no scene setting.
    const QJsonObject t = runtime.sceneSettings();
    for (const QJsonObject &values : refusedPatches())
        DEMAND(!ok(runtime, "voicePatch", patch("monitor", values)) && runtime.sceneSettings() == t);

    // 9. A version 4 preset must carry every voice field.
    QJsonObject incomplete = m2;
    QJsonObject voice = incomplete.value(QStringLiteral("voice")).toObject();
    voice.remove(QStringLiteral("gateRatio"));
    incomplete.insert(QStringLiteral("voice"), voice);
    DEMAND(!ok(runtime, "preset", {{"version", 4}, {"monitor", incomplete}, {"live", liveBus()}})
           && runtime.sceneSettings() == t);

    // 10. No sidechain audition while a mute is on.
    DEMAND(!ok(runtime, "set", {{"path", "sidechainAudition"}, {"value", 1}})
           && !runtime.sceneSettings().contains(QStringLiteral("sidechainAudition")));
    return true;
}

#undef DEMAND

} // namespace

bool Runtime::voiceParametersSelfTest()
{
    const auto runtime = std::make_unique<Runtime>(nullptr, false);
    return scenario(*runtime);
}

} // namespace parv::engine

// Path editing of the engine settings, their bus and scene JSON and the built-in scene presets.
// Main thread; pure over the records passed in.

#include "session/SettingsPaths.h"

#include "effects/Settings.h"
#include "session/VoiceCodec.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <array>
#include <cmath>

namespace parv::engine {

namespace {

// Selects how a field is checked and stored. Duck shares the bool storage of Flag but differs in
// what it writes.
enum class FieldKind { Level, Flag, Duck, Detector };

// One row ties a JSON key to a member of BusSettings. The kind decides which member pointer is
// set: number for Level, flag for Flag and Duck, neither for Detector. Code must switch on kind
// before using one, because dereferencing a null member pointer is undefined.
struct BusField
{
    const char *key;
    FieldKind kind;
    float BusSettings::*number; // Level
    bool BusSettings::*flag;    // Flag, Duck
    double low;
    double high;
};

constexpr BusField level(const char *key, float BusSettings::*member, double low, double high)
{
    return {key, FieldKind::Level, member, nullptr, low, high};
}

constexpr BusField flag(const char *key, bool BusSettings::*member)
{
    return {key, FieldKind::Flag, nullptr, member, 0, 0};
}

// The addressable bus fields in the order of their JSON object; "voice" is handled on its own.
constexpr std::array<BusField, 21> busFields{{
    level("mic", &BusSettings::mic, 0, 2),
    level("music", &BusSettings::music, 0, 2),
    level("system", &BusSettings::system, 0, 2),
    level("effects", &BusSettings::effects, 0, 2),
    flag("micMuted", &BusSettings::micMuted),
    flag("musicMuted", &BusSettings::musicMuted),
    flag("systemMuted", &BusSettings::systemMuted),
    flag("effectsMuted", &BusSettings::effectsMuted),
    level("master", &BusSettings::master, 0, 1),
    flag("muted", &BusSettings::muted),
    {"duck", FieldKind::Duck, nullptr, &BusSettings::duck, 0, 0},
    level("duckThresholdDb", &BusSettings::duckThresholdDb, -60, 0),
    level("duckAttenuationDb", &BusSettings::duckAttenuationDb, -30, 0),
    level("duckAttackMs", &BusSettings::duckAttackMs, 1, 200),
    level("duckHoldMs", &BusSettings::duckHoldMs, 0, 2000),
    level("duckReleaseMs", &BusSettings::duckReleaseMs, 20, 3000),
    flag("duckMusic", &BusSettings::duckMusic),
    flag("duckSystem", &BusSettings::duckSystem),
    level("duckHysteresisDb", &BusSettings::duckHysteresisDb, 0, 12),
    level("duckSidechainHPHz", &BusSettings::duckSidechainHPHz, 0, 1000),
    {"duckDetector", FieldKind::Detector, nullptr, nullptr, 0, 1},
}};

// Returns a pointer into the static table, or null for an unknown key. "voice" is not in the table
// and so gives null.
const BusField *findBusField(const QString &key)
{
    for (const BusField &field : busFields)
        if (key == QLatin1String(field.key))
            return &field;
    return nullptr;
}

// Checks type and range before writing, so a refused value leaves the bus as it was. The path
// serves only the error text.
bool setBusField(BusSettings &bus, const BusField &field, const QString &path, const QJsonValue &value,
                 QString &error)
{
    switch (field.kind) {
    case FieldKind::Level: {
        const double number = value.toDouble();
        if (!value.isDouble() || !std::isfinite(number) || number < field.low || number > field.high) {
            error = QStringLiteral("数值超出范围：") + path;
            return false;
        }
        bus.*field.number = float(number);
        return true;
    }
    case FieldKind::Flag:
    case FieldKind::Duck:
        if (!value.isBool()) {
            error = QStringLiteral("需要布尔值：") + path;
            return false;
        }
        // Ducking of the fixed buses is compiled as off: the stored switch always reads false.
        bus.*field.flag = field.kind == FieldKind::Duck ? false : value.toBool();
        return true;
    case FieldKind::Detector: {
        const double number = value.toDouble();
        // Only the exact numbers 0 and 1 pass; 0.5 is refused rather than rounded.
        if (!value.isDouble() || (number != 0 && number != 1)) {
            error = QStringLiteral("闪避检测器应为峰值 0 或 RMS 1");
            return false;
        }
        bus.duckDetector = number == 1 ? 1 : 0;
        return true;
    }
    }
    return false;
}

bool needBool(const QJsonValue &value, QString &error)
{
    if (value.isBool())
        return true;
    error = QStringLiteral("需要布尔值");
    return false;
}

QStringList sortedKeys(const QJsonObject &object)
{
    return object.keys(); // QJsonObject keeps its keys sorted
}

// Rows of the table below are filled by position, so inserting or moving a member here shifts the
// meaning of the numbers in each row.
struct ScenePreset
{
    const char *name;
    bool duck;
    float duckAttenuationDb;
    float duckHoldMs;
    bool reverb;
    float reverbMix;
    float thresholdDb;
    float ratio;
    float attackMs;
    float releaseMs;
    float deessAmount;
    float gateThresholdDb;
    std::array<float, 6> eqDb;
    float preDelayMs;
    float gateRangeDb;
    float gateReleaseMs;
    bool liveDenoise;
};

constexpr std::array<ScenePreset, 5> scenePresets{{
    {"singing", false, -8, 200, true, 0.16f, -18, 2.2f, 18, 220, 0.18f, -62, {0, 0, 0, 0, 0, 0}, 24, 15, 300, false},
    {"chat", true, -8, 200, false, 0.15f, -22, 3, 8, 160, 0.28f, -52, {0, -1.5f, -1, 1, 1.5f, 0}, 12, 18, 150, true},
    {"gaming", true, -10, 120, false, 0.15f, -24, 3.5f, 5, 140, 0.25f, -48, {-1, -1, 0, 1.5f, 1.5f, 0}, 12, 24, 150, true},
    {"sales", true, -8, 200, false, 0.15f, -23, 2.8f, 12, 180, 0.32f, -54, {-2, -1, 0, 2, 2, 0}, 12, 18, 150, true},
    {"radio", true, -6, 200, false, 0.15f, -20, 2.5f, 15, 180, 0.25f, -57, {-1, 1, 0, 1, 1, -1}, 12, 15, 150, true},
}};

// Keeps the levels, mutes and voice gain of bus; everything else takes its default, then the preset.
void applyPresetToBus(BusSettings &bus, const ScenePreset &preset, bool isLive)
{
    // Starts from defaults, so a field neither copied nor set below is reset by a preset;
    // duckThresholdDb is one example. A new user level that should survive a scene change has to
    // join this copy list.
    BusSettings next;
    next.mic = bus.mic;
    next.music = bus.music;
    next.aux = bus.aux;
    next.system = bus.system;
    next.effects = bus.effects;
    next.master = bus.master;
    next.muted = bus.muted;
    next.micMuted = bus.micMuted;
    next.musicMuted = bus.musicMuted;
    next.systemMuted = bus.systemMuted;
    next.effectsMuted = bus.effectsMuted;
    next.voice.gain = bus.voice.gain;

    next.duck = preset.duck;
    next.duckAttenuationDb = preset.duckAttenuationDb;
    next.duckHoldMs = preset.duckHoldMs;
    VoiceSettings &voice = next.voice;
    voice.reverb = preset.reverb;
    voice.reverbMix = preset.reverbMix;
    voice.thresholdDb = preset.thresholdDb;
    voice.ratio = preset.ratio;
    voice.attackMs = preset.attackMs;
    voice.releaseMs = preset.releaseMs;
    voice.deessAmount = preset.deessAmount;
    voice.gateThresholdDb = preset.gateThresholdDb;
    voice.eqDb = preset.eqDb;
    voice.preDelayMs = preset.preDelayMs;
    voice.gateRangeDb = preset.gateRangeDb;
    voice.gateReleaseMs = preset.gateReleaseMs;
    // Denoising needs both the live bus and a preset that asks for it: "chat" turns it on for live
    // and off for monitor, "singing" leaves it off for both.
    voice.denoise = isLive && preset.liveDenoise;
    voice.limiterTruePeak = isLive;
    bus = next;
}

} // namespace

// The pointer refers into settings and is valid as long as that record. Names match
// case-sensitively; any other name gives null.
BusSettings *busNamed(Settings &settings, const QString &name)
{
    if (name == QLatin1String("monitor"))
        return &settings.monitor;
    if (name == QLatin1String("live"))
        return &settings.live;
    return nullptr;
}

// Written from the same table that setBusField() reads through, so saved keys and accepted keys
// stay in step. applyBusObject() also uses the result for a default bus as its list of required
// keys.
QJsonObject busJson(const BusSettings &bus)
{
    QJsonObject object;
    for (const BusField &field : busFields) {
        const QString key = QLatin1String(field.key);
        switch (field.kind) {
        case FieldKind::Level:
            object.insert(key, double(bus.*field.number));
            break;
        case FieldKind::Flag:
        case FieldKind::Duck:
            object.insert(key, bus.*field.flag);
            break;
        case FieldKind::Detector:
            object.insert(key, int(bus.duckDetector));
            break;
        }
    }
    object.insert(QStringLiteral("voice"), encodeVoice(bus.voice));
    return object;
}

QJsonObject sceneSettingsJson(const Settings &settings)
{
    return QJsonObject{{QStringLiteral("schema"), 4},
                       {QStringLiteral("monitor"), busJson(settings.monitor)},
                       {QStringLiteral("live"), busJson(settings.live)}};
}

// Tries the four top-level names first, then "bus.field", then "bus.voice.field". For example,
// "live.mic" splits into two parts and goes through the field table, while "live.voice.gain" has
// three and goes to the voice codec. Anything else is reported as an unknown parameter.
bool setSettingsPath(const QString &path, const QJsonValue &value, Settings &settings, QString &error)
{
    if (path == QLatin1String("outputMuted")) {
        if (!needBool(value, error))
            return false;
        settings.outputMuted = value.toBool();
        return true;
    }
    if (path == QLatin1String("micMuted")) {
        if (!needBool(value, error))
            return false;
        settings.micMuted = value.toBool();
        // Muting the microphone also ends sidechain audition, keeping to the rule below that
        // audition cannot start while muted. Unmuting does not bring the former mode back.
        if (settings.micMuted)
            settings.sidechainAudition = 0;
        return true;
    }
    if (path == QLatin1String("previewLive")) {
        if (!needBool(value, error))
            return false;
        settings.previewLive = value.toBool();
        return true;
    }
    if (path == QLatin1String("sidechainAudition")) {
        const double number = value.toDouble();
        // Comparing with floor() refuses fractions such as 2.5, so the later conversion to int
        // loses nothing.
        if (!value.isDouble() || number != std::floor(number) || number < 0 || number > 6) {
            error = QStringLiteral("旁链监听模式应为 0 至 6 的整数");
            return false;
        }
        // Mode 0 skips this test, so audition can be switched off even during an emergency or a
        // mute.
        if (number > 0 && (settings.emergency || settings.micMuted)) {
            error = QStringLiteral("静音锁定期间不能开启旁链监听");
            return false;
        }
        settings.sidechainAudition = int(number);
        return true;
    }

    const QStringList parts = path.split(QLatin1Char('.'));
    // A path without a dot gives a null bus and falls through to the error. So does "live.voice",
    // since the table has no such key: the voice block cannot be set as a whole.
    BusSettings *bus = parts.size() >= 2 ? busNamed(settings, parts.at(0)) : nullptr;
    if (bus && parts.size() == 2) {
        if (const BusField *field = findBusField(parts.at(1)))
            return setBusField(*bus, *field, path, value, error);
    } else if (bus && parts.size() == 3 && parts.at(1) == QLatin1String("voice")) {
        return setVoiceField(bus->voice, parts.at(2), value, error);
    }
    error = QStringLiteral("未知参数：") + path;
    return false;
}

// Loads a complete bus object. Key sets are compared before the first write, so a missing or
// unknown key changes nothing. Values are checked one at a time as they are written: if a later
// one is refused, the earlier ones remain, and a caller that needs all or nothing must work on a
// copy.
bool applyBusObject(const QJsonObject &bus, const QString &name, Settings &settings, QString &error)
{
    const QJsonObject templ = busJson(BusSettings());
    const QJsonValue voice = bus.value(QStringLiteral("voice"));
    // A missing "voice" yields an undefined value, which fails isObject(). Both key lists are
    // sorted, so comparing them compares the sets of names.
    if (sortedKeys(bus) != sortedKeys(templ) || !voice.isObject()
        || sortedKeys(voice.toObject()) != sortedKeys(templ.value(QStringLiteral("voice")).toObject())) {
        error = QStringLiteral("版本 4 总线及处理参数必须完整且无未知字段：") + name;
        return false;
    }
    for (auto it = bus.begin(); it != bus.end(); ++it) {
        if (it.key() == QLatin1String("voice")) {
            const QJsonObject fields = it.value().toObject();
            for (auto field = fields.begin(); field != fields.end(); ++field)
                if (!setSettingsPath(name + QStringLiteral(".voice.") + field.key(), field.value(), settings, error))
                    return false;
            continue;
        }
        // Reuses the single-path setter, so loaded objects meet the same ranges as individual
        // edits. The name must be "monitor" or "live"; another one fails as an unknown parameter.
        if (!setSettingsPath(name + QLatin1Char('.') + it.key(), it.value(), settings, error))
            return false;
    }
    return true;
}

// Applies the preset to both buses and leaves settings outside them, such as outputMuted, alone.
// An unknown name returns false with nothing changed.
bool applyScenePreset(const QString &name, Settings &settings)
{
    for (const ScenePreset &preset : scenePresets) {
        if (name != QLatin1String(preset.name))
            continue;
        applyPresetToBus(settings.monitor, preset, false);
        applyPresetToBus(settings.live, preset, true);
        return true;
    }
    return false;
}

} // namespace parv::engine

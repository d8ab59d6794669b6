// The schema-4 bus-settings bridge: a schema-4 scene converted into a schema-5 document, the document
// rendered back into a schema-4 scene, and bus-setting changes carried into the document's mixes and
// sends. Pure over the model's document; main thread.

#include "session/SessionModel.h"

#include "effects/BusSettings.h"
#include "session/SettingsPaths.h"
#include "session/DocumentItems.h"
#include "session/DocumentSchema.h"
#include "session/PayloadChecks.h"
#include "session/SessionConfig.h"
#include "session/WorkspaceDefaults.h"

#include <QHash>
#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <optional>

namespace parv::engine {

namespace {

using payload::indexOf;

constexpr double lowestGainDb = -120.0; // the lowest gain the document accepts
constexpr double highestSendGainDb = 12.0; // the highest send gain the document accepts

// Same text as payload::number writes, so a range failure reads alike whichever check finds it.
const QString kNumberError = QStringLiteral("数值类型或范围无效");

// One row of the table in legacyBus: a JSON key, the record member it fills and its inclusive
// range.
struct LevelField
{
    const char *key;
    float BusSettings::*field;
    double low;
    double high;
};

// Reads one level into the member its row names; target is written only after the value has
// passed.
bool legacyNumber(const QJsonObject &bus, const LevelField &level, BusSettings &target, QString &error)
{
    const QJsonValue value = bus.value(QLatin1String(level.key));
    const double number = value.toDouble();
    if (!value.isDouble() || !std::isfinite(number) || number < level.low || number > level.high) {
        error = kNumberError;
        return false;
    }
    target.*level.field = float(number);
    return true;
}

// One schema-4 bus object into a bus record, field by field; callers decode into a scratch record.
bool legacyBus(const QJsonValue &value, BusSettings &target, QString &error)
{
    const QJsonObject bus = value.toObject();
    // The default record serves as the template of allowed keys. keys() is sorted, so one list
    // comparison catches both missing and unknown keys, whatever order the scene was written in.
    if (!value.isObject() || bus.keys() != busJson(BusSettings()).keys()) {
        error = QStringLiteral("版本 4 总线参数必须完整且无未知字段");
        return false;
    }
    if (!schema::voice(bus.value(QLatin1String("voice")), target.voice, error))
        return false;
    // The source levels are linear factors up to 2, about +6.02 dB as a send gain, well under
    // highestSendGainDb. The master stops at 1, which is 0 dB.
    static const LevelField levels[] = {
        {"mic", &BusSettings::mic, 0, 2},
        {"music", &BusSettings::music, 0, 2},
        {"system", &BusSettings::system, 0, 2},
        {"effects", &BusSettings::effects, 0, 2},
        {"master", &BusSettings::master, 0, 1},
        {"duckThresholdDb", &BusSettings::duckThresholdDb, -60, 0},
        {"duckAttenuationDb", &BusSettings::duckAttenuationDb, -30, 0},
        {"duckAttackMs", &BusSettings::duckAttackMs, 1, 200},
        {"duckHoldMs", &BusSettings::duckHoldMs, 0, 2000},
        {"duckReleaseMs", &BusSettings::duckReleaseMs, 20, 3000},
        {"duckHysteresisDb", &BusSettings::duckHysteresisDb, 0, 12},
        {"duckSidechainHPHz", &BusSettings::duckSidechainHPHz, 0, 1000},
    };
    for (const LevelField &level : levels)
        if (!legacyNumber(bus, level, target, error))
            return false;
    static const std::pair<const char *, bool BusSettings::*> switches[] = {
        {"muted", &BusSettings::muted},         {"micMuted", &BusSettings::micMuted},
        {"musicMuted", &BusSettings::musicMuted}, {"systemMuted", &BusSettings::systemMuted},
        {"effectsMuted", &BusSettings::effectsMuted}, {"duck", &BusSettings::duck},
        {"duckMusic", &BusSettings::duckMusic}, {"duckSystem", &BusSettings::duckSystem},
    };
    for (const auto &[key, field] : switches) {
        const QJsonValue flag = bus.value(QLatin1String(key));
        if (!schema::boolean(flag, error))
            return false;
        target.*field = flag.toBool();
    }
    const QJsonValue detector = bus.value(QLatin1String("duckDetector"));
    // Asking for an integer refuses 0.5 here, so toInt below sees exactly 0 or 1 and never uses
    // its fallback.
    if (!payload::number(detector, 0, 1, error, true))
        return false;
    target.duckDetector = detector.toInt();
    return true;
}

// A linear level as a document gain. Exactly 0 is silence (null). A level above 0 whose decibels lie
// below the document's floor is written as the floor: such a level is inaudible but valid, and refusing
// it would refuse an in-range setting.
QJsonValue gainOf(float level)
{
    // Must come before the logarithm: log10(0) is minus infinity, which max would raise to -120,
    // and silence would no longer differ from a very quiet level.
    if (level == 0.0f)
        return QJsonValue(QJsonValue::Null);
    // Level 1 gives 0 dB and 0.5 gives about -6.02 dB; 0.0000001 would give -140 dB and is held at
    // -120.
    return std::max(lowestGainDb, 20.0 * std::log10(double(level)));
}

// The mix's protection takes its ceiling, release, true-peak and lookahead values from the bus's
// voice settings; the enabled flag is set to true without consulting them.
QJsonObject protectionOf(const BusSettings &bus)
{
    return QJsonObject{{QStringLiteral("enabled"), true},
                       {QStringLiteral("ceilingDb"), double(bus.voice.limiterCeilingDb)},
                       {QStringLiteral("releaseMs"), double(bus.voice.limiterReleaseMs)},
                       {QStringLiteral("truePeak"), bus.voice.limiterTruePeak},
                       {QStringLiteral("lookaheadMs"), double(bus.voice.limiterLookaheadMs)}};
}

// These words are both the schema-4 level keys and the middle part of send ids. Their order must
// match levels and mutes in migrateBus, where index 0 is the microphone.
const char *const sourceWords[] = {"mic", "music", "system", "effects"};

// Writes one schema-4 bus over mix-<word> and its four sends, such as send-mic-live. Positions are
// used without a check for -1, so the arrays must already hold these items; migrateV4 takes them
// from defaults().
void migrateBus(const QString &word, const BusSettings &bus, const QJsonObject &voice, QJsonArray &mixes,
                QJsonArray &sends)
{
    const qsizetype mixAt = indexOf(mixes, QStringLiteral("mix-") + word);
    QJsonObject mix = mixes.at(mixAt).toObject();
    mix.insert(QStringLiteral("gainDb"), gainOf(bus.master));
    mix.insert(QStringLiteral("muted"), bus.muted);
    mix.insert(QStringLiteral("protection"), protectionOf(bus));
    mix.insert(QStringLiteral("duck"), duck(bus));
    // The object taken from the array is a copy, so the edits count only once it is put back; the
    // same holds for each send below.
    mixes.replace(mixAt, mix);

    const float levels[] = {bus.mic, bus.music, bus.system, bus.effects};
    const bool mutes[] = {bus.micMuted, bus.musicMuted, bus.systemMuted, bus.effectsMuted};
    for (int i = 0; i < 4; ++i) {
        const QString source = QLatin1String(sourceWords[i]);
        const qsizetype sendAt = indexOf(sends, QStringLiteral("send-%1-%2").arg(source, word));
        QJsonObject send = sends.at(sendAt).toObject();
        send.insert(QStringLiteral("gainDb"), gainOf(levels[i]));
        send.insert(QStringLiteral("muted"), mutes[i]);
        // Only the microphone send carries the voice effect, and this replaces whatever effects
        // list the send had. The voice object goes in whole, limiter keys included; legacySnapshot
        // later skips those and reads the mix's protection instead.
        if (i == 0) {
            QJsonObject effect = makeEffect(QStringLiteral("voice-") + word, QStringLiteral("voice"));
            effect.insert(QStringLiteral("parameters"), voice);
            send.insert(QStringLiteral("effects"), QJsonArray{effect});
        }
        sends.replace(sendAt, send);
    }
}

// Inverse of gainOf: null gives 0, 0 dB gives 1 and -6.02 dB gives about 0.5. The floor of -120 dB
// comes back as 0.000001, not as 0.
double factorOf(const QJsonObject &item)
{
    const QJsonValue gain = item.value(QLatin1String("gainDb"));
    // An absent gainDb is undefined rather than null, so it reads as 0 dB and gives a factor of 1.
    return gain.isNull() ? 0.0 : std::pow(10.0, gain.toDouble() / 20.0);
}

// A miss gives an empty object, whose members all read as undefined, so callers can go on reading
// without testing first.
QJsonObject objectWithId(const QJsonArray &array, const QString &id)
{
    const qsizetype at = indexOf(array, id);
    return at < 0 ? QJsonObject() : array.at(at).toObject();
}

// The first object of each id of the array that `wanted` accepts, by id: one pass over a long array
// instead of one per look-up.
template <typename Wanted> QHash<QString, QJsonObject> objectsWithIds(const QJsonArray &array, Wanted wanted)
{
    QHash<QString, QJsonObject> found;
    for (const QJsonValue &value : array) {
        const QJsonObject object = value.toObject();
        const QString id = object.value(QLatin1String("id")).toString();
        // Keeping the first of several equal ids agrees with indexOf, so both kinds of look-up
        // pick the same object.
        if (wanted(id) && !found.contains(id))
            found.insert(id, object);
    }
    return found;
}

// Every key of next that changed since previous (or every key, without a previous scene) goes to current.
QJsonObject changeMerge(QJsonObject current, const QJsonObject &next, const QJsonObject &previous, bool hasPrevious)
{
    for (auto it = next.begin(); it != next.end(); ++it) {
        // An unchanged key keeps what current holds: with 50 in both scenes and 80 in the
        // document, 80 stays. A key missing from previous reads as undefined, so it counts as
        // changed. Keys absent from next are never removed.
        if (hasPrevious && previous.value(it.key()) == it.value())
            continue;
        current.insert(it.key(), it.value());
    }
    return current;
}

// A send gain migrated onto the default channel, moved onto the document's channel: the send makes up
// the difference between the two channel gains, so send and channel still fold to the level that was set.
// Silence stays silence; an inaudible level below the floor is held at the floor. Nothing when the send
// would have to rise above what it may hold: that level cannot be carried on this channel.
std::optional<QJsonValue> sendGainOnChannel(const QJsonValue &gain, const QJsonValue &documentChannelGain,
                                            const QJsonValue &migratedChannelGain)
{
    // A null on either channel, or a channel that was not found, leaves no decibel difference to
    // make up, so the gain passes through unchanged.
    if (!gain.isDouble() || !documentChannelGain.isDouble() || !migratedChannelGain.isDouble())
        return gain;
    // Level 2 is +6.02 dB. With the migrated channel at 0 dB and the document's at -3 dB the send
    // becomes +9.02 dB, and the two add up to +6.02 again. With the document's channel at -10 dB
    // it would need +16.02 dB, above the limit of 12.
    const double db = gain.toDouble() + migratedChannelGain.toDouble() - documentChannelGain.toDouble();
    if (db > highestSendGainDb)
        return std::nullopt;
    return std::max(db, lowestGainDb);
}

// Gives undefined when the send's channel is not in the array, which sendGainOnChannel treats as
// nothing to compensate.
QJsonValue channelGainOf(const QJsonArray &channels, const QJsonObject &send)
{
    return objectWithId(channels, send.value(QLatin1String("channelId")).toString()).value(QLatin1String("gainDb"));
}

// Turns thresholdDb into ThresholdDb, so that prefixing "duck" yields the schema-4 key
// duckThresholdDb. The key must not be empty, as its first character is accessed directly.
QString capitalised(const char *key)
{
    QString text = QLatin1String(key);
    text[0] = text[0].toUpper();
    return text;
}

} // namespace

// Checks the scene, lays both buses over the default document, then decodes the result as a final
// test. Output is assigned only at the end, so a failure leaves the caller's object as it was.
bool SessionModel::migrateV4(const QJsonObject &legacy, QJsonObject &output, QString &error)
{
    // The checks write the error only on failure, so an old message would otherwise survive a
    // successful call.
    error.clear();
    if (!payload::shape(legacy, {QStringLiteral("schema"), QStringLiteral("monitor"), QStringLiteral("live")}, error, true))
        return false;
    const QJsonValue schema = legacy.value(QLatin1String("schema"));
    if (!schema.isDouble() || !std::isfinite(schema.toDouble()) || schema.toDouble() != 4) {
        error = kNumberError;
        return false;
    }
    BusSettings monitor;
    BusSettings live;
    // Both buses are decoded before any document is built; monitor goes first, so its message is
    // the one given when both are faulty.
    if (!legacyBus(legacy.value(QLatin1String("monitor")), monitor, error)
        || !legacyBus(legacy.value(QLatin1String("live")), live, error))
        return false;

    // Whatever a schema-4 scene cannot express, such as the channels, keeps its default value;
    // only mixes and sends are rewritten.
    QJsonObject document = defaults();
    QJsonArray mixes = document.value(QLatin1String("mixes")).toArray();
    QJsonArray sends = document.value(QLatin1String("sends")).toArray();
    // The voice is passed as the original JSON, not rebuilt from the record, so its numbers do not
    // go through single precision.
    migrateBus(QStringLiteral("monitor"), monitor, legacy.value(QLatin1String("monitor")).toObject().value(QLatin1String("voice")).toObject(),
               mixes, sends);
    migrateBus(QStringLiteral("live"), live, legacy.value(QLatin1String("live")).toObject().value(QLatin1String("voice")).toObject(),
               mixes, sends);
    // The arrays were edited as copies, so they have to be stored back before the document is
    // decoded.
    document.insert(QStringLiteral("mixes"), mixes);
    document.insert(QStringLiteral("sends"), sends);

    // The decoded configuration is thrown away; the call is here for its verdict on the assembled
    // document.
    session::Config scratch;
    if (!decode(document, scratch, error))
        return false;
    output = document;
    return true;
}

// Renders the document as a schema-4 scene. Base supplies starting values for each bus, and those
// the document does not overwrite stay in the result; of base itself only the monitor and live
// objects are read.
QJsonObject SessionModel::legacySnapshot(const QJsonObject &base) const
{
    QJsonObject result{{QStringLiteral("schema"), 4}};
    const QJsonArray mixes = document_.value(QLatin1String("mixes")).toArray();
    const QJsonArray sends = document_.value(QLatin1String("sends")).toArray();
    const QJsonArray channels = document_.value(QLatin1String("channels")).toArray();
    const QHash<QString, QJsonObject> busSends = objectsWithIds(sends, [](const QString &id) {
        return id.startsWith(QLatin1String("send-")) && (id.endsWith(u"-monitor") || id.endsWith(u"-live"));
    });
    const QHash<QString, QJsonObject> busChannels =
        objectsWithIds(channels, [](const QString &id) { return id.startsWith(QLatin1String("channel-")); });
    for (const QString word : {QStringLiteral("monitor"), QStringLiteral("live")}) {
        // Without a usable bus in base, the default settings fill in, so the fields left untouched
        // below still have values.
        QJsonObject bus = base.value(word).isObject() ? base.value(word).toObject() : busJson(BusSettings());
        QJsonObject voice = bus.value(QLatin1String("voice")).toObject();
        const QString mixId = QStringLiteral("mix-") + word;
        const qsizetype mixAt = indexOf(mixes, mixId);
        if (mixAt < 0) {
            // A bus whose mix is gone is shown muted; its master, ducking and limiter values stay
            // as they came from base.
            bus.insert(QStringLiteral("muted"), true);
        } else {
            const QJsonObject mix = mixes.at(mixAt).toObject();
            // Schema 4 accepts a master up to 1, so a mix at +6 dB, a factor of about 1.995, is
            // shown as 1.
            bus.insert(QStringLiteral("master"), std::min(1.0, factorOf(mix)));
            bus.insert(QStringLiteral("muted"), mix.value(QLatin1String("muted")));
            const QJsonObject protection = mix.value(QLatin1String("protection")).toObject();
            // The limiter is part of the voice settings in schema 4 but belongs to the mix here,
            // so its values come from protection, not from the voice effect.
            voice.insert(QStringLiteral("limiter"), protection.value(QLatin1String("enabled")));
            voice.insert(QStringLiteral("limiterCeilingDb"), protection.value(QLatin1String("ceilingDb")));
            voice.insert(QStringLiteral("limiterReleaseMs"), protection.value(QLatin1String("releaseMs")));
            voice.insert(QStringLiteral("limiterTruePeak"), protection.value(QLatin1String("truePeak")));
            voice.insert(QStringLiteral("limiterLookaheadMs"), protection.value(QLatin1String("lookaheadMs")));
            const QJsonObject duckObject = mix.value(QLatin1String("duck")).toObject();
            bus.insert(QStringLiteral("duck"), duckObject.value(QLatin1String("enabled")));
            // The words music and system become the switches duckMusic and duckSystem; enabled is
            // left out because its schema-4 key is plain duck, written just above.
            for (const char *key : {"thresholdDb", "attenuationDb", "attackMs", "holdMs", "releaseMs", "music", "system",
                                    "hysteresisDb", "sidechainHPHz", "detector"})
                bus.insert(QStringLiteral("duck") + capitalised(key), duckObject.value(QLatin1String(key)));
        }
        for (const char *source : sourceWords) {
            const QString sourceWord = QLatin1String(source);
            const QJsonObject send = busSends.value(QStringLiteral("send-%1-%2").arg(sourceWord, word));
            const QString channelId = QStringLiteral("channel-") + sourceWord;
            const QJsonObject channel = busChannels.value(channelId);
            // A send counts only if it still joins the channel of the same name to this mix and
            // that channel has a source. A send that was redirected keeps its id but no longer
            // stands for this schema-4 level.
            const bool route = !send.isEmpty() && !channel.isEmpty()
                               && send.value(QLatin1String("channelId")).toString() == channelId
                               && send.value(QLatin1String("mixId")).toString() == mixId
                               && !channel.value(QLatin1String("sourceIds")).toArray().isEmpty();
            // Schema 4 has one level where the document has two gains, so the factors are
            // multiplied: send and channel at +6 dB each give about 3.98, capped at 2. A missing
            // route shows as 0.
            bus.insert(sourceWord, route ? std::min(2.0, factorOf(send) * factorOf(channel)) : 0.0);
            const bool audible = route && send.value(QLatin1String("enabled")).toBool()
                                 && !send.value(QLatin1String("muted")).toBool()
                                 && !channel.value(QLatin1String("muted")).toBool();
            // One schema-4 mute stands for four conditions: no route, a disabled send, a muted
            // send or a muted channel.
            bus.insert(sourceWord + QStringLiteral("Muted"), !audible);
            if (sourceWord != QLatin1String("mic"))
                continue;
            const QJsonObject effect =
                objectWithId(send.value(QLatin1String("effects")).toArray(), QStringLiteral("voice-") + word);
            // With no voice effect on the send the processing is shown as off, while the other
            // voice values stay from base.
            if (effect.isEmpty()) {
                voice.insert(QStringLiteral("enabled"), false);
                continue;
            }
            const QJsonObject parameters = effect.value(QLatin1String("parameters")).toObject();
            // Limiter keys are skipped because the mix's protection has already set them; copying
            // them would bring back the older values stored in the effect.
            for (auto it = parameters.begin(); it != parameters.end(); ++it)
                if (!it.key().startsWith(QLatin1String("limiter")))
                    voice.insert(it.key(), it.value());
            // Has to follow the copy above, which may itself write enabled. An effect switched
            // off, or without the flag, overrules its parameters; an enabled effect leaves their
            // own value in place.
            if (effect.value(QLatin1String("enabled")) != QJsonValue(true))
                voice.insert(QStringLiteral("enabled"), false);
        }
        bus.insert(QStringLiteral("voice"), voice);
        result.insert(word, bus);
    }
    return result;
}

// Carries a schema-4 change into the document by migrating both scenes and comparing them in
// schema-5 form. Only what differs between them is written, so document edits that schema 4 cannot
// show survive. An empty previous means every carried value is written.
bool SessionModel::updateLegacy(const QJsonObject &next, QString &error, const QJsonObject &previous)
{
    error.clear();
    QJsonObject nextDocument;
    QJsonObject previousDocument;
    const bool hasPrevious = !previous.isEmpty();
    // The previous scene must be valid as well: if it cannot be migrated, the whole update is
    // refused.
    if (!migrateV4(next, nextDocument, error) || (hasPrevious && !migrateV4(previous, previousDocument, error)))
        return false;

    // Work goes on in a copy, so a refusal halfway through leaves document_ as it was.
    QJsonObject document = document_;
    const QJsonArray channels = document.value(QLatin1String("channels")).toArray();
    const QJsonArray nextChannels = nextDocument.value(QLatin1String("channels")).toArray();
    for (const QString arrayName : {QStringLiteral("mixes"), QStringLiteral("sends")}) {
        QJsonArray items = document.value(arrayName).toArray();
        const QJsonArray previousItems = previousDocument.value(arrayName).toArray();
        for (const QJsonValue &value : nextDocument.value(arrayName).toArray()) {
            const QJsonObject nextItem = value.toObject();
            const QString id = nextItem.value(QLatin1String("id")).toString();
            const qsizetype at = indexOf(items, id);
            // No schema-4 bus maps to mix-capture, so its migrated values are mere defaults and
            // must not overwrite the document's. A mix or send the document no longer has is
            // skipped without an error.
            if (id == QLatin1String("mix-capture") || at < 0)
                continue;
            QJsonObject item = items.at(at).toObject();
            const QJsonObject previousItem = objectWithId(previousItems, id);
            for (const char *key : {"gainDb", "muted"}) {
                const QString name = QLatin1String(key);
                // Suppose a send is at +10 dB, which the snapshot shows as 2. If only the mute
                // changes, both scenes hold 2, so the gain is skipped and stays at +10 dB instead
                // of dropping to +6.02.
                if (hasPrevious && nextItem.value(name) == previousItem.value(name))
                    continue;
                QJsonValue written = nextItem.value(name);
                if (arrayName == QLatin1String("sends") && name == QLatin1String("gainDb")) {
                    // The migrated gain assumes the default channel, so each send's own channel is
                    // looked up: the document's for item, the migrated one for nextItem.
                    const std::optional<QJsonValue> carried =
                        sendGainOnChannel(written, channelGainOf(channels, item), channelGainOf(nextChannels, nextItem));
                    if (!carried) {
                        error = QStringLiteral("当前通道增益下无法达到该电平，请先调高通道增益");
                        return false;
                    }
                    written = *carried;
                }
                item.insert(name, written);
            }
            if (arrayName == QLatin1String("sends")) {
                QJsonArray effects = item.value(QLatin1String("effects")).toArray();
                const QJsonArray previousEffects = previousItem.value(QLatin1String("effects")).toArray();
                for (const QJsonValue &nextEffect : nextItem.value(QLatin1String("effects")).toArray()) {
                    const QString effectId = nextEffect.toObject().value(QLatin1String("id")).toString();
                    const qsizetype effectAt = indexOf(effects, effectId);
                    // A voice effect that was removed from the send is not added again; its
                    // parameter changes are passed over.
                    if (effectAt < 0)
                        continue;
                    QJsonObject effect = effects.at(effectAt).toObject();
                    // Parameters merge key by key, so moving one voice control leaves the others
                    // as the document has them. The effect's own enabled flag is not touched.
                    effect.insert(QStringLiteral("parameters"),
                                  changeMerge(effect.value(QLatin1String("parameters")).toObject(),
                                              nextEffect.toObject().value(QLatin1String("parameters")).toObject(),
                                              objectWithId(previousEffects, effectId).value(QLatin1String("parameters")).toObject(),
                                              hasPrevious));
                    effects.replace(effectAt, effect);
                }
                item.insert(QStringLiteral("effects"), effects);
            } else {
                // These objects are merged rather than replaced, so one changed ducking value does
                // not reset the rest.
                for (const char *key : {"protection", "duck"}) {
                    const QString name = QLatin1String(key);
                    item.insert(name, changeMerge(item.value(name).toObject(), nextItem.value(name).toObject(),
                                                  previousItem.value(name).toObject(), hasPrevious));
                }
                QJsonObject merged = item.value(QLatin1String("duck")).toObject();
                // The merge can leave a trigger naming a channel this document does not have, for
                // instance a default channel that was deleted. Ducking is then turned off and the
                // id cleared, so the mix does not refer to a missing channel.
                if (indexOf(channels, merged.value(QLatin1String("triggerChannelId")).toString()) < 0) {
                    merged.insert(QStringLiteral("enabled"), false);
                    merged.insert(QStringLiteral("triggerChannelId"), QString());
                    item.insert(QStringLiteral("duck"), merged);
                }
            }
            // Item and items are both copies, so each level is written back in turn, the item here
            // and the array after the loop.
            items.replace(at, item);
        }
        document.insert(arrayName, items);
    }
    // The merged document takes effect through load, whose verdict and message become those of the
    // update.
    return load(document, error);
}

} // namespace parv::engine

/*
 * Turns a JSON session document into the session::Config a graph is built from, stopping at the
 * first broken rule with an error text. Control runs from the top-level shape and size checks
 * through sources, channels, mixes and then sends, because a send is checked against its channel
 * and mix, and the assembled result finally goes through session::validate. One set of ids is
 * threaded through the whole pass, so sources, channels, mixes, sends and effects share a single
 * namespace. An element equal to the one at the same place in the previous document reuses its
 * compiled form and repeats just the checks that depend on other elements. The caller's outputs
 * are written after the last check, so a failed decode leaves them as they were.
 */
#include "session/SessionModel.h"

#include "session/SessionValidation.h"
#include "session/CompactJsonSize.h"
#include "session/DecodedElements.h"
#include "session/DocumentSchema.h"
#include "session/PayloadChecks.h"
#include "session/SessionConfig.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>

namespace parv::engine {

using payload::indexOf;
using payload::number;
using payload::shape;
using payload::text;

namespace schema {

// Checks the form first and claims the id last, so a malformed id never enters the set. A missing
// key arrives as an undefined value and fails the string test.
bool id(const QJsonValue &value, QSet<QString> &seen, QString &error)
{
    if (!value.isString()) {
        error = QStringLiteral("标识必须为字符串");
        return false;
    }
    const QString s = value.toString();
    // The limit is inclusive: 96 characters pass and 97 fail. The size counts UTF-16 units, which
    // equals characters for what the loop below lets through.
    if (s.isEmpty() || s.size() > 96) {
        error = QStringLiteral("标识长度无效");
        return false;
    }
    for (const QChar c : s) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')
            || u == u'-' || u == u'_';
        if (!allowed) {
            error = QStringLiteral("标识只能使用 ASCII 字母、数字、横线与下划线");
            return false;
        }
    }
    return claimId(s, seen, error);
}

// Separate from the form check so that ids of reused elements, whose form was checked when they
// were first decoded, can be claimed directly through claimIds.
bool claimId(const QString &id, QSet<QString> &seen, QString &error)
{
    // One insertion hashes the id once; a set that did not grow already held it.
    const qsizetype before = seen.size();
    seen.insert(id);
    // With five ids held, a new one makes the size six and passes, while a repeated one leaves it
    // at five and fails. The set still holds the first claim after a failure.
    if (seen.size() == before) {
        error = QStringLiteral("重复标识：") + id;
        return false;
    }
    return true;
}

// Strict on type: 0, 1 and "true" are refused. Later toBool() calls rely on this, since toBool()
// turns a value of another type into false without complaint.
bool boolean(const QJsonValue &value, QString &error)
{
    if (value.isBool())
        return true;
    error = QStringLiteral("开关必须为布尔值");
    return false;
}

// Converts decibels to a linear factor. The upper limit is the caller's: 18 dB for channels, 12 dB
// for mixes and sends. On failure linear keeps its old value.
bool gain(const QJsonValue &value, float &linear, QString &error, double maxDb)
{
    // JSON has no minus infinity, so null stands for full silence. A missing key is undefined
    // rather than null and falls through to the error.
    if (value.isNull()) {
        linear = 0.0f;
        return true;
    }
    if (value.isDouble()) {
        const double db = value.toDouble();
        if (std::isfinite(db) && db >= -120.0 && db <= maxDb) {
            // 20 dB is a factor of ten in amplitude: 0 dB gives 1.0, -20 dB gives 0.1, and the
            // lowest accepted value, -120 dB, gives 0.000001.
            linear = float(std::pow(10.0, db / 20.0));
            return true;
        }
    }
    error = QStringLiteral("数值类型或范围无效");
    return false;
}

// Returns the first source, in the channel's own order, that the mix excludes, or an empty string
// when there is none. With channel sources a, b, c and exclusions c, b the answer is b.
QString excludedSource(const QJsonObject &channel, const QJsonObject &mix)
{
    const QJsonValue excluded = mix.value(QLatin1String("excludedSourceIds"));
    // The exclusion list is optional in a mix; when absent the value is undefined, not an array,
    // and nothing is excluded.
    if (!excluded.isArray())
        return {};
    const QJsonArray list = excluded.toArray();
    for (const QJsonValue &source : channel.value(QLatin1String("sourceIds")).toArray())
        if (list.contains(source))
            return source.toString();
    return {};
}

} // namespace schema

namespace {

using schema::boolean;
using schema::gain;

// These lists and the code that reads the values must change together. For channels, mixes, duck
// settings and sends the list holds the required keys, and the optional ones are written out at
// the requiredShape call instead.
const QStringList kTopKeys{QStringLiteral("schema"), QStringLiteral("sources"), QStringLiteral("channels"),
                           QStringLiteral("sends"), QStringLiteral("mixes")};
const QStringList kSourceKeys{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("kind"),
                              QStringLiteral("identity"), QStringLiteral("microphone")};
const QStringList kChannelKeys{QStringLiteral("id"),     QStringLiteral("name"),   QStringLiteral("icon"),
                               QStringLiteral("sourceIds"), QStringLiteral("gainDb"), QStringLiteral("muted"),
                               QStringLiteral("effects")};
const QStringList kMixKeys{QStringLiteral("id"),      QStringLiteral("name"),       QStringLiteral("icon"),
                           QStringLiteral("gainDb"),  QStringLiteral("muted"),      QStringLiteral("effects"),
                           QStringLiteral("protection"), QStringLiteral("duck")};
const QStringList kProtectionKeys{QStringLiteral("enabled"), QStringLiteral("ceilingDb"), QStringLiteral("releaseMs"),
                                  QStringLiteral("truePeak"), QStringLiteral("lookaheadMs")};
const QStringList kDuckKeys{QStringLiteral("enabled"),      QStringLiteral("triggerChannelId"),
                            QStringLiteral("thresholdDb"),  QStringLiteral("attenuationDb"),
                            QStringLiteral("attackMs"),     QStringLiteral("holdMs"),
                            QStringLiteral("releaseMs"),    QStringLiteral("music"),
                            QStringLiteral("system"),       QStringLiteral("hysteresisDb"),
                            QStringLiteral("sidechainHPHz"), QStringLiteral("detector")};
const QStringList kSendKeys{QStringLiteral("id"),      QStringLiteral("channelId"), QStringLiteral("mixId"),
                            QStringLiteral("enabled"), QStringLiteral("gainDb"),    QStringLiteral("muted"),
                            QStringLiteral("effects")};

// Both lists have the same type, so swapped arguments would still compile: optional keys come
// first, required keys second.
bool requiredShape(const QJsonObject &object, const QStringList &optional, const QStringList &required, QString &error)
{
    return payload::shapeWithOptional(object, optional, required, error);
}

// Sources are decoded afresh on every pass, with no reuse from a previous document. The identities
// set is theirs alone and is separate from the ids.
bool decodeSource(const QJsonValue &value, QSet<QString> &ids, QSet<QString> &identities, session::Config &config,
                  QString &error)
{
    if (!value.isObject()) {
        error = QStringLiteral("音源必须为对象");
        return false;
    }
    const QJsonObject source = value.toObject();
    if (!shape(source, kSourceKeys, error, true) || !schema::id(source.value(QLatin1String("id")), ids, error)
        || !text(source.value(QLatin1String("name")), 96, error, false)
        || !text(source.value(QLatin1String("identity")), 1024, error, true)
        || !boolean(source.value(QLatin1String("microphone")), error))
        return false;
    const QString kind = source.value(QLatin1String("kind")).toString();
    static const QStringList kinds{QStringLiteral("device"), QStringLiteral("application"), QStringLiteral("system"),
                                   QStringLiteral("virtual"), QStringLiteral("effects")};
    if (!source.value(QLatin1String("kind")).isString() || !kinds.contains(kind)) {
        error = QStringLiteral("音源类型无效");
        return false;
    }
    const QString identity = source.value(QLatin1String("identity")).toString();
    // A process id changes each time an application starts, so it can't identify one across
    // sessions. The test ignores case, so "PID:1234" is refused too, but it applies to the
    // application kind only.
    if (kind == u"application" && identity.startsWith(QLatin1String("pid:"), Qt::CaseInsensitive)) {
        error = QStringLiteral("应用音源不能使用 PID 作为持久身份");
        return false;
    }
    // An empty identity is skipped, so several sources may leave it blank without counting as
    // duplicates.
    if (!identity.isEmpty()) {
        // The kind is part of the key, so a device and an application may share the same identity
        // text. No kind contains a colon, so two different pairs can't produce the same key.
        const QString key = kind + u':' + identity;
        if (identities.contains(key)) {
            error = QStringLiteral("同一音源身份不能重复创建");
            return false;
        }
        identities.insert(key);
    }
    session::Source compiled;
    compiled.nodeId = SessionModel::graphId(source.value(QLatin1String("id")).toString());
    compiled.microphone = source.value(QLatin1String("microphone")).toBool();
    config.sources.push_back(compiled);
    return true;
}

// Appends one compiled channel on success and nothing on failure. decode relies on this when it
// reads config.channels.back() straight afterwards.
bool decodeChannel(const QJsonValue &value, QSet<QString> &ids, session::Config &config, QString &error)
{
    if (!value.isObject()) {
        error = QStringLiteral("通道必须为对象");
        return false;
    }
    const QJsonObject channel = value.toObject();
    // This optional flag is checked for type but not carried over, as session::Channel has no
    // field for it.
    if (channel.contains(QLatin1String("sourceBindingExplicit"))
        && !boolean(channel.value(QLatin1String("sourceBindingExplicit")), error))
        return false;
    if (!requiredShape(channel, {QStringLiteral("sourceBindingExplicit")}, kChannelKeys, error))
        return false;
    session::Channel compiled;
    float linear = 1.0f;
    if (!schema::id(channel.value(QLatin1String("id")), ids, error)
        || !text(channel.value(QLatin1String("name")), 96, error, false)
        || !text(channel.value(QLatin1String("icon")), 128, error, true)
        || !gain(channel.value(QLatin1String("gainDb")), linear, error, 18.0)
        || !boolean(channel.value(QLatin1String("muted")), error)
        || !schema::decodeEffectChain(channel.value(QLatin1String("effects")), ids, compiled.effects, error))
        return false;
    const QJsonValue sourceIds = channel.value(QLatin1String("sourceIds"));
    if (!sourceIds.isArray() || sourceIds.toArray().size() > 64) {
        error = QStringLiteral("通道音源列表无效");
        return false;
    }
    // The references are turned into graph ids without being looked up among the document's
    // sources here. Refusing empty strings also keeps excludedSource unambiguous, because an empty
    // result there means "none".
    for (const QJsonValue &entry : sourceIds.toArray()) {
        if (!entry.isString() || entry.toString().isEmpty()) {
            error = QStringLiteral("通道音源引用必须为标识");
            return false;
        }
        compiled.sourceIds.push_back(SessionModel::graphId(entry.toString()));
    }
    compiled.nodeId = SessionModel::graphId(channel.value(QLatin1String("id")).toString());
    // Positive gain is accepted in the document but capped at unity: 6 dB gives about 1.995 and is
    // stored as 1.0, while -6 dB gives about 0.501 and is stored unchanged.
    compiled.linearGain = std::min(1.0f, linear);
    compiled.muted = channel.value(QLatin1String("muted")).toBool();
    config.channels.push_back(std::move(compiled));
    return true;
}

// A mix's "excludedSourceIds": distinct ids of the document's sources.
bool excludedSourcesListed(const QJsonObject &mix, const QJsonArray &sources, QString &error)
{
    // Runs for reused mixes as well as new ones, since the list can become invalid through a
    // change in the sources while the mix itself stays the same.
    if (!mix.contains(QLatin1String("excludedSourceIds")))
        return true;
    const QJsonValue excluded = mix.value(QLatin1String("excludedSourceIds"));
    if (!excluded.isArray() || excluded.toArray().size() > 64) {
        error = QStringLiteral("Mix-minus 排除音源必须为稳定 ID 数组");
        return false;
    }
    // A set of its own is needed: the sources have already claimed these ids in the document-wide
    // set, so checking against that one would report every valid entry as a duplicate.
    QSet<QString> listed;
    for (const QJsonValue &entry : excluded.toArray()) {
        QString ignored;
        // The specific error is dropped in favour of one message that quotes the offending entry,
        // whether it is malformed, repeated or unknown. An entry that isn't a string is quoted as
        // empty text.
        if (!schema::id(entry, listed, ignored) || indexOf(sources, entry.toString()) < 0) {
            error = QStringLiteral("Mix-minus 排除音源无效、重复或不存在：") + entry.toString();
            return false;
        }
    }
    return true;
}

// Needs the raw sources array to resolve exclusions. The mix is pushed to config as the last step,
// so a failure at any check in between leaves config.mixes without it.
bool decodeMix(const QJsonValue &value, const QJsonArray &sources, QSet<QString> &ids, session::Config &config,
               QString &error)
{
    if (!value.isObject()) {
        error = QStringLiteral("混音组必须为对象");
        return false;
    }
    const QJsonObject mix = value.toObject();
    if (!requiredShape(mix, {QStringLiteral("excludedSourceIds"), QStringLiteral("accentIndex")}, kMixKeys, error))
        return false;
    session::Mix compiled;
    float linear = 1.0f;
    if (!schema::id(mix.value(QLatin1String("id")), ids, error)
        || !text(mix.value(QLatin1String("name")), 96, error, false)
        || !text(mix.value(QLatin1String("icon")), 128, error, true)
        || !gain(mix.value(QLatin1String("gainDb")), linear, error, 12.0)
        || !boolean(mix.value(QLatin1String("muted")), error)
        || !schema::decodeEffectChain(mix.value(QLatin1String("effects")), ids, compiled.effects, error))
        return false;
    compiled.linearGain = std::min(1.0f, linear);
    // Checked as a whole number from 0 to 7 when present, but not compiled, as session::Mix has no
    // field for it.
    if (mix.contains(QLatin1String("accentIndex")) && !number(mix.value(QLatin1String("accentIndex")), 0, 7, error, true))
        return false;
    if (!excludedSourcesListed(mix, sources, error))
        return false;
    const QJsonValue protectionValue = mix.value(QLatin1String("protection"));
    const QJsonValue duckValue = mix.value(QLatin1String("duck"));
    if (!protectionValue.isObject() || !duckValue.isObject()) {
        error = QStringLiteral("保护与闪避必须为对象");
        return false;
    }
    const QJsonObject protection = protectionValue.toObject();
    // All five values are checked before one is read, so the conversions below can't silently fall
    // back to zero for a missing or mistyped number.
    if (!shape(protection, kProtectionKeys, error, true) || !boolean(protection.value(QLatin1String("enabled")), error)
        || !number(protection.value(QLatin1String("ceilingDb")), -12, -0.1, error, false)
        || !number(protection.value(QLatin1String("releaseMs")), 10, 1000, error, false)
        || !boolean(protection.value(QLatin1String("truePeak")), error)
        || !number(protection.value(QLatin1String("lookaheadMs")), 1, 5, error, false))
        return false;
    // Output protection always runs, whatever the document says.
    compiled.protectionEnabled = true;
    // Set for every decoded mix, overriding the struct's default of false; the document has no key
    // for it.
    compiled.openSourceDynamics = true;
    compiled.ceilingDb = float(protection.value(QLatin1String("ceilingDb")).toDouble());
    compiled.releaseMs = float(protection.value(QLatin1String("releaseMs")).toDouble());
    compiled.lookaheadMs = float(protection.value(QLatin1String("lookaheadMs")).toDouble());
    compiled.truePeak = protection.value(QLatin1String("truePeak")).toBool();

    const QJsonObject duck = duckValue.toObject();
    if (!requiredShape(duck, {QStringLiteral("onlyVoice"), QStringLiteral("mode")}, kDuckKeys, error)
        || !boolean(duck.value(QLatin1String("enabled")), error)
        || !text(duck.value(QLatin1String("triggerChannelId")), 96, error, true)
        || !boolean(duck.value(QLatin1String("music")), error) || !boolean(duck.value(QLatin1String("system")), error))
        return false;
    // Optional keys are checked only if present. When absent, the reads below fall back to false
    // for onlyVoice and 0 for mode.
    if (duck.contains(QLatin1String("onlyVoice")) && !boolean(duck.value(QLatin1String("onlyVoice")), error))
        return false;
    if (duck.contains(QLatin1String("mode")) && !number(duck.value(QLatin1String("mode")), 0, 1, error, true))
        return false;
    DuckProcessor::Settings &settings = compiled.duckSettings;
    settings.onlyVoice = duck.value(QLatin1String("onlyVoice")).toBool(false);
    settings.mode = duck.value(QLatin1String("mode")).toInt(0);
    settings.enabled = duck.value(QLatin1String("enabled")).toBool();
    const QString trigger = duck.value(QLatin1String("triggerChannelId")).toString();
    // An empty trigger is legal and must become 0, the "no object" id, instead of being hashed or
    // mapped like a real one.
    settings.triggerChannelId = trigger.isEmpty() ? 0 : SessionModel::graphId(trigger);
    // One row ties a JSON key to its accepted range and to the float member it fills. A further
    // float setting needs a row here and its key in kDuckKeys; the bounds are in the unit of the
    // key.
    struct Field {
        const char *key;
        double minimum;
        double maximum;
        bool integer;
        float DuckProcessor::Settings::*target;
    };
    static constexpr Field fields[] = {
        {"thresholdDb", -60, 0, false, &DuckProcessor::Settings::thresholdDb},
        {"attenuationDb", -30, 0, false, &DuckProcessor::Settings::attenuationDb},
        {"attackMs", 1, 200, false, &DuckProcessor::Settings::attackMs},
        {"holdMs", 0, 2000, false, &DuckProcessor::Settings::holdMs},
        {"releaseMs", 20, 3000, false, &DuckProcessor::Settings::releaseMs},
        {"hysteresisDb", 0, 12, false, &DuckProcessor::Settings::hysteresisDb},
        {"sidechainHPHz", 0, 1000, false, &DuckProcessor::Settings::sidechainHPHz},
    };
    // For holdMs with 250 in the document, the value lies within 0 to 2000 and is written through
    // the member pointer as 250.0f. A missing key fails at this point too if it got this far.
    for (const Field &field : fields) {
        const QJsonValue v = duck.value(QLatin1String(field.key));
        if (!number(v, field.minimum, field.maximum, error, field.integer))
            return false;
        settings.*field.target = float(v.toDouble());
    }
    // Read outside the table, which writes float members only; the accepted values are the whole
    // numbers 0 and 1.
    if (!number(duck.value(QLatin1String("detector")), 0, 1, error, true))
        return false;
    settings.detector = duck.value(QLatin1String("detector")).toInt();

    compiled.nodeId = SessionModel::graphId(mix.value(QLatin1String("id")).toString());
    compiled.muted = mix.value(QLatin1String("muted")).toBool();
    config.mixes.push_back(std::move(compiled));
    return true;
}

// The channels or the mixes of a document by id, each id at its first element (as indexOf finds it): every
// send looks up its channel and its mix.
class ElementsById
{
public:
    // If an id occurs twice the first element stays, because a plain insert would replace it. The
    // elements are implicitly shared QJsonObjects, so storing them here doesn't deep-copy the
    // document.
    explicit ElementsById(const QJsonArray &elements)
    {
        byId_.reserve(elements.size());
        for (const QJsonValue &value : elements) {
            const QJsonObject element = value.toObject();
            const QString id = element.value(QLatin1String("id")).toString();
            if (!byId_.contains(id))
                byId_.insert(id, element);
        }
    }
    // Returns null for an unknown id. The pointer refers into the hash, so it is valid for as long
    // as this object lives.
    const QJsonObject *find(const QString &id) const
    {
        const auto it = byId_.constFind(id);
        return it == byId_.constEnd() ? nullptr : &it.value();
    }

private:
    QHash<QString, QJsonObject> byId_;
};

// What a send takes from its mix and channel: the mix must not exclude a source of the channel, and the
// mix's duck settings make the music and system channels its targets unless the send says.
bool linkSend(const QJsonObject &send, const ElementsById &channels, const ElementsById &mixes, session::Send &compiled,
              QString &error)
{
    const QString channelId = send.value(QLatin1String("channelId")).toString();
    const QString mixId = send.value(QLatin1String("mixId")).toString();
    // Must be reset: a reused send arrives with the duckTarget computed against an earlier
    // document, and that mix's duck settings may have changed since.
    compiled.duckTarget = false;
    // An unknown mix or channel is not reported here. Without the mix the exclusion test and the
    // duck defaults are skipped, and without the channel just the exclusion test is.
    if (const QJsonObject *found = mixes.find(mixId)) {
        const QJsonObject &mix = *found;
        if (const QJsonObject *channel = channels.find(channelId)) {
            const QString excluded = schema::excludedSource(*channel, mix);
            if (!excluded.isEmpty()) {
                error = QStringLiteral("Mix-minus：混音组 %1 排除了音源 %2，不能连接包含该音源的通道 %3；"
                                       "请先拆分通道或修改排除设置")
                            .arg(mix.value(QLatin1String("name")).toString(), excluded, channelId);
                return false;
            }
        }
        const QJsonObject duck = mix.value(QLatin1String("duck")).toObject();
        // The defaults depend on the two literal channel ids. For a send from channel-music, a mix
        // with music true makes it a target, whatever system says; a channel with another id is a
        // target only through the send's own flag.
        compiled.duckTarget = (channelId == u"channel-music" && duck.value(QLatin1String("music")).toBool())
            || (channelId == u"channel-system" && duck.value(QLatin1String("system")).toBool());
    }
    // The send's own value wins in both directions, so false removes a music channel from the
    // targets even if the mix's duck settings include it.
    if (send.contains(QLatin1String("duckTarget")))
        compiled.duckTarget = send.value(QLatin1String("duckTarget")).toBool();
    return true;
}

// Expects the channels and mixes to have been decoded already, because linkSend reads their fields
// without checking types again.
bool decodeSend(const QJsonValue &value, const ElementsById &channels, const ElementsById &mixes, QSet<QString> &ids,
                session::Config &config, QString &error)
{
    if (!value.isObject()) {
        error = QStringLiteral("发送必须为对象");
        return false;
    }
    const QJsonObject send = value.toObject();
    if (!requiredShape(send, {QStringLiteral("duckTarget")}, kSendKeys, error))
        return false;
    session::Send compiled;
    float linear = 1.0f;
    if (!schema::id(send.value(QLatin1String("id")), ids, error)
        || !text(send.value(QLatin1String("channelId")), 96, error, false)
        || !text(send.value(QLatin1String("mixId")), 96, error, false)
        || !boolean(send.value(QLatin1String("enabled")), error) || !boolean(send.value(QLatin1String("muted")), error)
        || !gain(send.value(QLatin1String("gainDb")), linear, error, 12.0)
        || !schema::decodeEffectChain(send.value(QLatin1String("effects")), ids, compiled.effects, error))
        return false;
    compiled.linearGain = std::min(1.0f, linear);
    if (send.contains(QLatin1String("duckTarget")) && !boolean(send.value(QLatin1String("duckTarget")), error))
        return false;
    compiled.nodeId = SessionModel::graphId(send.value(QLatin1String("id")).toString());
    compiled.channelId = SessionModel::graphId(send.value(QLatin1String("channelId")).toString());
    compiled.mixId = SessionModel::graphId(send.value(QLatin1String("mixId")).toString());
    // Two document switches fold into one: a send with enabled false and muted false compiles to
    // muted true, and it is audible only with enabled true and muted false.
    compiled.muted = send.value(QLatin1String("muted")).toBool() || !send.value(QLatin1String("enabled")).toBool();
    if (!linkSend(send, channels, mixes, compiled, error))
        return false;
    config.sends.push_back(std::move(compiled));
    return true;
}


// Ties one array position of the new document to the cached decoding of the same position, with
// previous null when the element must be decoded in full.
template <typename Compiled> struct Match
{
    // Points into the previous DecodedDocument, which must therefore stay unchanged until the last
    // match has been used.
    const DecodedElement<Compiled> *previous = nullptr; // the same element of the previous document
    qsizetype bound = 0;
};

// compactJsonBound of the array, each element matched against the one in its place in the previous document:
// a match keeps its bound, and an element taken unchanged from that document compares in constant time.
template <typename Compiled>
qsizetype matchElements(const QJsonArray &array, const std::vector<DecodedElement<Compiled>> *previous,
                        std::vector<Match<Compiled>> &matches)
{
    // Sized to the array up front, because decode later indexes the matches by element position.
    matches.assign(std::size_t(array.size()), {});
    // Two brackets plus one comma per element. Three elements need just two commas, so this
    // overestimates by one, which is harmless for an upper bound.
    qsizetype bytes = 2 + array.size();
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue value = array.at(i);
        Match<Compiled> &match = matches[std::size_t(i)];
        // Matching goes by position, not by id. Inserting an element at the front shifts the rest,
        // so they compare unequal to their new counterparts and are decoded in full: slower, but
        // with the same result.
        if (previous && std::size_t(i) < previous->size() && value.isObject()
            && value.toObject() == (*previous)[std::size_t(i)].object) {
            match.previous = &(*previous)[std::size_t(i)];
            match.bound = match.previous->bound;
        } else {
            match.bound = compactJsonBound(value);
        }
        bytes += match.bound;
    }
    return bytes;
}

// Replays the claims of a reused element. Skipping this would let a new element elsewhere take one
// of its ids unnoticed.
bool claimIds(const QStringList &claimed, QSet<QString> &ids, QString &error)
{
    for (const QString &id : claimed)
        if (!schema::claimId(id, ids, error))
            return false;
    return true;
}

// The ids a decoded channel, send or mix claimed: its own, then its effects' in chain order.
QStringList claimedIds(const QJsonObject &element)
{
    // Called for elements that have passed decoding, so the ids are known to be present and well
    // formed. Keeping the full order makes a duplicate surface at the same id as in a full decode.
    QStringList ids{element.value(QLatin1String("id")).toString()};
    for (const QJsonValue &effect : element.value(QLatin1String("effects")).toArray())
        ids.append(effect.toObject().value(QLatin1String("id")).toString());
    return ids;
}

template <typename Compiled>
void keep(std::vector<DecodedElement<Compiled>> *kept, const Match<Compiled> &match, const QJsonValue &element,
          const Compiled &compiled)
{
    // A null list means the caller asked for no cache, so the work of building an entry is
    // skipped.
    if (!kept)
        return;
    const QJsonObject object = element.toObject();
    if (match.previous) {
        // This document's own object: an equal one that is not the same would be walked again next time.
        kept->push_back(*match.previous);
        kept->back().object = object;
        return;
    }
    // Computed once for a newly decoded element and then copied along with the entry for as long
    // as it stays unchanged. The compiled form is held through a shared pointer, so later copies
    // of the entry share it.
    EffectFacts facts;
    addEffectFacts(object.value(QLatin1String("effects")).toArray(), facts);
    kept->push_back({object, match.bound, claimedIds(object), std::make_shared<const Compiled>(compiled), facts});
}

} // namespace

// A plain decode without a cache: everything is decoded in full and nothing is kept for a next
// time.
bool SessionModel::decode(const QJsonObject &document, session::Config &config, QString &error)
{
    return decode(document, config, error, nullptr, nullptr);
}

// previous supplies the cache of an earlier successful decode and kept receives the one for this
// document; either may be null. Both paths must accept and reject the same documents, so a new
// check that looks at other elements has to be added to the reuse branches below as well.
bool SessionModel::decode(const QJsonObject &document, session::Config &config, QString &error,
                          const DecodedDocument *previous, DecodedDocument *kept)
{
    if (!shape(document, kTopKeys, error, true))
        return false;
    const QJsonValue schemaValue = document.value(QLatin1String("schema"));
    // The version must be the number 5 exactly. The string "5" is refused, while 5 and 5.0 are the
    // same JSON number.
    if (!schemaValue.isDouble() || schemaValue.toDouble() != 5.0) {
        error = QStringLiteral("数值类型或范围无效");
        return false;
    }
    // compactJsonWithin, with the bounds of unchanged elements taken from the previous document.
    std::vector<Match<session::Channel>> channelMatches;
    std::vector<Match<session::Send>> sendMatches;
    std::vector<Match<session::Mix>> mixMatches;
    // Two braces, plus a colon and a comma for each member. With five members that is 12 bytes
    // before keys and values are added.
    qsizetype bound = 2 + 2 * document.size();
    for (auto it = document.constBegin(); it != document.constEnd(); ++it) {
        const QString key = it.key();
        const QJsonValue value = it.value();
        bound += compactJsonStringBound(key);
        if (!value.isArray())
            bound += compactJsonBound(value);
        else if (key == u"channels")
            bound += matchElements(value.toArray(), previous ? &previous->channels : nullptr, channelMatches);
        else if (key == u"sends")
            bound += matchElements(value.toArray(), previous ? &previous->sends : nullptr, sendMatches);
        else if (key == u"mixes")
            bound += matchElements(value.toArray(), previous ? &previous->mixes : nullptr, mixMatches);
        else
            bound += compactJsonBound(value);
    }
    // The document is serialized only when the cheap estimate exceeds the limit. An estimate over
    // the limit is no proof, so the real size then decides.
    if (bound > schema::kMaxDocumentBytes
        && QJsonDocument(document).toJson(QJsonDocument::Compact).size() > schema::kMaxDocumentBytes) {
        error = QStringLiteral("配置超过 1 MiB 上限");
        return false;
    }
    // toArray() would turn a value of another type into an empty array. This check also guarantees
    // that the match vectors were filled, which the indexing in the loops below depends on.
    for (const QString &key : {QStringLiteral("sources"), QStringLiteral("channels"), QStringLiteral("sends"),
                              QStringLiteral("mixes")}) {
        if (!document.value(key).isArray()) {
            error = QStringLiteral("集合必须为数组：") + key;
            return false;
        }
    }
    const QJsonArray sources = document.value(QLatin1String("sources")).toArray();
    const QJsonArray channels = document.value(QLatin1String("channels")).toArray();
    const QJsonArray sends = document.value(QLatin1String("sends")).toArray();
    const QJsonArray mixes = document.value(QLatin1String("mixes")).toArray();
    // Sources, channels and sends may be empty, but at least one mix is required.
    if (sources.size() > schema::kMaxSources || channels.size() > schema::kMaxChannels
        || sends.size() > schema::kMaxSends || mixes.isEmpty() || mixes.size() > schema::kMaxMixes) {
        error = QStringLiteral("音源、通道、发送或混音组数量超限");
        return false;
    }

    session::Config compiled;
    QSet<QString> ids;
    // Room for about as many ids as the previous document claimed, instead of growing the set step by step.
    if (previous) {
        // Sources have no cached entries, so the new document's own count stands in for them. The
        // sum is just a reservation, and a wrong guess costs time, not correctness.
        qsizetype claimed = sources.size();
        auto count = [&claimed](const auto &elements) {
            for (const auto &element : elements)
                claimed += element.ids.size();
        };
        count(previous->channels);
        count(previous->sends);
        count(previous->mixes);
        ids.reserve(claimed);
    }
    QSet<QString> identities;
    DecodedDocument decoded;
    const bool keeping = kept != nullptr;
    for (const QJsonValue &source : sources)
        if (!decodeSource(source, ids, identities, compiled, error))
            return false;
    // An unchanged element passed every check of its own before: only its ids and its references to other
    // elements are checked again, in the order a full decoding checks them.
    for (qsizetype i = 0; i < channels.size(); ++i) {
        const Match<session::Channel> &match = channelMatches[std::size_t(i)];
        if (match.previous) {
            // The ids are claimed before the compiled channel is copied, matching decodeChannel,
            // where a duplicate id also stops the element from being added.
            if (!claimIds(match.previous->ids, ids, error))
                return false;
            compiled.channels.push_back(*match.previous->compiled);
        } else if (!decodeChannel(channels.at(i), ids, compiled, error)) {
            return false;
        }
        keep(keeping ? &decoded.channels : nullptr, match, channels.at(i), compiled.channels.back());
    }
    for (qsizetype i = 0; i < mixes.size(); ++i) {
        const Match<session::Mix> &match = mixMatches[std::size_t(i)];
        if (match.previous) {
            // The exclusion list is checked against the current sources: removing a source from
            // the document must fail here even though the mix that excludes it is unchanged.
            if (!claimIds(match.previous->ids, ids, error)
                || !excludedSourcesListed(match.previous->object, sources, error))
                return false;
            compiled.mixes.push_back(*match.previous->compiled);
        } else if (!decodeMix(mixes.at(i), sources, ids, compiled, error)) {
            return false;
        }
        keep(keeping ? &decoded.mixes : nullptr, match, mixes.at(i), compiled.mixes.back());
    }
    // Built after both loops, so the indexed elements have passed their checks and their ids are
    // unique.
    const ElementsById channelsById(channels);
    const ElementsById mixesById(mixes);
    for (qsizetype i = 0; i < sends.size(); ++i) {
        const Match<session::Send> &match = sendMatches[std::size_t(i)];
        if (match.previous) {
            if (!claimIds(match.previous->ids, ids, error))
                return false;
            // A copy is required because the cached send is shared and const, while linkSend
            // rewrites duckTarget. The cached value may be out of date, which is harmless as it is
            // recomputed on each reuse.
            session::Send send = *match.previous->compiled;
            if (!linkSend(match.previous->object, channelsById, mixesById, send, error))
                return false;
            compiled.sends.push_back(std::move(send));
        } else if (!decodeSend(sends.at(i), channelsById, mixesById, ids, compiled, error)) {
            return false;
        }
        keep(keeping ? &decoded.sends : nullptr, match, sends.at(i), compiled.sends.back());
    }

    // The first source flagged as a microphone wins, in document order. With none flagged the id
    // stays 0.
    for (const QJsonValue &value : sources) {
        const QJsonObject source = value.toObject();
        if (source.value(QLatin1String("microphone")).toBool()) {
            compiled.microphoneSourceId = graphId(source.value(QLatin1String("id")).toString());
            break;
        }
    }
    // The monitor mix is recognized by this literal id; without such a mix monitorMixId stays 0.
    if (indexOf(mixes, QStringLiteral("mix-monitor")) >= 0)
        compiled.monitorMixId = graphId(QStringLiteral("mix-monitor"));

    session::Error code = session::Error::Ok;
    if (!session::validate(compiled, 48000, 1024, &code)) {
        // A trigger that is also a target gets its own wording here, while the other codes use the
        // text from errorMessage.
        error = QStringLiteral("会话图无效：")
            + (code == session::Error::DuckTriggerIsTarget ? QStringLiteral("闪避触发源不能同时作为同一混音组的闪避目标")
                                                           : QString::fromUtf8(session::errorMessage(code)));
        return false;
    }
    // Cleared after validate, which has thus seen the document's own flag. The cached mixes were
    // copied earlier and keep that flag, so a later decode that reuses them validates the same
    // way.
    for (session::Mix &mix : compiled.mixes)
        mix.duckSettings.enabled = false;
    config = std::move(compiled);
    // The matches point into previous and are not read after this point, so previous and kept may
    // be the same object.
    if (kept)
        *kept = std::move(decoded);
    return true;
}

} // namespace parv::engine

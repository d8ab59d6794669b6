/*
 * Holds the workspace document and what has been compiled from it. load() takes a new document
 * through migration, decoding, repair and mix protection, and replaces the members only once all
 * of that has succeeded. The compiled configuration, the decoded elements and the effect facts are
 * caches, each stored beside the document it was made from and used only while that one equals
 * document_. toGraphConfig() and effectFacts() refill theirs on demand although they are const, so
 * even readers must not share a model between threads without a lock.
 */
#include "session/SessionModel.h"

#include "session/DecodedElements.h"
#include "session/DocumentEffectFacts.h"
#include "session/DocumentItems.h"
#include "session/SessionConfig.h"

#include <QJsonArray>

#include <cmath>

namespace parv::engine {

namespace {

// defaults() arrives at the same id by joining "source-" and "system", so the two must change
// together; otherwise the repair below would not recognise the source of a fresh workspace.
const QString kSystemSource = QStringLiteral("source-system");
const QString kSystemName = QStringLiteral("系统音源");

// 20*log10 of the single-precision level, computed in double precision.
double levelDb(float level)
{
    // Widening comes first, so the float's rounding carries into the result: 0.5f gives about
    // -6.02 and 0.7f about -3.10. Zero would give minus infinity; the levels passed in this file
    // lie between 0.5 and 0.8.
    return 20.0 * std::log10(double(level));
}

// Matches whole names only, so any other name that a user gave a channel or source survives the
// repair.
bool isLegacySystemName(const QString &name)
{
    return name == u"应用声音" || name == u"系统" || name == u"系统声音";
}

// The built-in id or one of the two icons is enough, so a channel with a generated id counts as
// well once it carries the icon.
bool isSystemChannel(const QJsonObject &channel)
{
    const QString icon = channel.value(QLatin1String("icon")).toString();
    return channel.value(QLatin1String("id")).toString() == u"channel-system" || icon == u"custom:system"
        || icon == u"system";
}

bool listsSource(const QJsonObject &channel, const QString &sourceId)
{
    return channel.value(QLatin1String("sourceIds")).toArray().contains(QJsonValue(sourceId));
}

// Repairs of documents written by older versions: the system-audio source and channel.
// True when it changed the document.
bool repairSystemSource(QJsonObject &document)
{
    // Four passes over local copies: convert the source, bind it to a channel, rename channels,
    // rename sources. The conversion has to precede the binding, which accepts an existing source
    // only if its kind is "system", possibly set just before.
    bool changed = false;
    QJsonArray sources = document.value(QLatin1String("sources")).toArray();
    QJsonArray channels = document.value(QLatin1String("channels")).toArray();

    for (qsizetype i = 0; i < sources.size(); ++i) {
        QJsonObject source = sources.at(i).toObject();
        const QString kind = source.value(QLatin1String("kind")).toString();
        const QString identity = source.value(QLatin1String("identity")).toString();
        // The id alone isn't enough for a conversion. A source with another identity, another kind
        // or the microphone flag is left as it is.
        if (source.value(QLatin1String("id")).toString() == kSystemSource
            && (kind == u"application" || kind == u"virtual")
            && (identity.isEmpty() || identity == u"builtin:system")
            && !source.value(QLatin1String("microphone")).toBool()) {
            source.insert(QStringLiteral("name"), kSystemName);
            source.insert(QStringLiteral("kind"), QStringLiteral("system"));
            source.insert(QStringLiteral("identity"), QString());
            source.insert(QStringLiteral("microphone"), false);
            sources.replace(i, source);
            changed = true;
        }
    }

    // One channel listing the source is enough to skip the binding pass, whichever channel it is.
    bool bound = false;
    for (const QJsonValue &channel : std::as_const(channels))
        bound = bound || listsSource(channel.toObject(), kSystemSource);
    if (!bound) {
        qsizetype target = -1;
        for (qsizetype i = 0; i < channels.size() && target < 0; ++i) {
            const QJsonObject channel = channels.at(i).toObject();
            // Looks for the first system channel with an empty list. An explicit binding rules a
            // channel out: edits set that flag when they change a source list, so a list emptied
            // on purpose stays empty at the next load.
            if (isSystemChannel(channel) && channel.value(QLatin1String("sourceIds")).toArray().isEmpty()
                && channel.value(QLatin1String("sourceBindingExplicit")) != QJsonValue(true))
                target = i;
        }
        if (target >= 0) {
            bool usable = false;
            qsizetype at = -1;
            for (qsizetype i = 0; i < sources.size() && at < 0; ++i)
                if (sources.at(i).toObject().value(QLatin1String("id")).toString() == kSystemSource)
                    at = i;
            // A missing source is created ready to bind. An existing one must already be a
            // "system" source and no microphone; otherwise the channel stays unbound.
            if (at < 0) {
                QJsonObject source = makeSource(kSystemSource, kSystemName);
                source.insert(QStringLiteral("kind"), QStringLiteral("system"));
                sources.append(source);
                changed = true;
                usable = true;
            } else {
                const QJsonObject source = sources.at(at).toObject();
                usable = source.value(QLatin1String("kind")).toString() == u"system"
                    && !source.value(QLatin1String("microphone")).toBool();
            }
            if (usable) {
                QJsonObject channel = channels.at(target).toObject();
                channel.insert(QStringLiteral("sourceIds"), QJsonArray{kSystemSource});
                if (isLegacySystemName(channel.value(QLatin1String("name")).toString()))
                    channel.insert(QStringLiteral("name"), kSystemName);
                channels.replace(target, channel);
                changed = true;
            }
        }
    }

    for (qsizetype i = 0; i < channels.size(); ++i) {
        QJsonObject channel = channels.at(i).toObject();
        // Separate from the binding so that channels which already listed the source, or could not
        // be bound, get the current name too.
        if ((listsSource(channel, kSystemSource) || isSystemChannel(channel))
            && isLegacySystemName(channel.value(QLatin1String("name")).toString())) {
            channel.insert(QStringLiteral("name"), kSystemName);
            channels.replace(i, channel);
            changed = true;
        }
    }
    for (qsizetype i = 0; i < sources.size(); ++i) {
        QJsonObject source = sources.at(i).toObject();
        if (source.value(QLatin1String("id")).toString() == kSystemSource
            && isLegacySystemName(source.value(QLatin1String("name")).toString())) {
            source.insert(QStringLiteral("name"), kSystemName);
            sources.replace(i, source);
            changed = true;
        }
    }
    // An untouched document isn't written to, so it goes on sharing its data with the one it was
    // copied from.
    if (changed) {
        document.insert(QStringLiteral("sources"), sources);
        document.insert(QStringLiteral("channels"), channels);
    }
    return changed;
}

} // namespace

// The defaults are not decoded here. Until the first load(), toGraphConfig() compiles them on
// demand and effectFacts() walks the document, since decoded_ is still null.
SessionModel::SessionModel()
    : document_(defaults())
{
}

// Builds one source and one channel for each word, three mixes, and a send from each channel into
// the monitor and live mixes, eight in all. "mix-capture" gets no sends and keeps the gain that
// makeMix() gave it.
QJsonObject SessionModel::defaults()
{
    // One row describes a built-in input: word forms the ids and the channel icon, kind and
    // microphone go to the source, and level is the linear gain of its sends.
    struct Word {
        const char16_t *word;
        const char16_t *name;
        const char16_t *kind;
        bool microphone;
        float level;
    };
    static constexpr Word words[] = {
        {u"mic", u"麦克风", u"device", true, 1.0f},
        {u"music", u"音乐", u"application", false, 0.5f},
        {u"system", u"系统音源", u"system", false, 0.7f},
        {u"effects", u"音效", u"effects", false, 0.7f},
    };

    QJsonArray sources;
    QJsonArray channels;
    for (const Word &w : words) {
        const QString word = QString::fromUtf16(w.word);
        const QString name = QString::fromUtf16(w.name);
        QJsonObject source = makeSource(QStringLiteral("source-") + word, name);
        source.insert(QStringLiteral("kind"), QString::fromUtf16(w.kind));
        source.insert(QStringLiteral("microphone"), w.microphone);
        if (word == u"effects")
            source.insert(QStringLiteral("identity"), QStringLiteral("builtin:effects"));
        sources.append(source);
        QJsonObject channel = makeChannel(QStringLiteral("channel-") + word, name);
        channel.insert(QStringLiteral("sourceIds"), QJsonArray{source.value(QLatin1String("id"))});
        channel.insert(QStringLiteral("icon"), word);
        channels.append(channel);
    }

    QJsonArray mixes{makeMix(QStringLiteral("mix-monitor"), QStringLiteral("耳机")),
                     makeMix(QStringLiteral("mix-capture"), QStringLiteral("采集卡")),
                     makeMix(QStringLiteral("mix-live"), QStringLiteral("直播"))};
    QJsonArray sends;
    const double mixGain = levelDb(0.8f);
    for (const QString &mixWord : {QStringLiteral("monitor"), QStringLiteral("live")}) {
        for (const Word &w : words) {
            const QString word = QString::fromUtf16(w.word);
            QJsonObject send = makeSend(QStringLiteral("send-%1-%2").arg(word, mixWord));
            send.insert(QStringLiteral("channelId"), QStringLiteral("channel-") + word);
            send.insert(QStringLiteral("mixId"), QStringLiteral("mix-") + mixWord);
            // A level of exactly 1 is stored as a plain 0; the others go through the logarithm, so
            // music at 0.5 is sent at about -6.02 dB.
            send.insert(QStringLiteral("gainDb"), w.level == 1.0f ? QJsonValue(0) : QJsonValue(levelDb(w.level)));
            // Each microphone send has a voice effect with its own id, "voice-monitor" or
            // "voice-live", so the two mixes can be adjusted separately.
            if (word == u"mic")
                send.insert(QStringLiteral("effects"),
                            QJsonArray{makeEffect(QStringLiteral("voice-") + mixWord, QStringLiteral("voice"))});
            sends.append(send);
        }
        // These are positions in the mixes array above, monitor first and live third. Reordering
        // that array without changing this line would give the gain to the wrong mix.
        const qsizetype at = mixWord == u"monitor" ? 0 : 2;
        QJsonObject mix = mixes.at(at).toObject();
        mix.insert(QStringLiteral("gainDb"), mixGain);
        mixes.replace(at, mix);
    }

    return QJsonObject{{QStringLiteral("schema"), 5},
                       {QStringLiteral("sources"), sources},
                       {QStringLiteral("channels"), channels},
                       {QStringLiteral("sends"), sends},
                       {QStringLiteral("mixes"), mixes}};
}

// Both branches feed the same bytes, so an id gets the same hash whichever is taken. An empty id
// returns the starting value unchanged, and "a" gives 0xaf63dc4c8601ec8c.
std::uint64_t SessionModel::graphId(const QString &id)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // The byte has to be unsigned: where char is signed, 0xC3 widened directly to 64 bits would
    // set all the upper bits and alter the hash. The XOR comes before the multiplication, which
    // wraps modulo 2^64 by design.
    auto add = [&hash](std::uint8_t byte) {
        hash ^= std::uint64_t(byte);
        hash *= 0x100000001b3ULL;
    };
    // An ASCII id is its own UTF-8: hashed without a copy, so offline renders can name sources allocation-free.
    bool ascii = true;
    for (const QChar c : id)
        ascii = ascii && c.unicode() < 0x80;
    if (ascii) {
        for (const QChar c : id)
            add(std::uint8_t(c.unicode()));
        return hash;
    }
    for (const char c : id.toUtf8())
        add(std::uint8_t(c));
    return hash;
}

// Fetches the shared compilation and copies it out only on success, so a failure leaves the
// caller's configuration alone.
bool SessionModel::toGraphConfig(session::Config &config, QString &error) const
{
    std::shared_ptr<const session::Config> shared;
    if (!toGraphConfig(shared, error))
        return false;
    config = *shared;
    return true;
}

bool SessionModel::toGraphConfig(std::shared_ptr<const session::Config> &config, QString &error) const
{
    error.clear();
    // The same shared document compares in constant time.
    if (!compiled_ || compiledFrom_ != document_) {
        // Compiles into a new object because earlier callers may still hold the one in compiled_.
        // If decoding fails, the old pair of configuration and document stays, still consistent
        // with each other.
        auto compiled = std::make_shared<session::Config>();
        if (!decode(document_, *compiled, error))
            return false;
        compiled_ = std::move(compiled);
        compiledFrom_ = document_;
    }
    config = compiled_;
    return true;
}

// Works on locals up to the assignments at the end, so each failing return leaves the document and
// its caches as they were.
bool SessionModel::load(const QJsonObject &document, QString &error)
{
    error.clear();
    QJsonObject copy = document;
    // Schema 4 alone is migrated; any other value goes unchanged to the decoding, which has to
    // accept or refuse it.
    if (document.value(QLatin1String("schema")) == QJsonValue(4) && !migrateV4(document, copy, error))
        return false;
    session::Config scratch;
    auto decoded = std::make_shared<DecodedDocument>();
    // Decoding comes before the repair, so a document has to be valid without it. decoded_ still
    // describes the current document and lets unchanged elements be reused; it is null on the
    // first load.
    if (!decode(copy, scratch, error, decoded_.get(), decoded.get()))
        return false;
    // The repaired copy is decoded again only when a repair changed it.
    if (repairSystemSource(copy)) {
        // The first round's result serves as the previous decoding here, because it is closer to
        // the repaired copy than what the model holds.
        auto repaired = std::make_shared<DecodedDocument>();
        if (!decode(copy, scratch, error, decoded.get(), repaired.get()))
            return false;
        decoded = std::move(repaired);
    }
    // A mix already protected stays the very same object, so the next edit finds it unchanged at once.
    QJsonArray mixes = copy.value(QLatin1String("mixes")).toArray();
    bool protectedAll = true;
    for (qsizetype i = 0; i < mixes.size(); ++i) {
        QJsonObject mix = mixes.at(i).toObject();
        QJsonObject protection = mix.value(QLatin1String("protection")).toObject();
        // Anything but a literal true is replaced, a missing field included.
        if (protection.value(QLatin1String("enabled")) == QJsonValue(true))
            continue;
        protection.insert(QStringLiteral("enabled"), true);
        mix.insert(QStringLiteral("protection"), protection);
        mixes.replace(i, mix);
        protectedAll = false;
    }
    if (!protectedAll)
        copy.insert(QStringLiteral("mixes"), mixes);
    // No step from here on reports failure. Each cache is stored together with the document it
    // belongs to, copied from document_ so that both share their data and later comparisons are
    // quick.
    document_ = copy;
    // Enabling protection leaves the compilation as it was (protection always runs), so the checks and
    // the commit after a load reuse this one instead of decoding the document again.
    compiled_ = std::make_shared<const session::Config>(std::move(scratch));
    compiledFrom_ = document_;
    decoded_ = std::move(decoded);
    decodedFrom_ = document_;
    // Facts are dropped, not rebuilt, and the next effectFacts() call gathers them. A null pointer
    // is enough to void the cache, so factsFrom_ may keep its old value.
    facts_.reset();
    return true;
}

std::shared_ptr<const EffectFacts> SessionModel::effectFacts() const
{
    // Copies of the same document compare in constant time.
    if (facts_ && factsFrom_ == document_)
        return facts_;
    // A new object each time, so callers holding the previous facts keep them unchanged.
    auto facts = std::make_shared<EffectFacts>();
    // The decoded elements count only for the very document they describe; otherwise the effects
    // are read from the JSON.
    if (decoded_ && decodedFrom_ == document_) {
        // One heavy element makes the whole document heavy, while natives and plugins are appended
        // in chain order: channels first, then sends, then mixes.
        auto gather = [&facts](const auto &elements) {
            for (const auto &element : elements) {
                facts->heavy = facts->heavy || element.facts.heavy;
                for (const QJsonValue &effect : element.facts.natives)
                    facts->natives.append(effect);
                for (const QJsonValue &effect : element.facts.plugins)
                    facts->plugins.append(effect);
            }
        };
        gather(decoded_->channels);
        gather(decoded_->sends);
        gather(decoded_->mixes);
    } else {
        *facts = documentEffectFacts(document_);
    }
    facts_ = std::move(facts);
    factsFrom_ = document_;
    return facts_;
}

// Works in two passes: collect the channels that list the source, then look for a send from one of
// them into one of the wanted mixes. An empty id or an empty list of mixes gives false at once.
bool SessionModel::sourceRoutedTo(const QString &sourceId, const QStringList &mixIds) const
{
    if (sourceId.isEmpty() || mixIds.isEmpty())
        return false;
    QStringList channels;
    for (const QJsonValue &value : document_.value(QLatin1String("channels")).toArray()) {
        const QJsonObject channel = value.toObject();
        if (listsSource(channel, sourceId))
            channels.append(channel.value(QLatin1String("id")).toString());
    }
    for (const QJsonValue &value : document_.value(QLatin1String("sends")).toArray()) {
        const QJsonObject send = value.toObject();
        // Only a literal false switches a send off here, so one without the field counts as
        // enabled. The first match ends the search.
        if (channels.contains(send.value(QLatin1String("channelId")).toString())
            && mixIds.contains(send.value(QLatin1String("mixId")).toString())
            && send.value(QLatin1String("enabled")) != QJsonValue(false))
            return true;
    }
    return false;
}

} // namespace parv::engine

/*
 * Applies one editing verb to the effect chain of a channel or other owner inside the JSON
 * document. editEffect checks the payload, finds the owner and the effect, and dispatches. add,
 * update, move and remove change a local copy of the chain, which then passes through
 * applyMatcherRule and is written back by Owner::store; copy and duplicate store their target
 * chain themselves. Qt's JSON values are copies, so nothing reaches the document before store, and
 * a refused edit leaves it as it was.
 */
#include "session/EffectEdits.h"

#include "session/DocumentItems.h"
#include "session/EffectKinds.h"
#include "session/EqOwnership.h"
#include "session/PayloadChecks.h"
#include "session/WorkspaceDefaults.h"

#include <QHash>
#include <QJsonArray>

namespace parv::engine {


using payload::collection;
using payload::indexOf;
using payload::number;
using payload::shape;

namespace {

struct VerbKeys {
    QStringList keys;
    // False for add and copy, whose index may be left out; the code that handles them tests for
    // the key itself.
    bool exact;
};

// Built on the first call and kept. Returning a reference matters: editEffect compares find() with
// end(), and both must belong to the same table.
const QHash<QString, VerbKeys> &verbKeys()
{
    static const QString owner = QStringLiteral("ownerType");
    static const QString ownerId = QStringLiteral("ownerId");
    static const QHash<QString, VerbKeys> table{
        {QStringLiteral("add"), {{owner, ownerId, QStringLiteral("item"), QStringLiteral("index")}, false}},
        {QStringLiteral("update"), {{owner, ownerId, QStringLiteral("id"), QStringLiteral("patch")}, true}},
        {QStringLiteral("remove"), {{owner, ownerId, QStringLiteral("id")}, true}},
        {QStringLiteral("move"), {{owner, ownerId, QStringLiteral("id"), QStringLiteral("index")}, true}},
        {QStringLiteral("copy"),
         {{owner, ownerId, QStringLiteral("id"), QStringLiteral("targetType"), QStringLiteral("targetId"),
           QStringLiteral("index")},
          false}},
        {QStringLiteral("duplicate"), {{owner, ownerId, QStringLiteral("id"), QStringLiteral("newId")}, true}},
    };
    return table;
}

// merge, except that a "parameters" object in the patch is merged into the effect's parameters key by key.
void mergeEffect(QJsonObject &effect, QJsonObject patch)
{
    // The merged object replaces the one in the patch, so the final merge does not lose parameters
    // the patch leaves out: a = 1, b = 2 patched with b = 3 gives a = 1, b = 3. A parameters value
    // that is not an object goes to merge as it stands.
    if (patch.value(QLatin1String("parameters")).isObject()) {
        QJsonObject parameters = effect.value(QLatin1String("parameters")).toObject();
        merge(parameters, patch.value(QLatin1String("parameters")).toObject());
        patch.insert(QStringLiteral("parameters"), parameters);
    }
    merge(effect, patch);
}

// Where a chain's owner lives in the document.
struct Owner {
    QString arrayName;
    QJsonArray array;
    qsizetype at = -1;
    QJsonObject object;

    QJsonArray chain() const { return object.value(QLatin1String("effects")).toArray(); }
    void store(QJsonObject &document, const QJsonArray &effects)
    {
        // Written from the inside out, object into array and array into document, because each
        // level is a copy. at must be a found index, not the initial -1.
        object.insert(QStringLiteral("effects"), effects);
        array.replace(at, object);
        document.insert(arrayName, array);
    }
};

// True only for a channel with exactly one source that is found in the document, has kind device
// and a microphone value of boolean true. Two sources give false even if both are microphones.
bool onMicrophoneChannel(const QJsonObject &document, const QString &ownerType, const QJsonObject &owner)
{
    if (ownerType != u"channel")
        return false;
    const QJsonArray sourceIds = owner.value(QLatin1String("sourceIds")).toArray();
    if (sourceIds.size() != 1)
        return false;
    const QJsonArray sources = document.value(QLatin1String("sources")).toArray();
    const qsizetype at = indexOf(sources, sourceIds.at(0).toString());
    if (at < 0)
        return false;
    const QJsonObject source = sources.at(at).toObject();
    return source.value(QLatin1String("kind")).toString() == u"device"
        && source.value(QLatin1String("microphone")) == QJsonValue(true);
}

// A reference matcher pauses the smart-tuning equalizers of its chain; without one they resume.
QJsonArray applyMatcherRule(QJsonArray chain)
{
    // The whole chain is searched before any equalizer is changed, because the matcher may stand
    // behind the equalizers it pauses. A disabled matcher does not count.
    bool activeMatcher = false;
    for (const QJsonValue &value : std::as_const(chain)) {
        const QJsonObject effect = value.toObject();
        activeMatcher = activeMatcher
            || (effect.value(QLatin1String("type")).toString() == u"oss.matcher"
                && effect.value(QLatin1String("enabled")) == QJsonValue(true));
    }
    for (qsizetype i = 0; i < chain.size(); ++i) {
        QJsonObject effect = chain.at(i).toObject();
        if (effect.value(QLatin1String("type")).toString() != u"oss.equalizer" || !mayTuneEq(effect))
            continue;
        const bool paused = effect.value(QLatin1String("eqOwnership")).toObject().value(QLatin1String("pausedByMatcher"))
            == QJsonValue(true);
        // With no active matcher and no pause to lift, the equalizer keeps its enabled state, so
        // one switched off for another reason is not turned on here.
        if (!activeMatcher && !paused)
            continue;
        effect.insert(QStringLiteral("enabled"), !activeMatcher);
        chain.replace(i, ownTuningEq(effect, QStringLiteral("smartTuning"), activeMatcher));
    }
    return chain;
}

bool addEffect(const QJsonObject &document, const QString &ownerType, const Owner &owner, const QJsonObject &payload,
               QJsonArray &chain, QString &error)
{
    if (!payload.value(QLatin1String("item")).isObject()) {
        error = QStringLiteral("添加效果需要 item");
        return false;
    }
    QJsonObject item = payload.value(QLatin1String("item")).toObject();
    // Refused up front because mergeEffect would carry the key into the stored effect, where
    // applyMatcherRule reads it.
    if (item.contains(QLatin1String("eqOwnership"))) {
        error = QStringLiteral("手动添加效果不能授予自动调音所有权");
        return false;
    }
    const QJsonValue typeValue = item.value(QLatin1String("type"));
    const QString type = typeValue.isString() ? typeValue.toString() : QStringLiteral("gain");
    if (type == u"pitch") {
        error = QStringLiteral("修音功能已移除");
        return false;
    }
    session::EffectType kind;
    // A type may be created if it is gain or voice, if moduleType knows it, or if its native
    // description is marked available. kind only receives moduleType's output and is not read
    // afterwards.
    if (type != u"gain" && type != u"voice" && !moduleType(type, kind)
        && nativeDescription(type).value(QLatin1String("available")) != QJsonValue(true)) {
        error = QStringLiteral("尚未注册的效果不能新建");
        return false;
    }
    QJsonObject effect = makeEffect(newId(QStringLiteral("effect")), type);
    // Away from a microphone channel the eight-band equalizer starts flat, every band on with type
    // 0 and 0 dB. This comes before the item is merged, so values the caller gives still win.
    if (type == u"free.equalizer8" && !onMicrophoneChannel(document, ownerType, owner.object)) {
        QJsonObject parameters = effect.value(QLatin1String("parameters")).toObject();
        QJsonArray zeros;
        QJsonArray enabled;
        for (int band = 0; band < 8; ++band) {
            zeros.append(0);
            enabled.append(true);
        }
        parameters.insert(QStringLiteral("eqType"), zeros);
        parameters.insert(QStringLiteral("eqDb"), zeros);
        parameters.insert(QStringLiteral("eqBandEnabled"), enabled);
        effect.insert(QStringLiteral("parameters"), parameters);
    }
    mergeEffect(effect, item);

    qsizetype position = chain.size();
    if (payload.contains(QLatin1String("index"))) {
        // The chain's size itself is allowed and means append: a chain of 3 takes 0 to 3.
        if (!number(payload.value(QLatin1String("index")), 0, double(chain.size()), error, true))
            return false;
        position = payload.value(QLatin1String("index")).toInteger();
    } else {
        // Without an index the effect goes before the first one with a higher stage, or to the end
        // if there is none. Adding stage 2 to a chain with stages 1, 2, 2, 4 gives position 3,
        // behind its equals.
        const int stage = defaultEffectStage(type);
        for (qsizetype i = 0; i < chain.size(); ++i) {
            if (defaultEffectStage(chain.at(i).toObject().value(QLatin1String("type")).toString()) > stage) {
                position = i;
                break;
            }
        }
    }
    chain.insert(position, effect);
    return true;
}

bool updateEffect(qsizetype at, const QJsonObject &payload, QJsonArray &chain, QString &error)
{
    if (at < 0 || !payload.value(QLatin1String("patch")).isObject()) {
        error = QStringLiteral("效果实例或 patch 无效");
        return false;
    }
    QJsonObject patch = payload.value(QLatin1String("patch")).toObject();
    if (patch.contains(QLatin1String("id")) || patch.contains(QLatin1String("type"))
        || patch.contains(QLatin1String("eqOwnership"))) {
        error = QStringLiteral("不能修改效果标识、类型或来源所有权");
        return false;
    }
    QJsonObject effect = chain.at(at).toObject();
    // Any edit by hand ends smart tuning's ownership of the effect.
    if (!patch.isEmpty())
        effect.remove(QStringLiteral("eqOwnership"));
    mergeEffect(effect, patch);
    chain.replace(at, effect);
    return true;
}

// Serves both verbs: duplicate stays in the same chain and takes the caller's newId, while copy
// may go to another owner and gets a fresh id.
bool copyEffect(QJsonObject &document, const QString &verb, const QString &ownerType, const Owner &owner,
                qsizetype at, const QJsonObject &payload, QString &error)
{
    if (at < 0) {
        error = QStringLiteral("效果实例不存在");
        return false;
    }
    const bool isCopy = verb == u"copy";
    const QString targetType = isCopy ? payload.value(QLatin1String("targetType")).toString() : ownerType;
    const QString targetArrayName = collection(targetType);
    if (targetArrayName.isEmpty() || targetType == u"source") {
        error = QStringLiteral("复制目标无效");
        return false;
    }
    Owner target = owner;
    if (isCopy) {
        target.arrayName = targetArrayName;
        target.array = document.value(targetArrayName).toArray();
        target.at = indexOf(target.array, payload.value(QLatin1String("targetId")).toString());
        if (target.at < 0) {
            error = QStringLiteral("复制目标不存在");
            return false;
        }
        target.object = target.array.at(target.at).toObject();
    }
    QJsonArray targetChain = target.chain();
    // A copy without index goes to the end. A duplicate goes right behind its original: at 2 in a
    // chain of 5 gives 3, and at 4 gives 5, which the range check still allows.
    const QJsonValue position = isCopy ? (payload.contains(QLatin1String("index")) ? payload.value(QLatin1String("index"))
                                                                                   : QJsonValue(targetChain.size()))
                                       : QJsonValue(at + 1);
    if (!number(position, 0, double(targetChain.size()), error, true))
        return false;
    QJsonObject effect = owner.chain().at(at).toObject();
    // The new effect starts without the ownership record of the original.
    effect.remove(QStringLiteral("eqOwnership"));
    effect.insert(QStringLiteral("id"), isCopy ? QJsonValue(newId(QStringLiteral("effect"))) : payload.value(QLatin1String("newId")));
    targetChain.insert(position.toInteger(), effect);
    target.store(document, targetChain);
    return true;
}

} // namespace

bool editEffect(QJsonObject &document, const QString &verb, const QJsonObject &payload, QString &error)
{
    static const QStringList allKeys{QStringLiteral("ownerType"), QStringLiteral("ownerId"), QStringLiteral("id"),
                                     QStringLiteral("newId"),     QStringLiteral("item"),    QStringLiteral("patch"),
                                     QStringLiteral("index"),     QStringLiteral("targetType"),
                                     QStringLiteral("targetId")};
    // This first check runs before the verb is known and covers the keys of all verbs; the second
    // one below narrows them to the verb's own.
    if (!shape(payload, allKeys, error, false))
        return false;
    if (!payload.value(QLatin1String("ownerType")).isString() || !payload.value(QLatin1String("ownerId")).isString()) {
        error = QStringLiteral("效果操作缺少所属对象");
        return false;
    }
    const auto keys = verbKeys().find(verb);
    if (keys == verbKeys().end()) {
        error = QStringLiteral("未知效果操作");
        return false;
    }
    if (!shape(payload, keys->keys, error, keys->exact))
        return false;
    const QString ownerType = payload.value(QLatin1String("ownerType")).toString();
    Owner owner;
    owner.arrayName = collection(ownerType);
    if (owner.arrayName.isEmpty() || ownerType == u"source") {
        error = QStringLiteral("效果所属对象无效");
        return false;
    }
    owner.array = document.value(owner.arrayName).toArray();
    owner.at = indexOf(owner.array, payload.value(QLatin1String("ownerId")).toString());
    if (owner.at < 0) {
        error = QStringLiteral("效果所属对象不存在");
        return false;
    }
    owner.object = owner.array.at(owner.at).toObject();
    QJsonArray chain = owner.chain();
    // add has no id in its payload and ignores this index. The other verbs treat a negative one as
    // an unknown effect.
    const qsizetype at = indexOf(chain, payload.value(QLatin1String("id")).toString());

    if (verb == u"copy" || verb == u"duplicate")
        return copyEffect(document, verb, ownerType, owner, at, payload, error);

    if (verb == u"add") {
        if (!addEffect(document, ownerType, owner, payload, chain, error))
            return false;
    } else if (verb == u"update") {
        if (!updateEffect(at, payload, chain, error))
            return false;
    } else {
        if (at < 0) {
            error = QStringLiteral("效果实例不存在");
            return false;
        }
        if (verb == u"move") {
            if (!moveItem(chain, at, payload.value(QLatin1String("index")), error))
                return false;
        } else {
            chain.removeAt(at);
        }
    }
    // Runs after each of these four verbs, so removing or disabling the last active matcher lets
    // the equalizers it paused resume within the same edit.
    owner.store(document, applyMatcherRule(chain));
    return true;
}

} // namespace parv::engine

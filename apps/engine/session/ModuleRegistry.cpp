/*
 * Admits package manifests into a catalog of effect types, each manifest wholly or not at all.
 * addManifest checks the envelope, the capacity and the declared resources, then passes each
 * effect to validEffect, which checks its formats, resource references and parameter records.
 * Accepted effects are stamped with fields the host decides, such as availability, and gathered in
 * working copies that replace the members only after the last check. catalog lists them in order
 * of registration. A failure returns false with a message in error, which is cleared at the start
 * of each call.
 */
#include "session/ModuleRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

#include <algorithm>

#include <cmath>

namespace parv::modules {
namespace {

// Measured on the compact JSON form. The limits on effects, resources, resource ids and parameters
// count entries within one manifest or effect, while MaxPackages counts the packages already held.
constexpr qsizetype MaxManifestBytes = 1048576;
constexpr qsizetype MaxEffects = 64;
constexpr qsizetype MaxPackages = 32;
constexpr qsizetype MaxResources = 64;
constexpr qsizetype MaxResourceIds = 64;
constexpr qsizetype MaxParameters = 256;
// Upper limit for latencySamples and tailSamples, and also for stateVersion, which shares their
// check.
constexpr double MaxSamples = 1920000.0;
constexpr double MaxItems = 1024.0;
// Depth 0 is the default value itself, so a number may sit inside at most 16 nested arrays. The
// limit also bounds the recursion in bounds().
constexpr int MaxArrayDepth = 17;

bool identifier(const QJsonValue &value)
{
    // Anchored as a whole: a "$" pattern would also accept a trailing newline.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]{0,95}")));
    // Allows 1 to 96 characters: one letter or digit, then up to 95 more that may include dot,
    // underscore and hyphen. The type is tested first because toString() turns a non-string into
    // an empty string.
    return value.isString() && pattern.match(value.toString()).hasMatch();
}

bool text(const QJsonValue &value, qsizetype maxLength)
{
    if (!value.isString())
        return false;
    const QString s = value.toString();
    // Length counts UTF-16 units and includes surrounding spaces, which are allowed as long as
    // something else remains after trimming.
    return s.size() <= maxLength && !s.trimmed().isEmpty() && !s.contains(QChar(u'\0'));
}

// Judges the spelling of a path only; whether the file exists is not looked at.
bool relativeEntry(const QJsonValue &value)
{
    if (!value.isString())
        return false;
    const QString s = value.toString();
    if (s.size() > 256 || s.contains(QChar(u'\0')))
        return false;
    // An empty entry is accepted. It must be let through here, since splitting it below would give
    // one empty part and reject it.
    if (s.isEmpty())
        return true;
    // These characters would allow absolute paths, Windows separators, drive letters or URL
    // schemes.
    if (s.startsWith(u'/') || s.contains(u'\\') || s.contains(u':'))
        return false;
    // Empty parts are kept so that "ui//main" and "ui/" are refused; skipping them would let both
    // pass. "ui/../main" fails on its middle part.
    const QStringList parts = s.split(u'/', Qt::KeepEmptyParts);
    for (const QString &part : parts) {
        if (part.isEmpty() || part == u"." || part == u"..")
            return false;
    }
    return true;
}

bool isNumberOne(const QJsonValue &value) { return value.isDouble() && value.toDouble() == 1.0; }

bool wholeNumberIn(const QJsonValue &value, double lo, double hi)
{
    if (!value.isDouble())
        return false;
    const double v = value.toDouble();
    // Both ends are inclusive, and comparing with floor() refuses fractions such as 1.5.
    return std::isfinite(v) && v == std::floor(v) && v >= lo && v <= hi;
}

bool bounds(const QJsonValue &value, const QJsonObject &record, int depth)
{
    if (depth >= MaxArrayDepth)
        return false;
    if (value.isArray()) {
        const QJsonArray items = value.toArray();
        for (const QJsonValue &item : items) {
            if (!bounds(item, record, depth + 1))
                return false;
        }
        return true;
    }
    // Strings, booleans, null and objects have no range and pass. Numbers inside an object are not
    // examined.
    if (!value.isDouble())
        return true;
    const double v = value.toDouble();
    if (!std::isfinite(v))
        return false;
    // A value equal to a limit passes. A missing limit leaves that side open.
    if (record.contains(u"min") && record.value(u"min").toDouble() > v)
        return false;
    if (record.contains(u"max") && record.value(u"max").toDouble() < v)
        return false;
    return true;
}

bool finiteNumber(const QJsonValue &value) { return value.isDouble() && std::isfinite(value.toDouble()); }

bool validParameter(const QJsonObject &record, const QJsonValue &defaultValue)
{
    // The default is stated twice in a manifest, in the parameter record and in the effect's
    // defaults, and the two must be equal.
    if (!record.contains(u"default") || record.value(u"default") != defaultValue)
        return false;

    const QString type = record.value(u"type").toString();
    if (type == u"number") {
        if (!defaultValue.isDouble())
            return false;
    } else if (type == u"boolean") {
        if (!defaultValue.isBool())
            return false;
    } else if (type == u"string") {
        if (!defaultValue.isString())
            return false;
    } else if (type == u"array") {
        if (!defaultValue.isArray())
            return false;
    } else if (type == u"object") {
        if (!defaultValue.isObject())
            return false;
    } else {
        // A missing type, or one that is not a string, reads as an empty string and ends up here
        // too.
        return false;
    }

    const bool hasMin = record.contains(u"min");
    const bool hasMax = record.contains(u"max");
    // The limits must be proven finite numbers before they are compared with each other here and
    // with the default in bounds().
    if (hasMin && !finiteNumber(record.value(u"min")))
        return false;
    if (hasMax && !finiteNumber(record.value(u"max")))
        return false;
    if (hasMin && hasMax && record.value(u"min").toDouble() > record.value(u"max").toDouble())
        return false;

    // The unit is free text of up to 32 UTF-16 units and may be empty.
    if (record.contains(u"unit")) {
        const QJsonValue unit = record.value(u"unit");
        if (!unit.isString() || unit.toString().size() > 32)
            return false;
    }

    // length fixes the exact size, so it is valid only for an array default that already has that
    // many elements.
    if (record.contains(u"length")) {
        const QJsonValue length = record.value(u"length");
        if (!defaultValue.isArray() || !length.isDouble()
            || length.toDouble() != double(defaultValue.toArray().size()))
            return false;
    }

    for (const auto key : {u"minItems", u"maxItems"}) {
        if (!record.contains(QStringView(key)))
            continue;
        const QJsonValue limit = record.value(QStringView(key));
        if (!defaultValue.isArray() || !wholeNumberIn(limit, 0.0, MaxItems))
            return false;
        const double count = double(defaultValue.toArray().size());
        const bool isMin = QStringView(key) == u"minItems";
        // The default must meet both limits: with three elements, minItems 0 and maxItems 8 pass,
        // while minItems 4 fails. Since both enclose the same count, minItems can't exceed
        // maxItems.
        if (isMin ? limit.toDouble() > count : limit.toDouble() < count)
            return false;
    }

    return bounds(defaultValue, record, 0);
}

// Checks "channels" or "sampleRates": its shape first, then each value against the allowed set.
bool formatList(const QJsonValue &value, std::initializer_list<double> allowed, QString &error)
{
    // An empty list is refused; an effect that declares no formats leaves the key out instead.
    if (!value.isArray() || value.toArray().isEmpty() || value.toArray().size() > 3) {
        error = QStringLiteral("模块格式能力无效");
        return false;
    }
    QList<double> seen;
    for (const QJsonValue &item : value.toArray()) {
        const double v = item.toDouble();
        const bool known = item.isDouble() && std::find(allowed.begin(), allowed.end(), v) != allowed.end();
        if (!known || seen.contains(v)) {
            error = QStringLiteral("模块格式不支持或重复");
            return false;
        }
        seen.append(v);
    }
    return true;
}

// Checks one effect object against the manifest's resources and the effects admitted so far.
bool validEffect(const QJsonValue &value, const QJsonObject &admitted, const QSet<QString> &resources,
                 QString &error)
{
    if (!value.isObject()) {
        error = QStringLiteral("效果描述必须为对象");
        return false;
    }
    const QJsonObject effect = value.toObject();
    const QJsonValue typeId = effect.value(u"typeId");
    const QString tier = effect.value(u"tier").toString();
    // admitted holds the effects of earlier packages and those already accepted from this
    // manifest, so a repeated typeId is refused in both cases. The identifier test comes first, so
    // only a well-formed string is looked up.
    if (!identifier(typeId) || admitted.contains(typeId.toString()) || !text(effect.value(u"name"), 128)
        || !text(effect.value(u"version"), 64) || !effect.value(u"tier").isString()
        || (tier != u"free" && tier != u"pro") || !effect.value(u"defaults").isObject()) {
        error = QStringLiteral("效果标识、版本、权益或默认状态无效或重复");
        return false;
    }
    // type is optional, but where given it must equal typeId, because addManifest writes typeId
    // into it afterwards.
    if (effect.contains(u"type") && effect.value(u"type") != typeId) {
        error = QStringLiteral("稳定效果类型与 typeId 不一致");
        return false;
    }
    if (effect.contains(u"uiEntry") && !relativeEntry(effect.value(u"uiEntry"))) {
        error = QStringLiteral("效果编辑器入口必须是包内相对路径");
        return false;
    }
    if (effect.contains(u"contractVersion") && !isNumberOne(effect.value(u"contractVersion"))) {
        error = QStringLiteral("效果契约版本不兼容");
        return false;
    }
    if (effect.contains(u"algorithm") && !text(effect.value(u"algorithm"), 128)) {
        error = QStringLiteral("算法描述无效");
        return false;
    }
    // Each of these keys may be absent; where present, it must be a whole number from 0 to
    // MaxSamples.
    for (const auto key : {u"stateVersion", u"latencySamples", u"tailSamples"}) {
        if (effect.contains(QStringView(key)) && !wholeNumberIn(effect.value(QStringView(key)), 0.0, MaxSamples)) {
            error = QStringLiteral("状态版本、延迟或尾音无效");
            return false;
        }
    }
    if (effect.contains(u"infiniteTail") && !effect.value(u"infiniteTail").isBool()) {
        error = QStringLiteral("无限尾音标记无效");
        return false;
    }
    // formatList sets the message itself, so error must not be overwritten here.
    if (effect.contains(u"channels") && !formatList(effect.value(u"channels"), {1.0, 2.0}, error))
        return false;
    if (effect.contains(u"sampleRates")
        && !formatList(effect.value(u"sampleRates"), {44100.0, 48000.0, 96000.0}, error))
        return false;
    if (effect.contains(u"sidechain") && !effect.value(u"sidechain").isBool()) {
        error = QStringLiteral("侧链能力必须为布尔值");
        return false;
    }
    if (effect.contains(u"resourceIds")) {
        const QJsonValue ids = effect.value(u"resourceIds");
        if (!ids.isArray() || ids.toArray().size() > MaxResourceIds) {
            error = QStringLiteral("效果资源依赖无效");
            return false;
        }
        QSet<QString> seen;
        for (const QJsonValue &id : ids.toArray()) {
            // resources holds only the ids declared by this manifest, so an effect can't refer to
            // a resource of another package.
            if (!identifier(id) || !resources.contains(id.toString()) || seen.contains(id.toString())) {
                error = QStringLiteral("效果引用了缺失或重复资源");
                return false;
            }
            seen.insert(id.toString());
        }
    }
    if (effect.contains(u"parameters")) {
        const QJsonValue parameters = effect.value(u"parameters");
        if (!parameters.isObject() || parameters.toObject().size() > MaxParameters) {
            error = QStringLiteral("参数描述无效");
            return false;
        }
        const QJsonObject defaults = effect.value(u"defaults").toObject();
        const QJsonObject records = parameters.toObject();
        for (auto it = records.begin(); it != records.end(); ++it) {
            // Every record needs a matching default, but not the other way round: a default
            // without a record is accepted and goes unchecked.
            if (!identifier(QJsonValue(it.key())) || !defaults.contains(it.key()) || !it.value().isObject()
                || !validParameter(it.value().toObject(), defaults.value(it.key()))) {
                error = QStringLiteral("参数类型、单位、默认值或范围无效");
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool ModuleRegistry::addManifest(const QJsonObject &manifest, const QSet<QString> &compiledKinds, QString &error)
{
    error.clear();

    const QJsonValue packageId = manifest.value(u"packageId");
    // contractVersion is required here and must be the number 1, whereas in an effect it may be
    // left out.
    if (!isNumberOne(manifest.value(u"contractVersion")) || !identifier(packageId)
        || !text(manifest.value(u"version"), 64) || !manifest.value(u"effects").isArray()) {
        error = QStringLiteral("模块清单版本、包标识或效果列表无效");
        return false;
    }
    const QJsonArray effects = manifest.value(u"effects").toArray();

    // Capacity comes before the duplicate check: a full registry answers every manifest the same way.
    if (QJsonDocument(manifest).toJson(QJsonDocument::Compact).size() > MaxManifestBytes
        || effects.size() > MaxEffects || packageVersions.size() >= MaxPackages) {
        error = QStringLiteral("模块清单超过容量限制");
        return false;
    }
    if (packageVersions.contains(packageId.toString())) {
        error = QStringLiteral("模块包已注册");
        return false;
    }
    if (manifest.contains(u"cmakeEntry") && !relativeEntry(manifest.value(u"cmakeEntry"))) {
        error = QStringLiteral("模块构建入口必须是包内相对路径");
        return false;
    }

    // Collected before the effects are read, because validEffect checks resourceIds against this
    // set.
    QSet<QString> resources;
    if (manifest.contains(u"resources")) {
        const QJsonValue list = manifest.value(u"resources");
        if (!list.isArray() || list.toArray().size() > MaxResources) {
            error = QStringLiteral("模块资源引用无效");
            return false;
        }
        for (const QJsonValue &resource : list.toArray()) {
            // A resource is either a plain id or an object with an id. Both forms share one set,
            // so the same id given once in each form counts as a duplicate.
            const QJsonValue id = resource.isObject() ? resource.toObject().value(u"id") : resource;
            if (!identifier(id) || resources.contains(id.toString())) {
                error = QStringLiteral("模块资源标识无效或重复");
                return false;
            }
            resources.insert(id.toString());
        }
    }

    // Work on copies so that one bad effect takes its whole manifest with it.
    QJsonObject workingEffects = effectsByType;
    QList<QString> workingOrder = typeOrder;
    for (const QJsonValue &value : effects) {
        // Receives the working copy, not the member, so that duplicates within this manifest are
        // seen.
        if (!validEffect(value, workingEffects, resources, error))
            return false;
        QJsonObject effect = value.toObject();
        const QString typeId = effect.value(u"typeId").toString();
        // An effect without a compiled kind is still admitted and listed, but marked unavailable
        // with a reason.
        const bool available = compiledKinds.contains(typeId);
        // insert() overwrites, so values the manifest gave for these host fields don't survive.
        // Its other keys are kept, even those that validEffect doesn't look at.
        effect.insert(QStringLiteral("type"), typeId);
        effect.insert(QStringLiteral("contractVersion"), 1);
        effect.insert(QStringLiteral("packageId"), packageId.toString());
        effect.insert(QStringLiteral("available"), available);
        if (available)
            effect.remove(QStringLiteral("reason"));
        else
            effect.insert(QStringLiteral("reason"), QStringLiteral("模块尚未编译并接入宿主"));
        workingEffects.insert(typeId, effect);
        workingOrder.append(typeId);
    }

    // No check can fail from here on. The three members must change together: each entry in
    // typeOrder needs its effect, and the package id is what blocks a second registration. A
    // manifest with an empty effects list also gets here and takes up a package place.
    effectsByType = workingEffects;
    typeOrder = workingOrder;
    packageVersions.insert(packageId.toString(), manifest.value(u"version"));
    return true;
}

QJsonObject ModuleRegistry::catalog() const
{
    QJsonArray effects;
    // QJsonObject keeps its keys sorted, so iterating effectsByType would lose the registration
    // order that typeOrder preserves.
    for (const QString &typeId : typeOrder)
        effects.append(effectsByType.value(typeId));
    return QJsonObject{{QStringLiteral("contractVersion"), 1},
                       {QStringLiteral("packages"), packageVersions},
                       {QStringLiteral("effects"), effects},
                       {QStringLiteral("thirdPartyAvailable"), false}};
}

} // namespace parv::modules

// The free effects' persisted state: compact JSON {"schemaVersion":1,"typeId":…,"values":[176 numbers]}.
// Off the audio thread only (Qt's JSON classes allocate).

#include "effects/free/ModuleAdapter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace parv::freefx {

namespace {

// Writes the parameter array as JSON and reads it back under strict checks. restore parses into a
// local array and replaces values_ only when size, shape, numbers and parameter rules have all
// passed and, on a prepared module, the processor has accepted them. It then resets, so old audio
// history does not continue under the new values.
constexpr qsizetype kMaxStateBytes = 16384;

} // namespace

std::vector<std::uint8_t> ModuleAdapter::serialize() const
{
    QJsonArray values;
    for (double v : values_)
        values.append(v);
    // QJsonObject keeps its keys sorted, which is the order the state is written in.
    QJsonObject root;
    root.insert(QStringLiteral("schemaVersion"), 1);
    root.insert(QStringLiteral("typeId"), QString::fromLatin1(typeId(kind_)));
    root.insert(QStringLiteral("values"), values);
    const QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Compact);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

bool ModuleAdapter::restore(const std::vector<std::uint8_t> &state, std::string &error)
{
    error.clear();
    // Checked before the copy and the parse, so oversized input costs neither.
    if (state.size() > static_cast<std::size_t>(kMaxStateBytes)) {
        error = "free-effect state too large";
        return false;
    }
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray(reinterpret_cast<const char *>(state.data()), static_cast<qsizetype>(state.size())), &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject()) {
        error = "invalid free-effect state JSON";
        return false;
    }
    const QJsonObject root = doc.object();
    const QJsonValue version = root.value(QStringLiteral("schemaVersion"));
    const QJsonValue type = root.value(QStringLiteral("typeId"));
    const QJsonValue list = root.value(QStringLiteral("values"));
    // Exactly these three keys are accepted, and the state of another kind fails on typeId. The
    // fixed list length keeps the indexing below within bounds.
    const bool shape = root.size() == 3 && version.isDouble() && version.toDouble() == 1.0 && type.isString()
                       && type.toString() == QString::fromLatin1(typeId(kind_)) && list.isArray()
                       && list.toArray().size() == static_cast<qsizetype>(kSlots);
    if (!shape) {
        error = "free-effect state version/type/shape mismatch";
        return false;
    }
    const QJsonArray array = list.toArray();
    Values next{};
    for (std::size_t i = 0; i < kSlots; ++i) {
        const QJsonValue v = array.at(static_cast<qsizetype>(i));
        if (!v.isDouble()) {
            error = "non-numeric free-effect state";
            return false;
        }
        next[i] = v.toDouble();
    }
    // Before prepare there is no processor to configure, so the values are only stored; prepare
    // validates them again at its own format and hands them over.
    if (!validValues(kind_, format_, next) || (prepared_ && !configure(next))) {
        error = "invalid free-effect parameter state";
        return false;
    }
    values_ = next;
    reset();
    // Must follow reset, which replaces the whole snapshot and would wipe the increment. Events
    // with a lower serial are refused from here on.
    snapshot_.lastSerial += 1;
    return true;
}

} // namespace parv::freefx

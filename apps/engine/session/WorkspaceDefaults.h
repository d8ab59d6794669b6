#pragma once

#include <QJsonObject>
#include <QString>

namespace parv {
struct BusSettings;
}

namespace parv::engine {

// The product's ducking parameters written over every new mix's duck (ten keys).
QJsonObject productDuckDefaults();
// The output protection every new mix gets.
QJsonObject productProtectionDefaults();
// The twelve-key "duck" object of a mix, from a bus's ducking fields.
QJsonObject duck(const BusSettings &bus);
// The catalogue row of a "free." or "pro." effect type, or an empty object.
QJsonObject nativeDescription(const QString &type);

} // namespace parv::engine

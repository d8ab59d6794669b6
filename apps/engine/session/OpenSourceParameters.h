#pragma once

class QJsonObject;
class QString;

namespace parv::engine {

// Checks an LSP-backed effect's "parameters" against its descriptor: the same keys, each value of the
// declared type, within "min".."max", integral for integers. Refusal: "效果器参数类型、范围或字段无效".
bool validateOpenSourceParameters(QString const &kind, QJsonObject const &parameters, QString &error);

// The same check against a given descriptor (an empty descriptor accepts nothing).
bool parametersMatchDescriptor(QString const &kind, QJsonObject const &descriptor, QJsonObject const &parameters);

} // namespace parv::engine

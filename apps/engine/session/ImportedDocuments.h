#pragma once

#include <QJsonObject>
#include <QString>

namespace parv::engine {

// Rewrites voice changers of the older form (pitch correction, harmony, "aiVoice") in place:
// retired parameters go, modes 0 and 1 stay, a retired mode becomes a switched-off default voice
// changer. On failure the document may be partly rewritten and must be dropped.
bool migrateRemovedVoiceModes(QJsonObject &document, QString &error);

} // namespace parv::engine

#include "session/OpenSourceDescriptors.h"

#include <QJsonObject>
#include <QString>

namespace parv::engine {

// The library does not describe its modules yet, so no descriptor can be built: every
// LSP-backed kind has no defaults and its parameters are refused.
QJsonObject openSourceEffectDescriptor(QString const &)
{
    return {};
}

} // namespace parv::engine

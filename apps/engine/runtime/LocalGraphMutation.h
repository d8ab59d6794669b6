#pragma once

#include <QJsonObject>

namespace parv::engine {

// A "sessionEdit" that only removes a node or switches a flag of an existing node (the edit's
// arguments, "action" included). Pure.
bool localGraphMutation(const QJsonObject &edit);

} // namespace parv::engine

#pragma once

// The part of a plug-in instance's entry in the state object that its handle's snapshot decides: status,
// timing, counters (64-bit ones as decimal text), termination and the user's fault text. Main thread.

#include "plugins/IsolatedPlugin.h"

#include <QJsonObject>
#include <QString>

namespace parv::plugins {

// "crashed", "protocol-error", "processing-error", "deadline-overload", else "none".
QString faultReason(PluginStatus faultStatus);

// Adds the snapshot's members to `entry`, replacing "status" and "error" where the snapshot decides them.
// `recoveryEligible` is the runtime's own half of "automaticRecoveryQueued"; the snapshot vetoes it for a
// hard fault. `recordError` follows a fault text after "：" when not empty.
void addInstanceReport(PluginSnapshot const &snapshot, QString const &recordError, bool recoveryEligible,
    QJsonObject &entry);

} // namespace parv::plugins

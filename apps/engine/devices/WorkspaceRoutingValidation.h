#pragma once

// The strict check of an imported workspace's routing object against its session document. English
// messages; main thread; pure.

#include <QJsonObject>
#include <QString>

namespace parv::plugins {

// Empties error first; false with the first failing rule's message.
bool validateWorkspaceRouting(const QJsonObject &routing, const QJsonObject &document, QString &error);

} // namespace parv::plugins

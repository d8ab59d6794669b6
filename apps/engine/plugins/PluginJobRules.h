#pragma once

// Small decisions the plug-in jobs share: whether an instance needs a recovery, whether a new job may wait
// behind a running parameter refresh, whether an editor identity still names the open editor, and whether a
// failed job must cancel its plug-in. Pure; any thread.

#include "plugins/IsolatedPlugin.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>

namespace parv::engine {

class PluginRunSafety;

// The instance cannot be trusted again without being prepared anew. plugin and journal may be null.
bool needsRecovery(const plugins::IsolatedPlugin *plugin, const PluginRunSafety *journal, bool disabled,
                   const QString &error);

// A new job of this kind may wait behind the running one (runningKind; empty when none runs).
bool queueAfterParameterRefresh(const QString &kind, const QJsonObject &args, const QString &runningKind);

// expected is exactly {"generation", "instance", "open", "session"} naming this instance, editor session and
// the metadata's current editor generation (canonical non-zero decimal text).
bool editorMatches(const QJsonValue &expected, std::uint64_t serial, std::uint64_t session,
                   const QJsonObject &metadata);

// A failed job of this kind leaves the plug-in in a state that must be cancelled.
bool pluginErrorRequiresCancel(const QString &kind, plugins::PluginStatus status, bool force);

} // namespace parv::engine

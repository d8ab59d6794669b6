#pragma once

// The runtime's record of one hosted plug-in instance, by instance key: a document effect id, or a key
// beginning "runtime:" for the runtime's own copies (sound-effect slot chains). Records are values: a copy
// shares the plug-in and its crash-safety journal, so both copies serve the same worker. Main thread only.

#include "plugins/PluginRecoveryTrackers.h"
#include "runtime/Runtime.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>

namespace parv::plugins {
class IsolatedPlugin;
}

namespace parv::engine {

class PluginRunSafety;
struct PluginControl;

struct Runtime::PluginInstance {
    QJsonObject effect;   // the effect's "parameters" the instance was made from (a copy: its document effect's)
    QJsonObject metadata; // parameters and editor information as last read from the worker
    std::shared_ptr<plugins::IsolatedPlugin> plugin; // empty until its worker runs
    std::shared_ptr<PluginControl> control;          // its control thread and jobs; made by the first job
    std::shared_ptr<PluginControl> suspendedControl; // set aside while an automatic recovery prepares anew
    QString error;      // why the instance does not run or cannot be controlled; empty when none
    QString instanceId; // the document effect served: the key itself, or the effect a runtime copy copies
    std::shared_ptr<PluginRunSafety> runSafety; // its crash-safety record; may be empty
    bool disabled = false;       // the crash-safety record refused to start it
    bool replayRequired = false; // a recovered runtime copy whose sound-effect voice stayed muted
    std::uint64_t serial = 0;    // from the runtime's serial counter; kept while the record is carried over
    std::uint64_t pinnedEditorSession = 0; // the plug-in session generation an open editor belongs to
    bool editorSessionPinned = false;
    PluginAutomaticRecovery automaticRecovery; // all zero on creation

    // A record whose plug-in may not be trusted without an explicit recovery.
    bool needsExplicitRecovery() const;
};

} // namespace parv::engine

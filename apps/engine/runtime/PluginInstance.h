#pragma once

// The runtime's record of one hosted plug-in instance, by instance key: a document effect id, or a key
// beginning "runtime:" for the runtime's own copies (sound-effect slot chains). Only what the microphone
// tickets and the recovery readiness read; plug-in hosting fills the table. Main thread only.

#include "runtime/Runtime.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace parv::plugins {
class IsolatedPlugin;
}

namespace parv::engine {

class PluginRunSafety;

struct Runtime::PluginInstance {
    QJsonObject effect; // the effect object the instance was made from
    std::shared_ptr<plugins::IsolatedPlugin> plugin; // empty until its worker runs
    std::shared_ptr<PluginRunSafety> runSafety;      // its crash-safety record; may be empty
    QString error;
    QString sourceEffectId; // the document effect a runtime copy was made from; empty otherwise
    bool disabled = false;  // the fault mark

    // A record whose plug-in may not be trusted without an explicit recovery.
    bool needsExplicitRecovery() const;
};

} // namespace parv::engine

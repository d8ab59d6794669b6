#pragma once

// The runtime's record of one prepared native effect instance, and the ordered map of a session's
// instances by instance id. Main thread (or the thread preparing a session): plain values, copied freely.

#include "effects/NativeModuleInstance.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <map>
#include <memory>
#include <vector>

namespace parv::engine {

struct NativeInstance {
    QString typeId;         // the kind the module was built for, e.g. "oss.compressor"
    QJsonObject parameters; // what the module reflects once `events` are applied
    std::shared_ptr<session::NativeModuleInstance> module; // shared with graphs, never cloned
    QByteArray nativeState; // the decoded "nativeState" the record was made from
    std::vector<modules::ParameterEvent> events; // at most 64, all of one serial: what a reused module still needs
};

// By instance id: a document effect's "id", or "runtime:<graph id>" for a sound-effect slot copy.
using NativeInstanceMap = std::map<QString, NativeInstance>;

} // namespace parv::engine

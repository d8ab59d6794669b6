#pragma once

// The runtime's session document and what hangs on it: revision, undo history and A/B comparisons.
// Main thread only.

#include "graph/NativeInstance.h"
#include "graph/NativeModuleFactory.h"
#include "runtime/Runtime.h"
#include "session/SessionModel.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace parv::engine {

class WasapiAudio;

// One effect's A/B switch: the effect object of each state and which one is live.
struct Runtime::Comparison {
    QJsonObject a;
    QJsonObject b;
    bool bActive = false;
};

struct SessionState {
    static constexpr std::size_t kUndoEntries = 16;
    static constexpr qsizetype kUndoBytes = 4194304;

    SessionModel model;
    std::uint64_t revision = 0; // "sessionRevision": advances once per committed change
    bool sessionGraph = false;  // the document drives the audio graph
    std::vector<QJsonObject> undoStack; // oldest first
    std::vector<QJsonObject> redoStack; // oldest first
    // Compact JSON sizes of the undo entries; emptied whenever the undo stack changes elsewhere.
    std::vector<qsizetype> undoBytes;
    QHash<QString, Runtime::Comparison> comparisons; // by effect id
    // The native module instances of the running session, by instance id; emptied when audio stops.
    NativeInstanceMap nativeInstances;
    // Where the session's new native modules come from (tests hand in doubles).
    NativeModuleFactory moduleFactory = buildNativeModule;
    // By effect id, what the last prepared graph told of each effect stage (latency, tail, response).
    QJsonObject effectDescriptions;
    // The audio host the current graph was installed on, and its comparison epoch read right after; the
    // epoch still matches the host only while no other graph was installed since. 0 = none.
    std::weak_ptr<WasapiAudio> graphHost;
    std::uint64_t comparisonEpoch = 0;
};

// The effect with that id in the chains of the document's channels, sends and mixes, or empty.
QJsonObject findSessionEffect(const QJsonObject &document, const QString &effectId);

} // namespace parv::engine

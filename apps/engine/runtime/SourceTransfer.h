#pragma once

// The pending two-phase session change: the instances it replaces, the fresh records it prepares from their
// captured states, and what must still hold when it commits. Owned by the plug-in host, main thread only; its
// companion `PluginCapture` carries the proposed document, the captured states and the waiting replies.

#include "runtime/PluginInstance.h"
#include "runtime/Runtime.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace parv::plugins {
class IsolatedPlugin;
}

namespace parv::engine {

struct PluginJob;

struct Runtime::SourceTransfer
{
    // A sound-effect slot route as the change found it; the tail watch's frames are not part of it.
    struct Route
    {
        bool present = false;
        std::uint64_t generation = 0;
        std::uint64_t source = 0;
        QJsonObject route;
        bool operator==(const Route &) const = default;
    };

    std::map<QString, PluginInstance> preparedInstances;
    std::vector<std::uint64_t> affectedMixGraphIds;
    bool plainRemoval = false;
    std::array<Route, 8> routes;
    std::chrono::steady_clock::time_point deadline;
    QStringList affected;
    QStringList prepareOrder;
    QStringList privacyCaptures;
    std::map<QString, std::shared_ptr<plugins::IsolatedPlugin>> plugins;
    std::map<QString, std::uint64_t> parameterRevisions;
    std::map<QString, std::uint64_t> streamGenerations;
    std::map<QString, std::shared_ptr<PluginJob>> jobs;
    std::uint64_t routingRevision = 0;
    std::uint64_t audioGeneration = 0;
    std::uint64_t gateToken = 0;
    std::uint64_t ownerGeneration = 0; // the guarded unmute's controller; 0 for the other kinds
    bool preparing = false;            // false while states are captured, true while fresh instances prepare

    static Route route(const EffectRoute &slot) { return {slot.active, slot.generation, slot.source, slot.controls}; }
};

// The three kinds of change the transfer poll drives.
bool sourceTransferKind(const QString &command);

} // namespace parv::engine

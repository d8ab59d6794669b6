#pragma once

// "monitorSafety" (is the local monitor held back so a captured application is not heard twice?) and
// "liveOutputStatus" (does the live mix reach an endpoint that streaming software can record from, and
// through which backend?). Main thread.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <cstdint>

namespace parv::engine {

// start: the host's monitor-safety object, or the default one without a host.
QJsonObject monitorSafetyBlock(QJsonObject start, bool available, bool originalPlaybackManaged);

// What the live-output status reads; tests set it by hand.
struct LiveOutputReading
{
    QJsonArray bindings;   // the session bindings
    QJsonObject inventory; // the device inventory
    QJsonObject audioStatus; // the poll's status copy
    bool hostExists = false;
    bool running = false;
    std::array<bool, 5> slotReady{};
    std::array<QString, 5> slotEndpointIds;
    double sentFrames = 0; // the active transport's "sentFrames"
    std::array<std::uint64_t, 5> slotMixes{};
    std::uint64_t liveMix = 0; // the graph id of "mix-live"
};

QJsonObject liveOutputStatusBlock(const LiveOutputReading &reading);

} // namespace parv::engine

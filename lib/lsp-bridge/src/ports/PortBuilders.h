/*
 * Turns short argument lists into complete PortMeta records, each builder fixing the role and
 * flags of its kind of port. The flags decide what limitValue does with a value later: ports built
 * with both limit flags are clamped, while audio, path and mesh ports pass through unchanged. join
 * then copies groups of records into one array. Records keep the pointers they are given, so ids,
 * names and item lists must outlive the table.
 */
#pragma once

// Small constexpr builders that keep the port tables readable: one line per port.

#include "ports/PortMeta.h"

#include <array>
#include <cstddef>

namespace parv::lsp::ports {

inline constexpr int32_t kRanged = kFlagUpper | kFlagLower;
inline constexpr int32_t kStepped = kRanged | kFlagStep;
// The bits add up to 2 + 4 for the limits, 8 for the step and 16 for the scale, 30 in all.
inline constexpr int32_t kLogRanged = kStepped | kFlagLog;

constexpr PortMeta audioIn(const char* id, const char* name)
{
    return {id, name, kUnitNone, kRoleAudioIn, 0, 0.0f, 0.0f, 0.0f, 0.0f, nullptr};
}
constexpr PortMeta audioOut(const char* id, const char* name)
{
    return {id, name, kUnitNone, kRoleAudioOut, kFlagOut, 0.0f, 0.0f, 0.0f, 0.0f, nullptr};
}
constexpr PortMeta bypass()
{
    // Unlike toggle this sets no kFlagInt, and it has its own role, which isControlInput still
    // accepts.
    return {"bypass", "Bypass", kUnitBool, kRoleBypass, kRanged, 0.0f, 1.0f, 0.0f, 0.0f, nullptr};
}
constexpr PortMeta toggle(const char* id, const char* name, float def)
{
    return {id, name, kUnitBool, kRoleControl, kRanged | kFlagInt, 0.0f, 1.0f, def, 0.0f, nullptr};
}
constexpr PortMeta trigger(const char* id, const char* name)
{
    return {id, name, kUnitBool, kRoleControl, kRanged | kFlagInt | kFlagTrigger, 0.0f, 1.0f, 0.0f, 0.0f,
        nullptr};
}
// Taking the array by reference lets N be deduced; the list needs at least one text before its
// null. Nine texts and the null make N 10 and the maximum 10 - 2 = 8, the last valid index.
template <size_t N>
constexpr PortMeta combo(const char* id, const char* name, float def, const char* const (&items)[N])
{
    // N counts the terminating null.
    return {id, name, kUnitEnum, kRoleControl, kStepped | kFlagInt, 0.0f, float(N - 2), def, 1.0f, items};
}
constexpr PortMeta control(const char* id, const char* name, uint32_t unit, float min, float max, float def,
    float step)
{
    return {id, name, unit, kRoleControl, kStepped, min, max, def, step, nullptr};
}
constexpr PortMeta logControl(const char* id, const char* name, uint32_t unit, float min, float max, float def,
    float step)
{
    return {id, name, unit, kRoleControl, kLogRanged, min, max, def, step, nullptr};
}
constexpr PortMeta intControl(const char* id, const char* name, uint32_t unit, float min, float max, float def)
{
    return {id, name, unit, kRoleControl, kStepped | kFlagInt, min, max, def, 1.0f, nullptr};
}
// Linear amplitude gain (unit "G"), logarithmic scale.
constexpr PortMeta gain(const char* id, const char* name, float min, float max, float def)
{
    return {id, name, kUnitGainAmp, kRoleControl, kLogRanged, min, max, def, 0.01f, nullptr};
}
constexpr PortMeta meter(const char* id, const char* name, uint32_t unit, float min, float max, float def)
{
    return {id, name, unit, kRoleMeter, kFlagOut | kRanged, min, max, def, 0.0f, nullptr};
}
// A level meter holding the largest magnitude of each block.
constexpr PortMeta peakMeter(const char* id, const char* name, float max)
{
    return {id, name, kUnitGainAmp, kRoleMeter, kFlagOut | kRanged | kFlagLog | kFlagPeak, 0.0f, max, 0.0f, 0.0f,
        nullptr};
}
// A curve of `buffers` buffers of `items` floats.
constexpr PortMeta mesh(const char* id, const char* name, uint32_t buffers, uint32_t items)
{
    return {id, name, kUnitNone, kRoleMesh, kFlagOut, 0.0f, 0.0f, float(items), float(buffers), nullptr};
}
constexpr PortMeta path(const char* id, const char* name)
{
    return {id, name, kUnitString, kRolePath, 0, 0.0f, 0.0f, 0.0f, 0.0f, nullptr};
}
constexpr PortMeta end() { return {nullptr, nullptr, 0, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f, nullptr}; }

// Joins port groups into one table.
template <size_t... N>
constexpr auto join(const std::array<PortMeta, N>&... parts)
{
    // The size is the sum of the group sizes: groups of 21, 12 and 12 records give 45.
    std::array<PortMeta, (N + ...)> out{};
    // One index runs on through all groups, and the comma fold expands left to right, so argument
    // order becomes table order.
    size_t i = 0;
    ((void)[&] {
        for (const PortMeta& p : parts)
            out[i++] = p;
    }(), ...);
    return out;
}

} // namespace parv::lsp::ports

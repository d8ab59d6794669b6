#pragma once

#include <QString>

#include <cstdint>

namespace parv::engine {

// The stage key of an effect copied into a sound-effect slot route: "runtime:effect:slot:<slot>:effect:<graph id>".
// Its graph id names the copy, so a copy keeps its identity while slot and origin stay the same. Pure.
QString effectSlotStageKey(std::uint64_t slot, std::uint64_t effectGraphId);

} // namespace parv::engine

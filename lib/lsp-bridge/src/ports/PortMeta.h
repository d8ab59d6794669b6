#pragma once

// Static metadata of a module type: one record per port, in the order the module binds them.
// Tables are constant data built at compile time; they are read from any thread without a lock.

#include <cstdint>

namespace parv::lsp {

// Port roles. The numbers are part of the public records (parameter info never exposes them, but
// the descriptor walk and the host's port model use them).
enum PortRole : uint32_t {
    kRoleAudioIn = 0,
    kRoleAudioOut = 1,
    kRoleControl = 2,
    kRoleMeter = 3,
    kRoleMesh = 4,
    kRoleFrameBuffer = 5,
    kRolePath = 6,
    kRoleBypass = 17,
};

// Flag bits, as exposed through parv_lsp_parameter_info::flags.
enum PortFlag : int32_t {
    kFlagOut = 1 << 0,
    kFlagUpper = 1 << 1,
    kFlagLower = 1 << 2,
    kFlagStep = 1 << 3,
    kFlagLog = 1 << 4,
    kFlagInt = 1 << 5,
    kFlagTrigger = 1 << 6,
    kFlagPeak = 1 << 9,
    kFlagCyclic = 1 << 10,
};

// Unit codes (see parv_lsp_unit_name for their symbols).
enum PortUnit : uint32_t {
    kUnitNone = 0,
    kUnitBool = 1,
    kUnitString = 2,
    kUnitPercent = 3,
    kUnitSamples = 11,
    kUnitHz = 12,
    kUnitKHz = 13,
    kUnitBpm = 15,
    kUnitCent = 16,
    kUnitOctave = 17,
    kUnitSemitone = 18,
    kUnitMinute = 21,
    kUnitSecond = 22,
    kUnitMs = 23,
    kUnitDb = 24,
    kUnitGainAmp = 25,
    kUnitGainPow = 26,
    kUnitNeper = 27,
    kUnitLufs = 28,
    kUnitDegree = 29,
    kUnitEnum = 39,
    kUnitCount = 40,
};

struct PortMeta {
    const char* id;           // null terminates a table
    const char* name;
    uint32_t unit;
    uint32_t role;
    int32_t flags;
    float min;
    float max;
    float start;              // default value; for a mesh: the item count
    float step;               // for a mesh: the buffer count
    const char* const* items; // null-terminated list of enumeration texts, or null
};

struct PluginMeta {
    const char* uid;          // the module identifier, e.g. "limiter_stereo"
    const PortMeta* ports;    // terminated by an entry whose id is null
};

inline bool isControlInput(const PortMeta& p) { return p.role == kRoleControl || p.role == kRoleBypass; }

// Wraps a cyclic port with both limits into its range, then clamps to each limit the port has.
float limitValue(const PortMeta& port, float value);

// Number of entries of a null-terminated item list (0 for null).
uint32_t itemCount(const char* const* items);

} // namespace parv::lsp

#pragma once

// Port groups shared by several module types.

#include "ports/PortBuilders.h"

namespace parv::lsp::ports {

inline constexpr float kGainMinusInf = 0.0f;

inline constexpr PortMeta kInputGain = gain("g_in", "Input gain", 0.0f, 1000.0f, 1.0f);
inline constexpr PortMeta kOutputGain = gain("g_out", "Output gain", 0.0f, 1000.0f, 1.0f);

// The pre-mix controls: how much of the input, the shared link and the sidechain are mixed.
inline constexpr auto kPremix = std::to_array<PortMeta>({
    toggle("showpmx", "Show pre-mix overlay", 0.0f),
    gain("in2lk", "Input to Link mix", 0.0f, 10.0f, kGainMinusInf),
    gain("lk2in", "Link to Input mix", 0.0f, 10.0f, kGainMinusInf),
    gain("lk2sc", "Link to Sidechain mix", 0.0f, 10.0f, kGainMinusInf),
});

inline constexpr auto kStereoAudio = std::to_array<PortMeta>({
    audioIn("in_l", "Input L"),
    audioIn("in_r", "Input R"),
    audioOut("out_l", "Output L"),
    audioOut("out_r", "Output R"),
});

inline constexpr auto kSidechainAudio = std::to_array<PortMeta>({
    audioIn("sc_l", "Sidechain input Left"),
    audioIn("sc_r", "Sidechain input Right"),
});

inline constexpr auto kEnd = std::to_array<PortMeta>({end()});

} // namespace parv::lsp::ports

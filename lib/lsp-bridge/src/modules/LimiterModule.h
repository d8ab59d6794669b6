#pragma once

// The stereo look-ahead limiter behind "oss.limiter": input and output gain, sidechain preamp,
// twelve modes (attack shape x style), threshold with soft knee and optional boost, look-ahead,
// attack and release, automatic level regulation, stereo linking, oversampling (sidechain-only
// "Half" and true-peak modes, whole-signal "Full" modes) and output dithering. Its meters are the
// input, output and sidechain peaks and the per-channel gain reduction "grlm_l" / "grlm_r"
// (linear gain of the block's deepest reduction).
//
// Creating thread: init, setSampleRate (allocation). Processing thread: the rest.

#include <memory>

namespace parv::lsp {
class Module;
struct PluginMeta;

std::unique_ptr<Module> createLimiterModule(const PluginMeta& meta);
} // namespace parv::lsp

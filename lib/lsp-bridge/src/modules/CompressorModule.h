#pragma once

// The stereo compressor behind "oss.compressor", and with external sidechain inputs the
// sidechain compressor behind "oss.duck" (audio inputs: main pair, then sidechain pair).
// Downward, upward and boost laws with knee, feed-forward, feed-back or external sidechain,
// source selection, stereo split, preamp, high/low-pass sidechain filters, peak/RMS/LPF/SMA
// detection, attack, release, hold, release threshold, look-ahead, makeup and dry/wet. Meters per
// channel: sidechain, curve and envelope levels, the gain "rlm_l" / "rlm_r", input and output peaks.
//
// Creating thread: init, setSampleRate (allocation). Processing thread: the rest.

#include <memory>

namespace parv::lsp {
class Module;
struct PluginMeta;

std::unique_ptr<Module> createCompressorModule(const PluginMeta& meta);
std::unique_ptr<Module> createDuckModule(const PluginMeta& meta);
} // namespace parv::lsp

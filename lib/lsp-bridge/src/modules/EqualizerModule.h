#pragma once

// The eight-band stereo parametric equalizer behind "oss.equalizer": per band a type, model,
// slope, frequency, width, gain and quality, solo and mute; frequency shift and note quantisation;
// input/output gain, balance and bypass; inspection of one band; the overall response "ag"
// (also "fg") and each band's response "agf_0".."agf_7" as curves of Hz and linear gain.
//
// Creating thread: init, setSampleRate. Processing thread: the rest.

#include <memory>

namespace parv::lsp {
class Module;
struct PluginMeta;

std::unique_ptr<Module> createEqualizerModule(const PluginMeta& meta);
} // namespace parv::lsp

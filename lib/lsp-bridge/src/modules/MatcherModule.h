#pragma once

// The stereo spectral matcher behind "oss.matcher": it matches the spectrum of its input to a
// reference by a smooth per-bin gain, applied in a short-time Fourier transform (Hann windows, a
// quarter-frame hop; latency one FFT frame). Input profile: the learned one (slot 0), the captured
// one (slot 1), the sidechain, or with tracking the live input. Reference: learned, captured, the
// reference file (slot 2, analysed on the task thread) or the sidechain. The curve is smoothed
// over octaves, tilted, trimmed, limited per band and overall, blended, and glides over each
// band's smoothing time. Profiles are exported and imported through ProfileStore.
//
// Creating thread: init, setSampleRate (allocation). Processing thread: updateSettings, process,
// resetProcessing. Caller's thread between blocks: exportProfile, importProfile.

#include <memory>

namespace parv::lsp {
class Module;
struct PluginMeta;

std::unique_ptr<Module> createMatcherModule(const PluginMeta& meta);
} // namespace parv::lsp

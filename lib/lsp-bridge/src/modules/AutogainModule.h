#pragma once

// The stereo automatic gain control behind "oss.autogain": it measures the weighted loudness of
// its sidechain (the input, or the given sidechain in the link modes) over a long and a short
// period and moves its gain toward the desired level at the set rates: the long-time amounts over
// their times while the level is off target, the short-time fall when the short loudness rises
// more than the allowed drift above it (and, with the quick amplifier, the short-time growth
// below it). Below the silence level the gain holds; the maximum amplification caps it. Meters:
// long and short loudness of sidechain, input and output, and the gain.
//
// Creating thread: init, setSampleRate (allocation). Processing thread: the rest.

#include <memory>

namespace parv::lsp {
class Module;
struct PluginMeta;

std::unique_ptr<Module> createAutogainModule(const PluginMeta& meta);
} // namespace parv::lsp

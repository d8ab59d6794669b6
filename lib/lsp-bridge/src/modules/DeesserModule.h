#pragma once

// The stereo de-esser behind "oss.deesser": a compressor keyed by a detection filter (high-pass,
// low-pass and two peak filters) that either turns the whole signal down (wideband) or only the
// band above a Linkwitz-Riley split (split). Internal, external or link sidechain, sources and
// stereo split, preamp, reactivity, look-ahead, attack, release, hold, release threshold, ratio,
// knee, makeup, dry/wet; listening to the sidechain and inspecting the processed band. Meters:
// reduction, input and output peaks; curves: the transfer curve "curve" and the detection filter
// "fg".
//
// Creating thread: init, setSampleRate (allocation). Processing thread: the rest.

#include <memory>

namespace parv::lsp {
class Module;
struct PluginMeta;

std::unique_ptr<Module> createDeesserModule(const PluginMeta& meta);
} // namespace parv::lsp

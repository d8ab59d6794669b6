#pragma once

#include <string_view>

namespace parv::opensource {

// Whether a parameter of an LSP-backed effect may reach a running module as a parameter event
// (true) or needs a rebuilt module (false). mode is the equalizer's current "mode"; other kinds
// ignore it. Exact, case-sensitive ids; pure.
bool realtimeParameter(std::string_view type, std::string_view id, double mode);

} // namespace parv::opensource

#pragma once

// The VST3 module built in the tree for the worker's tests.

#include <QString>

#include <vector>

namespace parv::plugin::testing {

// A bundle of the test module, and its class ids: "ParvTestClass", 'A', the class index, the factory shape.
QString testModule(char const *name);
QString testClass(int index, int shape = 0);

// The latency a gain class reports and plays until a latency restart.
constexpr int kTestModuleLatency = 32;
// What a gain class hears of `current` after `previous` (interleaved stereo packets of one length): their
// frames kTestModuleLatency late.
std::vector<float> heardLate(std::vector<float> const &previous, std::vector<float> const &current);

} // namespace parv::plugin::testing

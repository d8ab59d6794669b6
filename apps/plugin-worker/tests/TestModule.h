#pragma once

// The VST3 module built in the tree for the worker's tests.

#include <QString>

namespace parv::plugin::testing {

// A bundle of the test module, and its class ids: "ParvTestClass", 'A', the class index, the factory shape.
QString testModule(char const *name);
QString testClass(int index, int shape = 0);

} // namespace parv::plugin::testing

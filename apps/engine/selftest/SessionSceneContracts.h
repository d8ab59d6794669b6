#pragma once

// The engine IO self test's checks on its long-lived runtime: session commits, retired names, binding and
// application-source refusals, presets, scenes and voice copies. Each returns false at its first failing check,
// having written its line. Main thread only.

namespace parv::engine {
class Runtime;
}

namespace parv::engine::selftest {

bool sessionPresetAndSceneContracts(Runtime &runtime);
// Every retired operation and settings path is refused; a refused operation changes no state.
bool retiredNames(Runtime &runtime);

} // namespace parv::engine::selftest

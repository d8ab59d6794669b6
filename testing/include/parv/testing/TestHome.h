#pragma once

// Every test program runs in a home of its own: before anything else of the program starts, HOME, the XDG
// folders and TMPDIR point into a fresh folder, removed when the program ends. The engines and tools a test
// starts inherit them. A guard fails the program's tests when a folder it would write in still lies in the
// real home (the one the program was started with, the user's own, or the one the build was configured in).

#include <string>
#include <vector>

namespace parv::testing {

// The fresh folder holding this program's home, XDG folders and temporary folder; empty when it could not be
// made (then the guard fails every test).
const std::string &testHomeRoot();

// The homes no test may write in, each as given and resolved.
const std::vector<std::string> &realHomes();

// Whether path (an absolute path) lies in a real home but outside this program's own folder.
bool inRealHome(const std::string &path);

// Adds to the guard a check of folders that only a part of the programs knows (the settings store's):
// what it returns are the paths to judge.
void addGuardedPaths(std::vector<std::string> (*paths)());

// The guard's complaints right now: one line per variable or path that points into a real home. Empty when
// the program is isolated.
std::vector<std::string> isolationFaults();

} // namespace parv::testing

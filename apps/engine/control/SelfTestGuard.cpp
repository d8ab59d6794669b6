/*
 * Calls the test and turns anything it throws into a line on standard error and false.
 */
#include "control/SelfTestGuard.h"

#include <cstdio>
#include <exception>

namespace parv::engine::control {

bool runGuardedSelfTest(bool (*test)())
{
    try {
        return test();
    } catch (const std::exception &exception) {
        std::fprintf(stderr, "self-test exception: %s\n", exception.what());
    } catch (...) {
        std::fputs("self-test exception: unknown\n", stderr);
    }
    // Reached only after a catch, since a normal result returns directly.
    std::fflush(stderr);
    return false;
}

} // namespace parv::engine::control

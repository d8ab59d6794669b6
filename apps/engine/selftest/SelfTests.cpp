// The engine's command-line self tests. Their contracts are not built yet, so each one fails rather than
// pass without having checked anything.

#include "runtime/Runtime.h"

#include <cstdio>

namespace parv::engine {

namespace {

bool notBuilt(const char *name)
{
    std::fprintf(stderr, "%s: its contract checks are not built yet\n", name);
    return false;
}

} // namespace

bool Runtime::selfTest()
{
    return notBuilt("Engine IO self-test");
}

bool Runtime::sceneSettingsSelfTest()
{
    return notBuilt("Scene settings self-test");
}

bool Runtime::tuningSelfTest()
{
    return notBuilt("Smart tuning transaction self-test");
}

bool Runtime::routingSafetySelfTest()
{
    return notBuilt("Routing safety self-test");
}

} // namespace parv::engine

// The self-test mode whose contract checks are not built yet: it fails rather than passes without having checked
// anything.

#include "selftest/SelfTestSupport.h"

#include "runtime/Runtime.h"

namespace parv::engine {

bool Runtime::routingSafetySelfTest()
{
    return selftest::notBuilt("Routing safety self-test");
}

} // namespace parv::engine

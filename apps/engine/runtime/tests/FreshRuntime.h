#pragma once

// For tests of one runtime that does not run audio: it starts over an empty engine store and goes before the
// store is emptied again. Header only; main thread.

#include "runtime/Runtime.h"
#include "runtime/tests/EngineStore.h"

#include <memory>

namespace parv::testing {

class FreshRuntime : EmptyEngineStore
{
public:
    FreshRuntime() : runtime(std::make_unique<engine::Runtime>(nullptr, false)) {}
    ~FreshRuntime() { runtime.reset(); }
    FreshRuntime(const FreshRuntime &) = delete;
    FreshRuntime &operator=(const FreshRuntime &) = delete;

    std::unique_ptr<engine::Runtime> runtime;
};

} // namespace parv::testing

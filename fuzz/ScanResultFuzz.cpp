// A worker's scan result (or a cached one) as the engine accepts it.

#include "FuzzSupport.h"

#include "plugins/scan/ResultValidation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    parv::engine::scan::validateResult(parv::fuzz::objectOf(data, size));
    return 0;
}

/*
 * Defines one mutex shared by every BackgroundJob instantiation, whatever its result type.
 */
#include "devices/BackgroundJob.h"

namespace parv::engine::detail {

std::mutex &backgroundJobLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace parv::engine::detail

#include "plugins/ControlWorker.h"

namespace parv::plugins {

std::atomic<int> ControlWorker::active_{0};

} // namespace parv::plugins

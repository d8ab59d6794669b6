#include "audio/MonitorVolume.h"

#include "audio/SoftwareMonitorLevel.h"

namespace parv::platform::mac {

std::atomic<std::uint64_t> softwareMonitorLevel{NeutralSoftwareMonitorLevel};

struct MonitorVolume::State {};

MonitorVolume::MonitorVolume() : state(std::make_unique<State>()) {}

MonitorVolume::~MonitorVolume()
{
    softwareMonitorLevel.store(NeutralSoftwareMonitorLevel, std::memory_order_relaxed);
}

void MonitorVolume::update(const QByteArray &) {}

} // namespace parv::platform::mac

// The process-wide callback cookie table: 4096 slotTable handed out in order and never reused, so a late
// callback of a closed device finds its own closed gate rather than another device's state.

#include "audio/CoreAudioHalData.h"

namespace parv::engine::cookies {

namespace {

Slot slotTable[SlotCount];
std::atomic<std::uint32_t> nextSlot{0};
CoreAudioHal::Data *retainedOwners[SlotCount];

} // namespace

Slot *take(private_audio::coreaudio::EndpointState *state)
{
    std::uint32_t index = nextSlot.load(std::memory_order_relaxed);
    // Relaxed: the counter only hands out indices; the slot is published by the state store below.
    while (index < SlotCount) {
        if (nextSlot.compare_exchange_weak(index, index + 1, std::memory_order_relaxed)) {
            slotTable[index].inFlight.store(0, std::memory_order_relaxed);
            slotTable[index].state.store(state, std::memory_order_release);
            return &slotTable[index];
        }
    }
    return nullptr;
}

std::uint32_t indexOf(const Slot *slot)
{
    return std::uint32_t(slot - slotTable);
}

void retain(std::uint32_t index, CoreAudioHal::Data *data)
{
    if (index < SlotCount)
        retainedOwners[index] = data;
}

} // namespace parv::engine::cookies

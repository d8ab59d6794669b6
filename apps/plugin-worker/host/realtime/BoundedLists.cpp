// Audio thread (called by the plug-in inside process): fixed arrays only, nothing allocates or locks.

#include "host/realtime/BoundedLists.h"

#include "vst3/RefCounted.h"

#include <cmath>

namespace parv::plugin {

using namespace Steinberg;

// Stores parameter points and events in fixed arrays and refuses what does not fit. The caller
// gets a queue for a parameter id from BoundedChanges and adds points to it, while events go
// straight into BoundedEvents. A refused addition raises an overflow flag that stays up until
// reset, so runProcess can check it after the plug-in returns.
tresult PLUGIN_API ParameterQueue::queryInterface(TUID const iid, void **object)
{
    return vst3::queryInterfaces<ParameterQueue, Vst::IParamValueQueue>(this, iid, object);
}

tresult PLUGIN_API ParameterQueue::getPoint(int32 index, int32 &offset, Vst::ParamValue &value)
{
    if (index < 0 || index >= count)
        return kInvalidArgument;
    offset = points[index].offset;
    value = points[index].value;
    return kResultOk;
}

tresult PLUGIN_API ParameterQueue::addPoint(int32 offset, Vst::ParamValue value, int32 &index)
{
    // -0 passes: it compares equal to 0.
    if (offset < 0 || !std::isfinite(value) || value < 0.0 || value > 1.0) {
        // Bad values raise the flag too, so the block faults even if the plug-in ignores the
        // returned code.
        overflow = true;
        return kInvalidArgument;
    }
    int32 at = 0;
    // Points stay sorted by offset, one per offset: with points at 0 and 64, adding 32 stops at
    // index 1 and moves 64 to index 2.
    while (at < count && points[at].offset < offset)
        ++at;
    index = at;
    // Tested before the capacity, so a full queue still accepts a new value for an offset it
    // holds.
    if (at < count && points[at].offset == offset) {
        points[at].value = value;
        return kResultOk;
    }
    if (count >= ListCapacity) {
        overflow = true;
        return kResultFalse;
    }
    // Runs from the end down, so no point is overwritten before it has been copied.
    for (int32 i = count; i > at; --i)
        points[i] = points[i - 1];
    points[at] = ParameterRequest{id, value, offset, 0};
    ++count;
    return kResultOk;
}

tresult PLUGIN_API BoundedChanges::queryInterface(TUID const iid, void **object)
{
    return vst3::queryInterfaces<BoundedChanges, Vst::IParameterChanges>(this, iid, object);
}

Vst::IParamValueQueue *PLUGIN_API BoundedChanges::getParameterData(int32 index)
{
    return index >= 0 && index < used ? &queues[index] : nullptr;
}

Vst::IParamValueQueue *PLUGIN_API BoundedChanges::addParameterData(Vst::ParamID const &id, int32 &index)
{
    for (int32 i = 0; i < used; ++i) {
        if (queues[i].id == id) {
            index = i;
            return &queues[i];
        }
    }
    if (used >= ListCapacity) {
        overflow = true;
        return nullptr;
    }
    // Clears what an earlier block left in this slot; BoundedChanges::reset does not touch the
    // queues.
    queues[used].reset(id);
    index = used;
    return &queues[used++];
}

bool BoundedChanges::anyQueueOverflow() const
{
    bool overflowed = false;
    // Stops at used, since slots beyond it may still carry a flag from an earlier block.
    for (int32 i = 0; i < used; ++i)
        overflowed |= queues[i].overflow;
    return overflowed;
}

tresult PLUGIN_API BoundedEvents::queryInterface(TUID const iid, void **object)
{
    return vst3::queryInterfaces<BoundedEvents, Vst::IEventList>(this, iid, object);
}

tresult PLUGIN_API BoundedEvents::getEvent(int32 index, Vst::Event &event)
{
    if (index < 0 || index >= count)
        return kInvalidArgument;
    event = events[index];
    return kResultOk;
}

tresult PLUGIN_API BoundedEvents::addEvent(Vst::Event &event)
{
    if (count >= ListCapacity) {
        overflow = true;
        return kResultFalse;
    }
    events[count++] = event;
    return kResultOk;
}

} // namespace parv::plugin

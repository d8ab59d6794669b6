/*
 * Declares the lists through which runProcess passes parameter changes and events to the plug-in
 * and gets them back. BoundedChanges holds the queues and hands out pointers into its own array,
 * and each queue in use carries the points of one parameter id. Only entries below used or count
 * are valid; what lies beyond is left from earlier blocks. Each list must be reset before a block,
 * which also makes its slots available again, so pointers from the previous block must not be
 * kept.
 */
#pragma once

// Fixed-capacity parameter changes and event lists handed to process: 128 queues of 128 points, 128
// events. The plug-in calls these on the audio thread: no allocation, and an overflow is flagged, not grown.
// They live inside their owner, so reference counting never deletes them.

#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <cstdint>

namespace parv::plugin {

// Serves both as a ring entry and as a queue point. The revision matters only in the ring, where
// runProcess takes it as the block's revision; addPoint stores 0.
struct ParameterRequest {
    std::uint32_t id = 0;
    double value = 0;
    std::int32_t offset = 0;
    std::uint64_t revision = 0;
};

// runProcess also takes at most this many requests per call, so even 128 different ids each find a
// queue.
inline constexpr int ListCapacity = 128;

// The constant count means a reference held by the plug-in keeps nothing alive; the owner must
// outlive every use.
#define PARV_EMBEDDED_REFCOUNT                                                                              \
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }                                           \
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

class ParameterQueue : public Steinberg::Vst::IParamValueQueue {
public:
    Steinberg::tresult PLUGIN_API queryInterface(Steinberg::TUID const iid, void **object) override;
    PARV_EMBEDDED_REFCOUNT
    Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    Steinberg::int32 PLUGIN_API getPointCount() override { return count; }
    Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32 &offset,
        Steinberg::Vst::ParamValue &value) override;
    Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32 offset, Steinberg::Vst::ParamValue value,
        Steinberg::int32 &index) override;
    void reset(std::uint32_t parameter)
    {
        id = parameter;
        count = 0;
        overflow = false;
    }

    std::uint32_t id = 0;
    std::int32_t count = 0;
    // Also set by a point with a negative offset or a value outside 0 to 1, not just by a full
    // queue.
    bool overflow = false;
    ParameterRequest points[ListCapacity];
};

class BoundedChanges : public Steinberg::Vst::IParameterChanges {
public:
    Steinberg::tresult PLUGIN_API queryInterface(Steinberg::TUID const iid, void **object) override;
    PARV_EMBEDDED_REFCOUNT
    Steinberg::int32 PLUGIN_API getParameterCount() override { return used; }
    Steinberg::Vst::IParamValueQueue *PLUGIN_API getParameterData(Steinberg::int32 index) override;
    Steinberg::Vst::IParamValueQueue *PLUGIN_API addParameterData(Steinberg::Vst::ParamID const &id,
        Steinberg::int32 &index) override;
    // Costs the same after 1 queue or 128, because each queue is cleared when addParameterData
    // takes it.
    void reset()
    {
        used = 0;
        overflow = false;
    }
    // Some queue in use overflowed.
    bool anyQueueOverflow() const;

    ParameterQueue queues[ListCapacity];
    std::int32_t used = 0;
    // Set when a 129th id asks for a queue. Lost points are flagged in the queue itself, so a full
    // check also needs anyQueueOverflow.
    bool overflow = false;
};

class BoundedEvents : public Steinberg::Vst::IEventList {
public:
    Steinberg::tresult PLUGIN_API queryInterface(Steinberg::TUID const iid, void **object) override;
    PARV_EMBEDDED_REFCOUNT
    Steinberg::int32 PLUGIN_API getEventCount() override { return count; }
    Steinberg::tresult PLUGIN_API getEvent(Steinberg::int32 index, Steinberg::Vst::Event &event) override;
    Steinberg::tresult PLUGIN_API addEvent(Steinberg::Vst::Event &event) override;
    void reset()
    {
        count = 0;
        overflow = false;
    }

    Steinberg::Vst::Event events[ListCapacity];
    std::int32_t count = 0;
    bool overflow = false;
};

#undef PARV_EMBEDDED_REFCOUNT

} // namespace parv::plugin

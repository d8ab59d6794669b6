// Audio thread: one block through the hosted plug-in, and the zero-frame flush of pending parameter
// requests. Nothing here allocates, locks or waits; every list and buffer was made by set-up.

#include "host/WorkerPluginImpl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parv::plugin {

using namespace Steinberg;

namespace {

inline float finiteOrZero(float value)
{
    return std::isfinite(value) ? value : 0.0f;
}

// One-channel buses take the average of the pair; two-channel buses take left and right.
void fillBus(Vst::AudioBusBuffers &bus, float const *interleaved, int frames)
{
    bus.silenceFlags = 0;
    if (bus.numChannels == 1) {
        float *mono = bus.channelBuffers32[0];
        for (int i = 0; i < frames; ++i)
            mono[i] = finiteOrZero((interleaved[2 * i] + interleaved[2 * i + 1]) * 0.5f);
    } else if (bus.numChannels >= 2) {
        float *left = bus.channelBuffers32[0];
        float *right = bus.channelBuffers32[1];
        for (int i = 0; i < frames; ++i) {
            left[i] = finiteOrZero(interleaved[2 * i]);
            right[i] = finiteOrZero(interleaved[2 * i + 1]);
        }
    }
}

void clearBus(Vst::AudioBusBuffers &bus, int frames, std::uint64_t silence)
{
    bus.silenceFlags = silence;
    for (int32 c = 0; c < bus.numChannels; ++c)
        std::memset(bus.channelBuffers32[c], 0, std::size_t(frames) * sizeof(float));
}

} // namespace

bool WorkerPlugin::process(float const *input, float const *sidechain, float *output, int frames) noexcept
{
    return d->processBlock(input, sidechain, output, frames);
}

bool WorkerPlugin::Impl::processBlock(float const *input, float const *sidechain, float *output, int frames) noexcept
{
    if (!output || frames < 0 || frames > maxFrames)
        return false;
    std::memset(output, 0, std::size_t(frames) * 2 * sizeof(float));
    // Acquire: restart flags raised from the plug-in's own threads.
    std::uint32_t const flags = restartFlags.load(std::memory_order_acquire);
    if (!input || !active.load(std::memory_order_acquire) || fault.load(std::memory_order_relaxed)
        || (flags & (IoChanged | LatencyChanged)) || (sidechainRequested && !sidechain) || !processor)
        return false;

    for (int32 i = 0; i < processData.numInputs; ++i)
        clearBus(processData.inputs[i], frames, ~std::uint64_t(0));
    fillBus(processData.inputs[mainInput], input, frames);
    if (sidechainRequested)
        fillBus(processData.inputs[sidechainBus], sidechain, frames);
    for (int32 i = 0; i < processData.numOutputs; ++i)
        clearBus(processData.outputs[i], frames, i == mainOutput ? 0 : ~std::uint64_t(0));

    if (!runProcess(frames)) {
        std::memset(output, 0, std::size_t(frames) * 2 * sizeof(float));
        return false;
    }
    Vst::AudioBusBuffers const &out = processData.outputs[mainOutput];
    float const *left = out.channelBuffers32[0];
    float const *right = out.numChannels >= 2 ? out.channelBuffers32[1] : left;
    for (int i = 0; i < frames; ++i) {
        if (!std::isfinite(left[i]) || !std::isfinite(right[i])) {
            fault.store(true, std::memory_order_release);
            std::memset(output, 0, std::size_t(frames) * 2 * sizeof(float));
            return false;
        }
        output[2 * i] = left[i];
        output[2 * i + 1] = right[i];
    }
    return true;
}

// Parameter lists, the plug-in's process call and the returned values; false after setting the fault.
bool WorkerPlugin::Impl::runProcess(int frames) noexcept
{
    inputChanges.reset();
    outputChanges.reset();
    inputEvents.reset();
    outputEvents.reset();
    auto faultExit = [this] {
        fault.store(true, std::memory_order_release);
        return false;
    };

    std::uint64_t blockRevision = appliedRevision.load(std::memory_order_relaxed); // only we write it
    std::int32_t const lastOffset = (frames > 0 ? frames : 1) - 1;
    // Carried values go first and alone until all are given, so a newer request never precedes an older one
    // and the block's lists never run out of queues.
    bool const carrying = frames > 0 && carriedCount > 0;
    if (carrying && !addCarried())
        return faultExit();
    std::uint64_t read = ringRead.load(std::memory_order_relaxed);                 // only we write it
    std::uint64_t const written = ringWrite.load(std::memory_order_acquire);       // the slots are then visible
    for (int taken = 0; taken < ListCapacity && read != written && !carrying; ++taken) {
        ParameterRequest const entry = ring[read % RingSlots];
        ringRead.store(++read, std::memory_order_release); // the main thread may reuse the slot
        pendingCount.fetch_sub(1, std::memory_order_acq_rel);
        int32 queueIndex = 0;
        Vst::IParamValueQueue *queue = inputChanges.addParameterData(entry.id, queueIndex);
        if (!queue)
            return faultExit();
        int32 pointIndex = 0;
        if (queue->addPoint(entry.offset < lastOffset ? entry.offset : lastOffset, entry.value, pointIndex) != kResultOk)
            return faultExit();
        if (frames == 0)
            carryFlushed(entry.id, entry.value);
        blockRevision = entry.revision;
    }

    processData.numSamples = frames;
    tresult result = kResultFalse;
    try {
        if (frames > 0) {
            result = processor->process(processData);
        } else {
            Vst::ProcessData empty = processData;
            empty.numInputs = empty.numOutputs = 0;
            empty.inputs = empty.outputs = nullptr;
            result = processor->process(empty);
        }
    } catch (...) {
        return faultExit();
    }
    if (result != kResultOk || outputChanges.overflow || outputChanges.anyQueueOverflow() || outputEvents.overflow)
        return faultExit();

    for (int32 q = 0; q < outputChanges.used; ++q) {
        ParameterQueue &queue = outputChanges.queues[q];
        int32 offset = 0;
        Vst::ParamValue value = 0;
        if (queue.count <= 0 || queue.getPoint(queue.count - 1, offset, value) != kResultOk)
            continue;
        auto entry = returned.find(queue.id);
        auto const info = parameterTable.find(queue.id);
        if (entry == returned.end() || info == parameterTable.end() || !std::isfinite(value)
            || value < 0.0 || value > 1.0 || offset < 0 || offset > lastOffset)
            return faultExit();
        bool const readOnly = (info->second.flags & Vst::ParameterInfo::kIsReadOnly) != 0;
        ReturnedParameter &slot = entry->second;
        std::uint64_t const sequence = slot.sequence.load(std::memory_order_relaxed);
        // A value the plug-in repeats under the same request revision tells the controller nothing new; counting
        // it would make every capture taken while the plug-in plays see the returned count move. Relaxed: this
        // thread is the slot's only writer.
        if (sequence != 0 && slot.revision.load(std::memory_order_relaxed) == blockRevision
            && slot.value.load(std::memory_order_relaxed) == value)
            continue;
        slot.sequence.store(sequence + 1, std::memory_order_relaxed); // odd: being written
        std::atomic_thread_fence(std::memory_order_release);
        (readOnly ? returnedOutputCount : returnedCount).fetch_add(1, std::memory_order_relaxed);
        slot.value.store(value, std::memory_order_relaxed);
        slot.revision.store(blockRevision, std::memory_order_relaxed);
        slot.sequence.store(sequence + 2, std::memory_order_release); // even: complete
    }
    appliedRevision.store(blockRevision, std::memory_order_release);
    processContext.projectTimeSamples += frames;
    return true;
}

void WorkerPlugin::Impl::carryFlushed(std::uint32_t id, double value) noexcept
{
    auto const at = std::lower_bound(carriedIds.begin(), carriedIds.end(), id);
    if (at == carriedIds.end() || *at != id)
        return; // the ring holds only ids of the parameter table
    std::int32_t &slot = carriedAt[std::size_t(at - carriedIds.begin())];
    if (slot < 0) {
        slot = std::int32_t(carriedCount++);
        carried[std::size_t(slot)].id = id;
    }
    carried[std::size_t(slot)].value = value;
}

// Up to one list's worth of carried values at offset 0, taken from the end; false when the list refused one.
bool WorkerPlugin::Impl::addCarried() noexcept
{
    for (int taken = 0; taken < ListCapacity && carriedCount > 0; ++taken) {
        CarriedValue const value = carried[--carriedCount];
        auto const at = std::lower_bound(carriedIds.begin(), carriedIds.end(), value.id);
        carriedAt[std::size_t(at - carriedIds.begin())] = -1;
        int32 queueIndex = 0;
        Vst::IParamValueQueue *queue = inputChanges.addParameterData(value.id, queueIndex);
        int32 pointIndex = 0;
        if (!queue || queue->addPoint(0, value.value, pointIndex) != kResultOk)
            return false;
    }
    return true;
}

bool WorkerPlugin::flushParameters() noexcept
{
    Impl &p = *d;
    if (p.pendingCount.load(std::memory_order_acquire) == 0)
        return true;
    if (!p.active.load(std::memory_order_acquire) || !p.processor)
        return false;
    for (int call = 0; call < 8 && p.pendingCount.load(std::memory_order_acquire) > 0; ++call) {
        if (!p.runProcess(0))
            return false;
    }
    return p.pendingCount.load(std::memory_order_acquire) == 0;
}

} // namespace parv::plugin

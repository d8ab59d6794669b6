/*
 * Builds the bus and channel buffer tables that a plug-in's process call reads, sized from what
 * the component reports. prepare drops the old tables, fills input and then output through
 * prepareDirection, and only then publishes counts and pointers in the ProcessData base. A failure
 * on the way returns everything to the empty state.
 */
#include "vst3/HostProcessData.h"

namespace parv::vst3 {

using namespace Steinberg;

HostProcessData::HostProcessData()
{
    processMode = Vst::kRealtime;
    symbolicSampleSize = Vst::kSample32;
    numSamples = 0;
    numInputs = numOutputs = 0;
    inputs = outputs = nullptr;
    inputParameterChanges = nullptr;
    outputParameterChanges = nullptr;
    inputEvents = outputEvents = nullptr;
    processContext = nullptr;
}

HostProcessData::~HostProcessData()
{
    unprepare();
}

bool HostProcessData::prepareDirection(Vst::IComponent &component, Vst::BusDirection direction,
    std::vector<Vst::AudioBusBuffers> &buses, std::vector<std::vector<float *>> &pointers)
{
    int32 const count = component.getBusCount(Vst::kAudio, direction);
    // Bounds what the plug-in reports before memory is allocated from it; a count of 0 is valid
    // and leaves the direction without buses.
    if (count < 0 || count > 64)
        return false;
    buses.assign(std::size_t(count), Vst::AudioBusBuffers{});
    // Sized in full up front, so the inner vectors never move while the loop takes addresses from
    // them.
    pointers.assign(std::size_t(count), {});
    for (int32 i = 0; i < count; ++i) {
        Vst::BusInfo info{};
        if (component.getBusInfo(Vst::kAudio, direction, i, info) != kResultOk || info.channelCount < 0
            || info.channelCount > 64)
            return false;
        auto &channelPointers = pointers[std::size_t(i)];
        for (int32 c = 0; c < info.channelCount; ++c) {
            storage_.emplace_back(std::size_t(maxSamples_ > 0 ? maxSamples_ : 1), 0.0f);
            // Growing storage_ later moves the inner vectors but not their heap blocks, so this
            // address stays valid.
            channelPointers.push_back(storage_.back().data());
        }
        buses[std::size_t(i)].numChannels = info.channelCount;
        buses[std::size_t(i)].silenceFlags = 0;
        // Taken only after the last push_back, which could otherwise have reallocated the pointer
        // array.
        buses[std::size_t(i)].channelBuffers32 = channelPointers.empty() ? nullptr : channelPointers.data();
    }
    return true;
}

bool HostProcessData::prepare(Vst::IComponent &component, int32 samples, int32 sampleSize)
{
    // Runs before the argument checks, so a rejected call also discards the previous buffers.
    unprepare();
    if (sampleSize != Vst::kSample32 || samples < 1)
        return false;
    maxSamples_ = samples;
    symbolicSampleSize = sampleSize;
    if (!prepareDirection(component, Vst::kInput, inputBuses_, inputPointers_)
        || !prepareDirection(component, Vst::kOutput, outputBuses_, outputPointers_)) {
        unprepare();
        return false;
    }
    numInputs = int32(inputBuses_.size());
    numOutputs = int32(outputBuses_.size());
    inputs = inputBuses_.empty() ? nullptr : inputBuses_.data();
    outputs = outputBuses_.empty() ? nullptr : outputBuses_.data();
    return true;
}

void HostProcessData::unprepare()
{
    // Resets the base fields along with the vectors they point into, so none is left dangling.
    numInputs = numOutputs = 0;
    inputs = outputs = nullptr;
    inputBuses_.clear();
    outputBuses_.clear();
    inputPointers_.clear();
    outputPointers_.clear();
    storage_.clear();
    maxSamples_ = 0;
}

} // namespace parv::vst3

#pragma once

// The process data handed to a plug-in's process call, owning one zeroed 32-bit channel buffer per channel
// of every bus. prepare allocates (main thread); the audio thread only fills and reads the buffers.

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <vector>

namespace parv::vst3 {

class HostProcessData : public Steinberg::Vst::ProcessData {
public:
    HostProcessData();
    ~HostProcessData();
    HostProcessData(HostProcessData const &) = delete;
    HostProcessData &operator=(HostProcessData const &) = delete;

    // Buses and channel counts as the component reports them now, each channel maxSamples long.
    bool prepare(Steinberg::Vst::IComponent &component, Steinberg::int32 maxSamples, Steinberg::int32 sampleSize);
    void unprepare();
    Steinberg::int32 maxSamples() const { return maxSamples_; }

private:
    bool prepareDirection(Steinberg::Vst::IComponent &component, Steinberg::Vst::BusDirection direction,
        std::vector<Steinberg::Vst::AudioBusBuffers> &buses, std::vector<std::vector<float *>> &pointers);

    std::vector<Steinberg::Vst::AudioBusBuffers> inputBuses_;
    std::vector<Steinberg::Vst::AudioBusBuffers> outputBuses_;
    std::vector<std::vector<float *>> inputPointers_;
    std::vector<std::vector<float *>> outputPointers_;
    std::vector<std::vector<float>> storage_;
    Steinberg::int32 maxSamples_ = 0;
};

} // namespace parv::vst3

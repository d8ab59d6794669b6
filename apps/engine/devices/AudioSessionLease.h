#pragma once

// The ownership token of one prepared or running audio session: its audio host, prepared plans, endpoint
// transport and everything they reference. Held on the main thread through a shared pointer made by the
// device-work service, whose deleter hands the lease to the retire thread: the destructor, which closes devices
// and finishes a routing write, runs there and nowhere else. Reserved empty, the same type carries retired
// application sources or a start's routing write to that thread.

#include "audio/WasapiAudio.h"
#include "graph/NativeInstance.h"

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace parv::audio {
class RunSafety;
}

namespace parv::engine {

class AudioStopContext;
class EndpointTransport;
class ExternalMusic;
class RoutingSettingsWrite;

class AudioSessionLease {
public:
    static constexpr std::size_t CaptureSlots = 64;
    static constexpr std::size_t SourceSlots = 64;
    static constexpr std::size_t KeepAliveSlots = 4;
    static constexpr std::size_t SampleBlockSlots = 16;

    AudioSessionLease(std::shared_ptr<parv::audio::RunSafety> runSafety, std::shared_ptr<AudioStopContext> stopContext);
    // In order: plans, audio host, captures and sources (ascending), transport, kept handles, sample blocks, the
    // routing write's finish, the routing retirement, native instances, stop context, run-safety word.
    ~AudioSessionLease();
    AudioSessionLease(const AudioSessionLease &) = delete;
    AudioSessionLease &operator=(const AudioSessionLease &) = delete;

    std::shared_ptr<parv::audio::RunSafety> runSafety;
    std::shared_ptr<AudioStopContext> stopContext;
    std::shared_ptr<RoutingSettingsWrite> routingWrite;
    std::shared_ptr<AudioSessionLease> routingRetirement;
    // The output-silence flag the host and transport read on their own threads; changed by exchange.
    std::atomic<bool> silenced{true};
    std::unique_ptr<WasapiAudio> audio;
    std::unique_ptr<WasapiAudio::PreparedPlans> plans;
    std::unique_ptr<EndpointTransport> transport;
    std::array<std::shared_ptr<void>, CaptureSlots> captures;
    std::array<std::unique_ptr<ExternalMusic>, SourceSlots> sources;
    std::array<std::shared_ptr<const void>, KeepAliveSlots> keepAlive;
    NativeInstanceMap nativeInstances;
    std::array<std::shared_ptr<const std::vector<float>>, SampleBlockSlots> sampleBlocks;
};

} // namespace parv::engine

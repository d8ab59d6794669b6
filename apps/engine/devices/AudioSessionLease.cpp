// Runs on the device-work retire thread (the destructor) or wherever a lease is built.

#include "devices/AudioSessionLease.h"

#include "audio/EndpointTransport.h"
#include "audio/RunSafety.h"
#include "runtime/RoutingSettingsWrite.h"
#include "sources/ExternalMusic.h"

namespace parv::engine {

AudioSessionLease::AudioSessionLease(std::shared_ptr<parv::audio::RunSafety> safety,
                                     std::shared_ptr<AudioStopContext> context)
    : runSafety(std::move(safety)), stopContext(std::move(context))
{
}

AudioSessionLease::~AudioSessionLease()
{
    // The plans may still reference the host's devices; the host goes before what it captured from and played
    // to; the write is finished only once every device of the session is closed.
    plans.reset();
    audio.reset();
    for (auto &capture : captures)
        capture.reset();
    for (auto &source : sources)
        source.reset();
    transport.reset();
    for (auto &handle : keepAlive)
        handle.reset();
    for (auto &block : sampleBlocks)
        block.reset();
    if (routingWrite)
        routingWrite->finish();
    // A session lease holds its start's routing retirement: that write finishes when this last holder lets go.
    routingRetirement.reset();
    routingWrite.reset();
    nativeInstances.clear();
    stopContext.reset();
    runSafety.reset();
}

} // namespace parv::engine

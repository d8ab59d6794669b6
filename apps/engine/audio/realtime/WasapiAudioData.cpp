// The private state's construction and destruction: every ring, buffer and statistic is made here, once
// per host, before any thread of the host runs.

#include "audio/realtime/WasapiAudioData.h"

#include "audio/EndpointTransport.h"
#include "audio/realtime/AnalysisPass.h"
#include "audio/realtime/MonitorStage.h"
#include "audio/NativeResourceSafety.h"
#include "audio/RunSafety.h"
#include "graph/SessionGraph.h"

namespace parv::engine {

namespace private_audio {

HostCommand::HostCommand()
{
    // The gain plan's defaults: every entry id 0 with gain 1, counts 0.
    for (auto &entry : gains.channels)
        entry = {};
    for (auto &entry : gains.sends)
        entry = {};
    for (auto &entry : gains.mixes)
        entry = {};
}

} // namespace private_audio

WasapiAudio::Data::Data(std::atomic<bool> &emergency) : private_audio::SessionAudioHost(emergency)
{}

// The host's stop joins both threads before the state goes. A thread still joinable here would outlive
// the memory it runs on, so it is stopped and joined rather than left to terminate the process.
WasapiAudio::Data::~Data()
{
    if (producer.joinable() || analysis.joinable()) {
        stopRequest.store(true);
        analysisStop.store(true);
        wake.release();
        analysisWake.release();
        if (producer.joinable())
            producer.join();
        if (analysis.joinable())
            analysis.join();
    }
}

} // namespace parv::engine

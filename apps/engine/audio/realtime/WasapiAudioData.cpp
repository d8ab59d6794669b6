// The private state's construction: every ring, buffer and statistic is made here, once per host.

#include "audio/realtime/WasapiAudioData.h"
#include "devices/NativeResourceSafety.h"
#include "audio/realtime/MonitorStage.h"
#include "devices/RunSafety.h"
#include "graph/SessionGraph.h"

namespace parv::engine {

namespace private_audio {

HostCommand::HostCommand()
{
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

// Both threads have been joined by the host's stop.
WasapiAudio::Data::~Data() = default;

} // namespace parv::engine

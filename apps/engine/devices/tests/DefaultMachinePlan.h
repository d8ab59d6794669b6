#pragma once

// The start-up routing of the simulated default machine that the running-audio tests start with: the microphone
// into "source-mic", the speakers playing the monitor mix and "Parv" the live mix. Header only.

#include "devices/DeviceInventory.h"
#include "devices/StartupRouting.h"

#include <QJsonObject>

namespace parv::testing {

inline constexpr const char *kDefaultMicrophone = "BuiltInMicrophoneDevice";
inline constexpr const char *kDefaultSpeakers = "BuiltInSpeakerDevice";
inline constexpr const char *kLiveDevice = "io.parv.live.v1";

inline QString endpoint(const char *uid)
{
    return engine::endpointIdForUid(QByteArray(uid));
}

inline QJsonObject stereoBinding(const char *id, const char *mix, const char *uid)
{
    return {{"id", id}, {"mixId", mix}, {"endpointId", endpoint(uid)}, {"left", 0}, {"right", 1}};
}

inline engine::StartupRoutingPlan defaultMachinePlan()
{
    engine::StartupRoutingPlan plan;
    plan.inputs = {QJsonObject{{"sourceId", "source-mic"}, {"endpointId", endpoint(kDefaultMicrophone)},
                               {"left", 0}, {"right", 0}}};
    plan.outputs = {stereoBinding("binding-monitor", "mix-monitor", kDefaultSpeakers),
                    stereoBinding("binding-live", "mix-live", kLiveDevice)};
    plan.input = endpoint(kDefaultMicrophone);
    plan.monitor = endpoint(kDefaultSpeakers);
    plan.output = endpoint(kLiveDevice);
    plan.preferredInputs = plan.inputs;
    plan.preferredOutputs = plan.outputs;
    return plan;
}

} // namespace parv::testing

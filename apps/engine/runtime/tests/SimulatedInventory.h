#pragma once

// The devices the simulated machine lists now, read past the isolation the runtime's tests run under; and
// the simulated machine's built-in devices, to take away and bring back.

#include "base/LiveDevice.h"
#include "devices/DeviceInventory.h"
#include "media/MediaDevices.h"
#include "sim/Simulator.h"
#include "sources/LoopbackCapture.h"

namespace parv::testing {

inline QJsonObject simulatedInventory()
{
    engine::DeviceNativeFacts facts;
    facts.liveDevice = platform::mac::inspectLiveDevice();
    facts.endpointRoles = platform::LoopbackCapture::endpointRoles(facts.liveDevice);
    return engine::deviceInventoryFrom(platform::audioInputs(), platform::audioOutputs(), facts);
}

inline platform::sim::DeviceSpec builtInOutput(bool headphones)
{
    platform::sim::DeviceSpec spec;
    spec.uid = headphones ? QStringLiteral("BuiltInHeadphoneOutputDevice") : QStringLiteral("BuiltInSpeakerDevice");
    spec.name = headphones ? QStringLiteral("External Headphones") : QStringLiteral("Built-in Speakers");
    spec.modelUid = headphones ? QStringLiteral("BuiltInHeadphones") : QStringLiteral("BuiltInSpeakers");
    spec.output.streams = {{2, headphones ? kAudioStreamTerminalTypeHeadphones : kAudioStreamTerminalTypeSpeaker}};
    spec.output.jack = headphones;
    spec.output.volume = 0.5f;
    spec.output.mute = false;
    return spec;
}

// The built-in microphone as the default machine has it.
inline platform::sim::DeviceSpec builtInMicrophone()
{
    platform::sim::DeviceSpec spec;
    spec.uid = QStringLiteral("BuiltInMicrophoneDevice");
    spec.name = QStringLiteral("Built-in Microphone");
    spec.modelUid = QStringLiteral("BuiltInMicrophone");
    spec.transport = kAudioDeviceTransportTypeBuiltIn;
    spec.input.streams = {{1, kAudioStreamTerminalTypeMicrophone}};
    spec.input.volume = 1.0f;
    return spec;
}

// A positive whole number from the environment, else the fallback: the soaks' lengths and seeds.
inline int positiveSetting(const char *name, int fallback)
{
    const QByteArray value = qgetenv(name);
    const int number = value.toInt();
    return number > 0 ? number : fallback;
}

} // namespace parv::testing

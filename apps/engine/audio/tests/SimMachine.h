#pragma once

// Small builders for simulated machines used by the audio tests.

#include "base/LiveDevice.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>

namespace parv::testing {

namespace sim = parv::platform::sim;

inline sim::DeviceSpec stereoDevice(const QString &uid, UInt32 transport, const QString &plugin = {})
{
    sim::DeviceSpec spec;
    spec.uid = uid;
    spec.name = uid;
    spec.transport = transport;
    spec.pluginBundleId = plugin;
    spec.input.streams = {{2, kAudioStreamTerminalTypeLine}};
    spec.output.streams = {{2, kAudioStreamTerminalTypeLine}};
    return spec;
}

inline sim::DeviceSpec outputDevice(const QString &uid, UInt32 transport)
{
    sim::DeviceSpec spec;
    spec.uid = uid;
    spec.name = uid;
    spec.transport = transport;
    spec.output.streams = {{2, kAudioStreamTerminalTypeSpeaker}};
    return spec;
}

inline AudioObjectID addVbCable()
{
    return sim::addDevice(stereoDevice(QString::fromLatin1(parv::platform::mac::VbCableDeviceUid),
        kAudioDeviceTransportTypeVirtual, QString::fromLatin1(parv::platform::mac::VbCableBundleId)));
}

// The default machine without the driver's live device.
inline void machineWithoutNativeDevice()
{
    sim::loadDefaultMachine();
    sim::removeDevice(QStringLiteral("io.parv.live.v1"));
}

// A fixture that starts every test on the default machine and leaves it clean.
class SimulatedMachineTest : public ::testing::Test {
protected:
    void SetUp() override { sim::loadDefaultMachine(); }
    void TearDown() override
    {
        sim::setManualClock(false);
        sim::loadDefaultMachine();
    }
};

} // namespace parv::testing

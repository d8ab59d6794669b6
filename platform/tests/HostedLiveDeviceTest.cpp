// The live device "Parv" playing and recording through the loaded ParvAudio driver: what a procedure plays
// comes back on the device's input exactly 2048 frames later, bit for bit.

#include "server/DriverBundle.h"
#include "server/DriverEndpoint.h"
#include "sim/DeviceEndpoint.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

namespace sim = parv::platform::sim;
using namespace parv::platform::server;

namespace {

// Plays a 997 Hz sine (a different phase per channel) and keeps every input frame it is given.
struct SineClient {
    std::uint64_t frame = 0;
    std::vector<float> heard;
};

float sine(std::uint64_t frame, int channel)
{
    return float(std::sin(2 * M_PI * 997 * double(frame) / 48000 + channel));
}

OSStatus playAndListen(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *in, const AudioTimeStamp *,
    AudioBufferList *out, const AudioTimeStamp *, void *data)
{
    auto *client = static_cast<SineClient *>(data);
    const auto *input = static_cast<const float *>(in->mBuffers[0].mData);
    auto *output = static_cast<float *>(out->mBuffers[0].mData);
    const UInt32 frames = out->mBuffers[0].mDataByteSize / 8;
    for (UInt32 f = 0; f < frames; ++f, ++client->frame) {
        output[2 * f] = sine(client->frame, 0);
        output[2 * f + 1] = sine(client->frame, 1);
        client->heard.push_back(input[2 * f]);
        client->heard.push_back(input[2 * f + 1]);
    }
    return 0;
}

AudioServerPlugInHostInterface quietHost()
{
    AudioServerPlugInHostInterface host{};
    host.PropertiesChanged = [](AudioServerPlugInHostRef, AudioObjectID, UInt32,
                                 const AudioObjectPropertyAddress *) -> OSStatus { return 0; };
    host.RequestDeviceConfigurationChange = [](AudioServerPlugInHostRef, AudioObjectID, UInt64, void *) -> OSStatus {
        return 0;
    };
    return host;
}

} // namespace

TEST(HostedLiveDevice, WhatParvPlaysReturnsBitExact2048FramesLater)
{
    sim::loadDefaultMachine();
    sim::setManualClock(true);
    const AudioServerPlugInHostInterface host = quietHost();
    LoadedDriver loaded;
    QString error;
    ASSERT_TRUE(loadDriverBundle(builtDriverBundle(), QStringLiteral("io.parv.audio.driver"), &host, loaded, error))
        << error.toStdString();
    const QString uid = QStringLiteral("io.parv.live.v1");
    {
        auto endpoint = std::make_shared<DriverEndpoint>(loaded.driver, 3, 4, 8, 1);
        ASSERT_TRUE(endpoint->started());
        sim::setDeviceEndpoint(uid, endpoint);
    }
    const AudioObjectID live = sim::deviceId(uid);
    SineClient client;
    client.heard.reserve(48 * 512 * 2);
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(live, playAndListen, &client, &id), 0);
    ASSERT_EQ(AudioDeviceStart(live, id), 0);
    ASSERT_TRUE(sim::runCycles(live, 512, 48)); // past one lap of the driver's ring
    AudioDeviceStop(live, id);
    AudioDeviceDestroyIOProcID(live, id);
    sim::setDeviceEndpoint(uid, nullptr); // the endpoint stops its IO as it goes
    ASSERT_EQ(client.heard.size(), 48u * 512 * 2);
    for (std::uint64_t f = 0; f < 48 * 512; ++f) {
        for (int c = 0; c < 2; ++c) {
            const float expected = f < 2048 ? 0.0f : sine(f - 2048, c);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(client.heard[2 * f + c]), std::bit_cast<std::uint32_t>(expected))
                << "frame " << f << " channel " << c;
        }
    }
    unloadDriverBundle(loaded);
    sim::setManualClock(false);
}

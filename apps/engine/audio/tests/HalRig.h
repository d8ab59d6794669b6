#pragma once

// A simulated machine under the manual clock, a run-safety word with a live gate token, and helpers to open,
// start and activate devices and to run their cycles, for the device-layer tests.

#include "audio/CoreAudioHal.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace parv::testing {

namespace sim = parv::platform::sim;
using parv::engine::CoreAudioHal;

inline sim::DeviceSpec simpleDevice(const QString &uid, bool input, sim::StreamSpec stream = {2},
    double rate = 48000)
{
    sim::DeviceSpec spec;
    spec.uid = uid;
    spec.name = uid;
    spec.sampleRate = rate;
    (input ? spec.input : spec.output).streams = {stream};
    spec.bufferFrames = 512;
    return spec;
}

class HalRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::reset();
        sim::setManualClock(true);
        safety = std::make_shared<audio::RunSafety>();
        token = safety->issue(0, true, std::nullopt, false).gateToken;
    }
    void TearDown() override
    {
        sim::setProcedureWrapper({});
        sim::clearFaults();
        sim::setManualClock(false);
        sim::loadDefaultMachine();
    }

    std::unique_ptr<CoreAudioHal> open(const QString &uid, std::uint32_t direction,
        std::vector<CoreAudioHal::Pair> pairs = {})
    {
        CoreAudioHal::Request request;
        request.uid = uid;
        request.direction = direction;
        request.pairs = std::move(pairs);
        QString error;
        auto hal = CoreAudioHal::prepare(request, safety, 1, ++resource, error);
        EXPECT_TRUE(hal) << error.toStdString();
        return hal;
    }

    // Opens, starts, lets one cycle witness the lanes and activates the lease under the live token.
    std::unique_ptr<CoreAudioHal> live(const QString &uid, std::uint32_t direction,
        std::vector<CoreAudioHal::Pair> pairs = {}, std::uint32_t frames = 512)
    {
        auto hal = open(uid, direction, std::move(pairs));
        if (!hal)
            return hal;
        QString error;
        EXPECT_TRUE(hal->start(error)) << error.toStdString();
        sim::runCycle(sim::deviceId(uid), frames);
        EXPECT_TRUE(hal->activatePrepared(token));
        sim::takeRecorded(sim::deviceId(uid));
        return hal;
    }

    std::shared_ptr<audio::RunSafety> safety;
    std::uint32_t token = 0;
    std::uint64_t resource = 0;
};

// Interleaved stereo tone blocks at 48 kHz, continuing their phase from call to call.
struct ToneSource {
    double frequency = 1000, amplitude = 0.5;
    std::uint64_t frame = 0;
    std::vector<float> next(std::size_t frames)
    {
        std::vector<float> block(frames * 2);
        for (std::size_t f = 0; f < frames; ++f, ++frame) {
            const float v = float(amplitude * std::sin(2 * M_PI * frequency * double(frame) / 48000.0));
            block[2 * f] = v;
            block[2 * f + 1] = -v;
        }
        return block;
    }
};

} // namespace parv::testing

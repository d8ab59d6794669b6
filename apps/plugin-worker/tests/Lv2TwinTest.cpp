// ZamCompX2's VST3 build through the worker against its LV2 build through lilv: the same DSP, so with the
// same settings and a block length equal to the quantum the output must be identical, bit for bit.

#include "WorkerDriver.h"

#include <parv/testing/Lv2Host.h>

#include <gtest/gtest.h>

#include <QJsonArray>

#include <cmath>
#include <vector>

using namespace parv::plugin::testing;
using parv::plugins::protocol::AudioPacket;
using parv::plugins::protocol::Command;

namespace {

constexpr int Quantum = 64;

// Bursts above full scale around a quiet bed, the same blocks into the worker and the twin; every sample must
// match from the first block on. The energy late in the loud bursts, in and out, goes to the two sums.
void expectTwinOutput(WorkerDriver &worker, parv::testing::Lv2Host &twin, int blocks, double &energyIn,
                      double &energyOut)
{
    std::vector<float> left(Quantum), right(Quantum), side(Quantum, 0.0f), outLeft(Quantum), outRight(Quantum);
    std::vector<float> interleaved(Quantum * 2);
    for (int block = 0; block < blocks; ++block) {
        for (int i = 0; i < Quantum; ++i) {
            int const n = block * Quantum + i;
            float const envelope = (n / 4800) % 2 ? 2.0f : 0.05f;
            left[std::size_t(i)] = envelope * float(std::sin(2.0 * M_PI * 440.0 * n / 48000.0));
            right[std::size_t(i)] = envelope * float(std::sin(2.0 * M_PI * 660.0 * n / 48000.0));
            interleaved[std::size_t(2 * i)] = left[std::size_t(i)];
            interleaved[std::size_t(2 * i + 1)] = right[std::size_t(i)];
        }
        twin.run({left.data(), right.data(), side.data()}, {outLeft.data(), outRight.data()}, Quantum);
        ASSERT_TRUE(worker.pushPacket(interleaved.data(), nullptr));
        AudioPacket out{};
        ASSERT_TRUE(worker.popPacket(out, 2000)) << block;
        for (int i = 0; i < Quantum; ++i) {
            ASSERT_EQ(out.main[2 * i], outLeft[std::size_t(i)]) << block << ':' << i;
            ASSERT_EQ(out.main[2 * i + 1], outRight[std::size_t(i)]) << block << ':' << i;
            if ((block * Quantum + i) % 9600 >= 8000) { // late in a loud burst, after the attack
                energyIn += double(left[std::size_t(i)]) * left[std::size_t(i)];
                energyOut += double(outLeft[std::size_t(i)]) * outLeft[std::size_t(i)];
            }
        }
    }
}

} // namespace

TEST(Lv2Twin, ZamCompX2ThroughTheWorkerEqualsItsLv2Build)
{
    constexpr int Blocks = 300;
    parv::testing::Lv2Host twin("urn:zamaudio:ZamCompX2", 48000.0, Quantum);
    if (!twin.valid())
        GTEST_SKIP() << "ZamCompX2's LV2 build is not installed";
    ASSERT_EQ(twin.audioInputs(), 3u);
    ASSERT_EQ(twin.audioOutputs(), 2u);

    WorkerDriver worker(Quantum);
    ASSERT_TRUE(worker.launched());
    Reply r = worker.open(zamModule("ZamCompX2"), zamClassId("ZamCompX2"));
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    // Default settings on both sides (threshold 0 dB): bursts above full scale drive the compressor.
    ASSERT_TRUE(worker.resume().ok);

    double energyIn = 0;
    double energyOut = 0;
    expectTwinOutput(worker, twin, Blocks, energyIn, energyOut);
    EXPECT_LT(energyOut, 0.5 * energyIn); // the comparison ran with the compressor at work
}

// A value given the way a prepare gives it (sent while running, then delivered by the zero-frame flush of a
// pause, with no audio in between) is in effect from the first block with audio after the resume, though
// ZamCompX2 reads parameter changes only from blocks that carry audio. So is one given while paused, and one
// given before a pause that follows a state restore.
TEST(Lv2Twin, ValuesDeliveredByTheFlushOfAPauseAreHeardFromTheFirstBlock)
{
    constexpr int Blocks = 160;
    constexpr std::uint32_t Threshold = 7; // normalised 0.5 is -40 dB
    enum class Road { FlushedAtPause, SentWhilePaused, FlushedAfterRestore };
    for (Road const road : {Road::FlushedAtPause, Road::SentWhilePaused, Road::FlushedAfterRestore}) {
        SCOPED_TRACE(int(road));
        parv::testing::Lv2Host twin("urn:zamaudio:ZamCompX2", 48000.0, Quantum);
        if (!twin.valid())
            GTEST_SKIP() << "ZamCompX2's LV2 build is not installed";
        ASSERT_TRUE(twin.setControl("thr", -40.0f));

        WorkerDriver worker(Quantum);
        ASSERT_TRUE(worker.launched());
        Reply r = worker.open(zamModule("ZamCompX2"), zamClassId("ZamCompX2"));
        ASSERT_TRUE(r.ok) << r.text().toStdString();
        if (road == Road::FlushedAfterRestore) {
            Reply const saved = worker.exchange(Command::SaveState);
            ASSERT_TRUE(saved.ok) << saved.text().toStdString();
            r = worker.exchange(Command::RestoreState, saved.payload);
            ASSERT_TRUE(r.ok) << r.text().toStdString();
        }
        if (road == Road::SentWhilePaused) {
            ASSERT_TRUE(worker.parameter(Threshold, 0.5).ok);
        } else {
            ASSERT_TRUE(worker.resume().ok);
            ASSERT_TRUE(worker.parameter(Threshold, 0.5).ok);
            r = worker.exchange(Command::Pause);
            ASSERT_TRUE(r.ok) << r.text().toStdString();
        }
        ASSERT_TRUE(worker.resume().ok);

        double energyIn = 0;
        double energyOut = 0;
        expectTwinOutput(worker, twin, Blocks, energyIn, energyOut);
        EXPECT_LT(energyOut, 0.1 * energyIn); // far below what the default threshold lets through
    }
}

// Zam's VST3 builds served by a real worker: a look-ahead latency, a mono-only plug-in, and a saved state
// that brings back the same sound.

#include "WorkerDriver.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <cmath>
#include <cstring>
#include <vector>

using namespace parv::plugin::testing;
using parv::plugins::protocol::AudioPacket;
using parv::plugins::protocol::Command;

namespace {

// Interleaved stereo: left a 440 Hz sine, right a quieter 660 Hz one, so a mono fold shows.
std::vector<float> programme(int frames, float amplitude)
{
    std::vector<float> block(std::size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        block[std::size_t(2 * i)] = amplitude * float(std::sin(2.0 * M_PI * 440.0 * i / 48000.0));
        block[std::size_t(2 * i + 1)] = 0.5f * amplitude * float(std::sin(2.0 * M_PI * 660.0 * i / 48000.0));
    }
    return block;
}

// Pushes `input` through a running worker quantum by quantum; the interleaved output, empty on a lost packet.
std::vector<float> run(WorkerDriver &worker, std::vector<float> const &input)
{
    std::vector<float> output;
    for (std::size_t at = 0; at + 128 <= input.size(); at += 128) {
        AudioPacket packet{};
        if (!worker.pushPacket(input.data() + at, nullptr) || !worker.popPacket(packet, 2000)
            || packet.frames != 64 || !parv::plugins::protocol::finiteAudioPacket(packet))
            return {};
        output.insert(output.end(), packet.main, packet.main + 128);
    }
    return output;
}

std::uint32_t parameterId(QJsonObject const &info, QString const &title)
{
    for (auto const &p : info.value("parameters").toArray())
        if (p.toObject().value("title").toString() == title)
            return std::uint32_t(p.toObject().value("id").toDouble());
    ADD_FAILURE() << "no parameter " << title.toStdString();
    return 0;
}

double valueOf(QJsonObject const &info, std::uint32_t id)
{
    for (auto const &p : info.value("parameters").toArray())
        if (std::uint32_t(p.toObject().value("id").toDouble()) == id)
            return p.toObject().value("value").toDouble();
    return -1.0;
}

} // namespace

// The look-ahead of ZaMaximX2 is reported in the info, in the shared block, and heard as a delay.
TEST(ZamServe, MaximiserLatencyInInfoBlockAndSound)
{
    WorkerDriver worker;
    ASSERT_TRUE(worker.launched()) << worker.launchError();
    Reply r = worker.open(zamModule("ZaMaximX2"), zamClassId("ZaMaximX2"));
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    EXPECT_EQ(r.json().value("latencyFrames").toInt(), 480);
    EXPECT_EQ(worker.shared().latencyFrames.load(), 480u);
    ASSERT_TRUE(worker.resume().ok);
    r = worker.exchange(Command::Info);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.json().value("latencyFrames").toInt(), 480);
    EXPECT_EQ(worker.shared().latencyFrames.load(), 480u);

    // An impulse-like onset at frame 0: nothing comes out before frame 480, something right after.
    std::vector<float> const out = run(worker, programme(1024, 0.25f));
    ASSERT_EQ(out.size(), 2048u);
    int firstSound = -1;
    for (int i = 0; i < 1024 && firstSound < 0; ++i)
        if (out[std::size_t(2 * i)] != 0.0f)
            firstSound = i;
    EXPECT_GE(firstSound, 480);
    EXPECT_LE(firstSound, 482);
}

// ZamComp is mono only: it opens with one channel, hears (left + right) / 2 and answers on both sides.
TEST(ZamServe, MonoCompressorOpensAndAnswersOnBothChannels)
{
    WorkerDriver worker;
    ASSERT_TRUE(worker.launched()) << worker.launchError();
    Reply r = worker.open(zamModule("ZamComp"), zamClassId("ZamComp"));
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    EXPECT_EQ(r.json().value("channels").toInt(), 1);
    EXPECT_FALSE(r.json().value("sidechain").toBool());
    ASSERT_TRUE(worker.resume().ok);

    std::vector<float> const out = run(worker, programme(2048, 0.5f));
    ASSERT_EQ(out.size(), 4096u);
    double energy = 0.0;
    for (std::size_t i = 0; i < out.size(); i += 2) {
        ASSERT_EQ(out[i], out[i + 1]) << i / 2;
        energy += double(out[i]) * out[i];
    }
    EXPECT_GT(energy, 1.0);
}

// Save, change, restore: the restored worker sounds like a fresh one opened with the saved state, and
// unlike one left at the defaults.
TEST(ZamServe, RestoredStateGivesTheSameOutput)
{
    QString const module = zamModule("ZamCompX2");
    QString const id = zamClassId("ZamCompX2");
    std::vector<float> const input = programme(4096, 0.7f);

    WorkerDriver changed;
    ASSERT_TRUE(changed.launched()) << changed.launchError();
    Reply r = changed.open(module, id);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    std::uint32_t const threshold = parameterId(r.json(), "Threshold");
    std::uint32_t const ratio = parameterId(r.json(), "Ratio");
    ASSERT_TRUE(changed.resume().ok);
    ASSERT_TRUE(changed.parameter(threshold, 0.1).ok);
    ASSERT_TRUE(changed.parameter(ratio, 0.9).ok);
    // Zam's plug-ins take requests only from blocks with audio, not from the pause's zero-frame flush.
    ASSERT_EQ(run(changed, programme(256, 0.1f)).size(), 512u);
    r = changed.exchange(Command::Pause);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    Reply const saved = changed.exchange(Command::SaveState);
    ASSERT_TRUE(saved.ok) << saved.text().toStdString();
    // Changed while paused, still waiting in the request ring: the restore drops them.
    ASSERT_TRUE(changed.parameter(threshold, 1.0).ok);
    ASSERT_TRUE(changed.parameter(ratio, 0.0).ok);
    r = changed.exchange(Command::RestoreState, saved.payload);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    ASSERT_TRUE(changed.resume().ok);
    std::vector<float> const restoredInPlace = run(changed, input);

    WorkerDriver fresh;
    ASSERT_TRUE(fresh.launched());
    r = fresh.open(module, id, false, 48000, saved.payload);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    EXPECT_DOUBLE_EQ(valueOf(r.json(), threshold), 0.1);
    ASSERT_TRUE(fresh.resume().ok);
    std::vector<float> const openedWithState = run(fresh, input);

    WorkerDriver defaults;
    ASSERT_TRUE(defaults.launched());
    ASSERT_TRUE(defaults.open(module, id).ok);
    ASSERT_TRUE(defaults.resume().ok);
    std::vector<float> const atDefaults = run(defaults, input);

    ASSERT_EQ(restoredInPlace.size(), input.size());
    ASSERT_EQ(openedWithState.size(), input.size());
    ASSERT_EQ(atDefaults.size(), input.size());
    EXPECT_EQ(std::memcmp(restoredInPlace.data(), openedWithState.data(), input.size() * sizeof(float)), 0);
    EXPECT_NE(std::memcmp(openedWithState.data(), atDefaults.data(), input.size() * sizeof(float)), 0);
}

// ZamCompX2's meters (read-only outputs) follow the audio, but they carry no state: the parameter revision and
// the returned count stay where they were, so a state taken while audio plays is still current when it is
// checked. A change the engine must read again (a threshold) still moves the revision.
TEST(ZamServe, MetersFollowTheAudioWithoutMovingTheParameterRevision)
{
    WorkerDriver worker;
    ASSERT_TRUE(worker.launched()) << worker.launchError();
    Reply r = worker.open(zamModule("ZamCompX2"), zamClassId("ZamCompX2"));
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    std::uint32_t const level = parameterId(r.json(), "Output Level");
    std::uint32_t const threshold = parameterId(r.json(), "Threshold");
    ASSERT_TRUE(worker.resume().ok);
    ASSERT_EQ(run(worker, programme(1024, 0.01f)).size(), 2048u);
    r = worker.exchange(Command::Info);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    QString const revision = r.json().value("parameterRevision").toString();
    QString const returned = r.json().value("returnedRevision").toString();
    double const quiet = valueOf(r.json(), level);

    ASSERT_EQ(run(worker, programme(8192, 0.9f)).size(), 16384u);
    r = worker.exchange(Command::Info);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    EXPECT_NE(valueOf(r.json(), level), quiet) << "the meter follows the louder audio";
    EXPECT_EQ(r.json().value("parameterRevision").toString(), revision);
    EXPECT_EQ(r.json().value("returnedRevision").toString(), returned);
    Reply const snapshot = worker.exchange(Command::SnapshotActiveState);
    EXPECT_TRUE(snapshot.ok) << snapshot.text().toStdString();
    EXPECT_EQ(worker.shared().parameterRevision.load(), r.json().value("parameterRevision").toString().toULongLong());

    ASSERT_TRUE(worker.parameter(threshold, 0.5).ok);
    r = worker.exchange(Command::Info);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.json().value("parameterRevision").toString(), revision);
}

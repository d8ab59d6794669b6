// What the worker's info document and active-state snapshot say about plug-ins that describe themselves
// in unusual ways: no state, a wide sidechain, a controller that settles requests on its own value, names
// that change while open, and a state taken while the audio keeps running.

#include "TestModule.h"
#include "WorkerDriver.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <cstring>
#include <unistd.h>
#include <vector>

using namespace parv::plugin::testing;
using parv::plugins::protocol::ActiveStateHeader;
using parv::plugins::protocol::AudioPacket;
using parv::plugins::protocol::Command;

namespace {

constexpr std::uint32_t GainId = 0;
constexpr std::uint32_t MixId = 2;
enum Quirk { NoState = 0, WideSidechain = 1, Echoing = 2, Retitling = 3 };

QString quirk(Quirk which)
{
    return testClass(int(which), 6);
}

QJsonObject parameterOf(QJsonObject const &info, std::uint32_t id)
{
    for (QJsonValue const p : info.value("parameters").toArray())
        if (p.toObject().value("id").toInteger() == qint64(id))
            return p.toObject();
    return {};
}

std::vector<float> ramp(int frames)
{
    std::vector<float> block(std::size_t(frames) * 2);
    for (int i = 0; i < frames * 2; ++i)
        block[std::size_t(i)] = float((i % 29) - 14) / 16.0f;
    return block;
}

} // namespace

TEST(Description, InitialStateAndSidechainLayouts)
{
    struct Case {
        QString classId;
        bool sidechain;
        char const *refusal; // null: opens
        char const *initialState;
    };
    Case const cases[] = {
        {quirk(NoState), false, nullptr,
            R"({"capturedBytes":0,"componentCapture":"unsupported","componentResult":3,"controllerSync":"notAttempted"})"},
        {quirk(WideSidechain), true, "插件侧链布局不受支持，已拒绝启动", nullptr},
        {quirk(WideSidechain), false, nullptr, nullptr},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.classId.toStdString() + (c.sidechain ? " with sidechain" : ""));
        WorkerDriver worker;
        ASSERT_TRUE(worker.launched());
        Reply const r = worker.open(testModule("ParvTestQuirks"), c.classId, c.sidechain);
        ASSERT_TRUE(r.delivered);
        if (c.refusal) {
            EXPECT_EQ(r.text(), QString::fromUtf8(c.refusal));
            EXPECT_EQ(worker.exchange(Command::Info).text(), "插件尚未初始化，已拒绝该操作");
            continue;
        }
        ASSERT_TRUE(r.ok) << r.text().toStdString();
        EXPECT_EQ(r.json().value("channels").toInt(), 2);
        if (c.initialState) {
            EXPECT_EQ(QJsonDocument(r.json().value("initialState").toObject()).toJson(QJsonDocument::Compact).toStdString(),
                c.initialState);
        }
    }
}

// The controller settles a request of 0.3 on 0.25 and echoes it: the plug-in processes 0.25, the
// description shows 0.25 as the value and 0.3 as what was asked for.
TEST(Description, ControllerSettlesARequestedValue)
{
    WorkerDriver worker;
    ASSERT_TRUE(worker.launched());
    ASSERT_TRUE(worker.open(testModule("ParvTestQuirks"), quirk(Echoing)).ok);
    ASSERT_TRUE(worker.resume().ok);
    Reply r = worker.parameter(GainId, 0.3);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    QJsonObject gain = parameterOf(worker.exchange(Command::Info).json(), GainId);
    EXPECT_EQ(gain.value("value").toDouble(), 0.25);
    EXPECT_EQ(gain.value("requestedValue").toDouble(), 0.3);
    EXPECT_TRUE(gain.value("pending").toBool());

    auto const in = ramp(64);
    AudioPacket out{};
    ASSERT_TRUE(worker.pushPacket(in.data(), nullptr));
    ASSERT_TRUE(worker.popPacket(out, 2000));
    auto const heard = heardLate(std::vector<float>(in.size(), 0.0f), in);
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(out.main[i], heard[std::size_t(i)] * 0.5f) << i; // gain 0.25 halves
    gain = parameterOf(worker.exchange(Command::Info).json(), GainId);
    EXPECT_EQ(gain.value("value").toDouble(), 0.25);
    EXPECT_FALSE(gain.value("pending").toBool());
}

// A plug-in that renames its parameters and buses (same layout) is described with the new names at once,
// its announcement resolved and the parameter revision raised.
TEST(Description, RenamedParametersAndBusesAreReread)
{
    WorkerDriver worker;
    ASSERT_TRUE(worker.launched());
    Reply r = worker.open(testModule("ParvTestQuirks"), quirk(Retitling), true);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    auto const titles = [](QJsonObject const &info) {
        QStringList names;
        for (QJsonValue const bus : info.value("audioBuses").toArray())
            names << bus.toObject().value("title").toString();
        return (parameterOf(info, GainId).value("title").toString() + " / " + names.join(", ")).toStdString();
    };
    EXPECT_EQ(titles(r.json()), "Gain / Input, Sidechain, Output");
    std::uint64_t const before = r.json().value("parameterRevision").toString().toULongLong();

    ASSERT_TRUE(worker.parameter(MixId, 1.0).ok); // the plug-in renames itself here
    QJsonObject const info = worker.exchange(Command::Info).json();
    EXPECT_EQ(titles(info), "Gain 2 / Input 2, Sidechain 2, Output 2");
    EXPECT_EQ(info.value("restartFlags").toInt(), 0);
    EXPECT_GT(info.value("parameterRevision").toString().toULongLong(), before);
}

// A state taken while the audio runs: refused while paused or while a request is unconsumed; once a block
// consumed it, the header matches the description and the state restored elsewhere sounds the same.
TEST(Description, SnapshotActiveStateWhileProcessing)
{
    WorkerDriver worker;
    ASSERT_TRUE(worker.launched());
    ASSERT_TRUE(worker.open(testModule("ParvTestPlugin"), testClass(0), true).ok);
    EXPECT_EQ(worker.exchange(Command::SnapshotActiveState).text(), "持续处理状态快照需要健康的插件处理状态，未保存过期状态");
    ASSERT_TRUE(worker.resume().ok);
    ASSERT_TRUE(worker.parameter(GainId, 0.25).ok);
    ASSERT_TRUE(worker.parameter(MixId, 0.5).ok);
    EXPECT_EQ(worker.exchange(Command::SnapshotActiveState).text(), "插件状态快照需要健康的处理状态及已消费的参数，未保存过期状态");

    auto const in = ramp(64);
    auto const side = ramp(64);
    AudioPacket out{};
    ASSERT_TRUE(worker.pushPacket(in.data(), side.data()));
    ASSERT_TRUE(worker.popPacket(out, 2000));
    QJsonObject const info = worker.exchange(Command::Info).json(); // its poll hands the reported gain to the controller
    Reply const snapshot = worker.exchange(Command::SnapshotActiveState);
    ASSERT_TRUE(snapshot.ok) << snapshot.text().toStdString();
    ASSERT_GT(snapshot.payload.size(), qsizetype(sizeof(ActiveStateHeader)));
    ActiveStateHeader header;
    std::memcpy(&header, snapshot.payload.constData(), sizeof header);
    EXPECT_EQ(header.parameterRevision, info.value("parameterRevision").toString().toULongLong());
    // The block carries the same revision once the control pump published it.
    for (int waited = 0; waited < 1000 && worker.shared().parameterRevision.load() != header.parameterRevision; waited += 5)
        ::usleep(5000);
    EXPECT_EQ(worker.shared().parameterRevision.load(), header.parameterRevision);
    EXPECT_NE(header.requestRevision, 0u);
    EXPECT_EQ(header.appliedRevision, header.requestRevision);
    EXPECT_EQ(header.latencyFrames, 32u);
    EXPECT_EQ(header.reserved, 0u);
    EXPECT_EQ(header.returnedRevision, info.value("returnedRevision").toString().toULongLong());
    EXPECT_NE(header.returnedRevision, 0u);
    QByteArray const state = snapshot.payload.mid(sizeof header);

    WorkerDriver restored;
    ASSERT_TRUE(restored.launched());
    Reply const r = restored.open(testModule("ParvTestPlugin"), testClass(0), true, 48000, state);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    ASSERT_TRUE(restored.resume().ok);
    AudioPacket again{};
    ASSERT_TRUE(restored.pushPacket(in.data(), side.data()));
    ASSERT_TRUE(restored.popPacket(again, 2000));
    EXPECT_EQ(std::memcmp(again.main, out.main, sizeof out.main), 0);
}

// The test plug-in reports its gain back on every block. Repeating an unchanged value is nothing new: it does
// not move the returned count, so a state taken while it plays on is not refused as changed under the capture.
TEST(Description, AValueReportedAgainUnchangedLeavesTheReturnedCountAlone)
{
    WorkerDriver worker;
    ASSERT_TRUE(worker.launched());
    ASSERT_TRUE(worker.open(testModule("ParvTestPlugin"), testClass(0), true).ok);
    ASSERT_TRUE(worker.resume().ok);
    ASSERT_TRUE(worker.parameter(GainId, 0.25).ok);
    auto const in = ramp(64);
    auto const side = ramp(64);
    AudioPacket out{};
    ASSERT_TRUE(worker.pushPacket(in.data(), side.data()));
    ASSERT_TRUE(worker.popPacket(out, 2000));
    std::uint64_t const first = worker.exchange(Command::Info).json().value("returnedRevision").toString().toULongLong();
    EXPECT_NE(first, 0u);

    for (int block = 0; block < 8; ++block) {
        ASSERT_TRUE(worker.pushPacket(in.data(), side.data()));
        ASSERT_TRUE(worker.popPacket(out, 2000));
    }
    Reply const snapshot = worker.exchange(Command::SnapshotActiveState);
    ASSERT_TRUE(snapshot.ok) << snapshot.text().toStdString();
    ActiveStateHeader header;
    std::memcpy(&header, snapshot.payload.constData(), sizeof header);
    EXPECT_EQ(header.returnedRevision, first);

    ASSERT_TRUE(worker.parameter(GainId, 0.75).ok); // a new value is reported once more
    ASSERT_TRUE(worker.pushPacket(in.data(), side.data()));
    ASSERT_TRUE(worker.popPacket(out, 2000));
    EXPECT_EQ(worker.exchange(Command::Info).json().value("returnedRevision").toString().toULongLong(), first + 1);
}

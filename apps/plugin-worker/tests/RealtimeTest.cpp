// The audio thread's work under the real-time trap: the packet step, the plug-in's process and the flush
// of 1024 pending parameter requests allocate, lock and wait nothing, with the test module and ZamCompX2.

#include "TestModule.h"
#include "WorkerDriver.h"

#include "host/WorkerPlugin.h"
#include "serve/realtime/PacketStep.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <QJsonArray>

#include <memory>
#include <vector>

using namespace parv::plugin;
using namespace parv::plugin::testing;
namespace protocol = parv::plugins::protocol;

namespace {

struct Subject {
    const char *name;
    QString module;
    QString classId;
    bool sidechain;
};

std::vector<Subject> subjects()
{
    QByteArray testId("ParvTestClassA");
    testId.append('\0').append('\0');
    return {
        {"test module", QStringLiteral(PARV_TEST_VST3_DIR "/ParvTestPlugin.vst3"),
            QString::fromLatin1(testId.toHex().toUpper()), true},
        {"ZamCompX2", zamModule("ZamCompX2"), zamClassId("ZamCompX2"), true},
    };
}

// A writable, non-read-only parameter of the opened plug-in.
std::uint32_t writableParameter(WorkerPlugin &plugin)
{
    for (auto const &p : plugin.info().value("parameters").toArray()) {
        if (!p.toObject().value("readOnly").toBool())
            return std::uint32_t(p.toObject().value("id").toDouble());
    }
    return 0;
}

} // namespace

TEST(RealtimePath, PacketStepProcessAndFlushAreClean)
{
    for (Subject const &subject : subjects()) {
        SCOPED_TRACE(subject.name);
        WorkerPlugin plugin;
        QString error;
        ASSERT_TRUE(plugin.open(subject.module, subject.classId, 48000, 64, subject.sidechain, error))
            << error.toStdString();
        ASSERT_TRUE(plugin.activate(true, error)) << error.toStdString();
        std::uint32_t const id = writableParameter(plugin);

        auto shared = std::make_unique<protocol::SharedAudio>();
        protocol::initialiseShared(*shared, 64);
        shared->state = std::uint32_t(protocol::WorkerState::Running);
        shared->holdRequest = 0;
        auto in = std::make_unique<protocol::AudioPacket>();
        auto out = std::make_unique<protocol::AudioPacket>();
        auto engine = std::make_unique<protocol::AudioPacket>();
        engine->frames = 64;
        for (int i = 0; i < 128; ++i)
            engine->main[i] = engine->sidechain[i] = 0.25f * float(i % 7);

        std::uint64_t expected = 1;
        auto serveOne = [&](int block) {
            engine->sequence = std::uint64_t(block + 1);
            ASSERT_EQ(protocol::push(shared->input, *engine), protocol::QueueOk);
            PacketStep step;
            {
                parv::testing::RealtimeGuard guard;
                step = servePacket(*shared, plugin, *in, *out, expected);
                EXPECT_TRUE(guard.clean()) << "allocations " << guard.allocations() << " frees " << guard.frees()
                                           << " locks " << guard.locks() << " waits " << guard.waits();
            }
            ASSERT_EQ(step, PacketStep::Served) << block;
            ASSERT_EQ(protocol::pop(shared->output, *engine), protocol::QueueOk);
        };
        for (int block = 0; block < 64; ++block) {
            if (block % 8 == 0) {
                ASSERT_TRUE(plugin.parameter(id, 0.1 + 0.01 * block, 5, error)) << error.toStdString();
            }
            serveOne(block);
            plugin.pollController();
        }

        // 1024 requests fill the ring; the flush delivers them in zero-frame calls, cleanly.
        for (int i = 0; i < 1024; ++i)
            ASSERT_TRUE(plugin.parameter(id, (i % 100) / 100.0, 0, error)) << i << ' ' << error.toStdString();
        EXPECT_FALSE(plugin.parameter(id, 0.5, 0, error));
        EXPECT_EQ(error, "插件参数队列已满，未应用更改，请稍后重试");
        bool flushed = false;
        {
            parv::testing::RealtimeGuard guard;
            flushed = plugin.flushParameters();
            EXPECT_TRUE(guard.clean()) << "allocations " << guard.allocations() << " frees " << guard.frees()
                                       << " locks " << guard.locks() << " waits " << guard.waits();
        }
        EXPECT_TRUE(flushed);
        EXPECT_TRUE(plugin.parameter(id, 0.5, 0, error)) << error.toStdString();
        // The next block with audio gives the flushed value again, then the newer request, cleanly.
        for (int block = 64; block < 66; ++block)
            serveOne(block);
        ASSERT_TRUE(plugin.activate(false, error));
    }
}

// Values of more parameters than one block's lists hold, delivered by a pause's zero-frame flush, are given
// again over the first blocks with audio, a list's worth per block, and a request that waits behind them
// follows; every block is served cleanly.
TEST(RealtimePath, FlushedValuesOfManyParametersSpreadOverTheFirstBlocks)
{
    WorkerPlugin plugin;
    QString error;
    ASSERT_TRUE(plugin.open(testModule("ParvTestMaxParameters"), testClass(0, 5), 48000, 64, false, error))
        << error.toStdString();
    ASSERT_TRUE(plugin.activate(true, error)) << error.toStdString();
    // Past the gain, mode and mix, whose values would change what the module does.
    std::vector<std::uint32_t> ids;
    for (auto const &p : plugin.info().value("parameters").toArray()) {
        std::uint32_t const id = std::uint32_t(p.toObject().value("id").toDouble());
        if (id > 2 && !p.toObject().value("readOnly").toBool() && ids.size() < 300)
            ids.push_back(id);
    }
    ASSERT_EQ(ids.size(), 300u);
    for (std::uint32_t id : ids)
        ASSERT_TRUE(plugin.parameter(id, 0.5, 0, error)) << error.toStdString();
    ASSERT_TRUE(plugin.flushParameters());
    ASSERT_TRUE(plugin.parameter(ids.front(), 0.75, 0, error)) << error.toStdString();
    auto waiting = [&] {
        for (auto const &p : plugin.info().value("parameters").toArray())
            if (std::uint32_t(p.toObject().value("id").toDouble()) == ids.front())
                return p.toObject().value("pending").toBool();
        return false;
    };
    std::vector<float> in(128, 0.25f), out(128);
    for (int block = 0; block < 4; ++block) {
        EXPECT_TRUE(waiting()) << "the request waits behind the carried values, block " << block;
        bool processed = false;
        {
            parv::testing::RealtimeGuard guard;
            processed = plugin.process(in.data(), nullptr, out.data(), 64);
            EXPECT_TRUE(guard.clean()) << block;
        }
        ASSERT_TRUE(processed) << block;
    }
    EXPECT_FALSE(waiting()) << "the fourth block took it";
    ASSERT_TRUE(plugin.activate(false, error));
}

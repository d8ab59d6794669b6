/*
 * Starts the worker program in serve mode and checks its exit status, its replies and the state it
 * leaves in the shared block. The first two tests spawn it through serveWith and look only at how
 * it ends. The others use WorkerDriver, which launches the worker, exchanges frames on the control
 * socket and passes audio through the shared queues. The long run keeps the order Open, Resume,
 * packets, Pause, SaveState, PauseAndQuit, because a state can be saved only while paused.
 * Expected statuses are 0 for a clean quit, 2 for a refused command line, 3 for a refused
 * transport, 7 for a lost engine and 8 for a malformed header.
 */
#include "WorkerDriver.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace parv::plugin::testing;
using parv::plugins::protocol::Command;
using parv::plugins::protocol::WorkerState;

namespace {

// Interleaved stereo, 440 Hz at 48 kHz, with the right channel at half the left. The phase comes
// from start + i, so a caller that advances start by the block length gets no jump between blocks:
// with 64 frames, the second block begins at frame 64.
std::vector<float> sine(int frames, int start, float amplitude)
{
    std::vector<float> block(std::size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        float const v = amplitude * float(std::sin(2.0 * M_PI * 440.0 * (start + i) / 48000.0));
        block[std::size_t(2 * i)] = v;
        block[std::size_t(2 * i + 1)] = 0.5f * v;
    }
    return block;
}

// Runs the worker in serve mode with the given descriptors as 3 and 4 and extra arguments; its exit status.
// The caller closes its own copies after the spawn, so an accepted transport ends with 7 (engine gone).
int serveWith(int mapping, int control, std::vector<std::string> arguments, int closeAfterSpawn = -1)
{
    pid_t const pid = spawnWorker(std::move(arguments), mapping, control);
    // -1 and -2 lie outside what waitStatus reports for an ended process (0 to 255), so neither a
    // failed spawn nor a timeout can pass for an exit status.
    if (pid == 0)
        return -1;
    // End of stream stays pending on the socket, so it does not matter whether the worker has
    // begun to read when this end closes.
    if (closeAfterSpawn >= 0)
        ::close(closeAfterSpawn);
    int const status = waitStatus(pid, 5000);
    // The negative id signals the whole process group, which spawnWorker makes the worker lead by
    // default. The second wait reaps the killed worker.
    if (status < 0) {
        ::kill(-pid, SIGKILL);
        waitStatus(pid, 5000);
        return -2; // still running: accepted and serving
    }
    return status;
}

} // namespace

TEST(ServeMode, CommandLineRefusals)
{
    // One mistake per line: a surplus argument, a descriptor that is no number, descriptors 0 and
    // 2, the same descriptor twice, 2147483648 (one more than a 32-bit int holds), a misspelt
    // option, and no options at all. With -1 for both descriptors the spawn sets up neither 3 nor
    // 4.
    std::vector<std::vector<std::string>> const lines = {
        {"--serve", "--mapping", "3", "--control", "4", "extra"},
        {"--serve", "--mapping", "x3", "--control", "4"},
        {"--serve", "--mapping", "0", "--control", "4"},
        {"--serve", "--mapping", "3", "--control", "3"},
        {"--serve", "--mapping", "2", "--control", "4"},
        {"--serve", "--mapping", "3", "--control", "2147483648"},
        {"--serve", "--mapping", "3", "--controls", "4"},
        {"--serve"},
    };
    for (auto const &line : lines)
        EXPECT_EQ(serveWith(-1, -1, line), 2) << line[2] << ' ' << line.back();
}

// The inherited block must be private to us and of the block's size (or that size rounded to a page).
TEST(ServeMode, TransportChecks)
{
    struct Case {
        mode_t mode;
        off_t size;
        bool shm;
        int exit; // 7: accepted, then ended by the closed control socket
    };
    // 2101568 bytes are 513 pages of 4096 and 320 bytes more, so the page-rounded size is 514
    // pages, 2105344. 2101569 is neither of the two and is refused. 0640 and 0604 each add one
    // read bit, for the group or for others. A plain temporary file is accepted like shared memory
    // when mode and size fit.
    Case const cases[] = {
        {0600, 2101568, true, 7},
        {0600, 2105344, true, 7},
        {0640, 2101568, true, 3},
        {0600, 2101569, true, 3},
        {0600, 2101568, false, 7},
        {0604, 2101568, false, 3},
    };
    for (auto const &c : cases) {
        int fd = -1;
        if (c.shm) {
            // O_EXCL fails on an existing object of that name instead of reusing it. The name is
            // removed at once; the open descriptor keeps the memory alive.
            fd = ::shm_open("/parv-test-transport", O_RDWR | O_CREAT | O_EXCL, 0600);
            ::shm_unlink("/parv-test-transport");
        } else {
            char name[] = "/tmp/parv-transport-XXXXXX";
            fd = ::mkostemp(name, O_CLOEXEC);
            ::unlink(name);
        }
        ASSERT_GE(fd, 0);
        // The size must be set before the mapping is touched, since access to pages past the end
        // of the file raises SIGBUS. Each size in the table covers the 2101568 bytes mapped below.
        ASSERT_EQ(::ftruncate(fd, c.size), 0);
        // The file was created as 0600. fchmod sets the case's exact mode, which the umask does
        // not reduce.
        ASSERT_EQ(::fchmod(fd, c.mode), 0);
        // MAP_SHARED lets the worker see what initialiseShared writes here, and that has to be
        // done before the spawn.
        void *mapping = ::mmap(nullptr, 2101568, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        parv::plugins::protocol::initialiseShared(*static_cast<parv::plugins::protocol::SharedAudio *>(mapping), 64);
        int pair[2];
        // Close-on-exec keeps pair[0] out of the worker. If the worker inherited it, closing ours
        // would not end the stream and status 7 would not come.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        EXPECT_EQ(serveWith(fd, pair[1], {"--serve", "--mapping", "3", "--control", "4"}, pair[0]), c.exit)
            << std::oct << c.mode << std::dec << ' ' << c.size;
        ::munmap(mapping, 2101568);
        ::close(fd);
        ::close(pair[1]);
    }
}

// A malformed request header ends the worker with 8 and leaves the block Faulted.
TEST(ServeMode, HeaderFaults)
{
    using parv::plugins::protocol::FrameHeader;
    using parv::plugins::protocol::requestHeader;
    struct Case {
        const char *name;
        void (*change)(FrameHeader &);
    };
    Case const cases[] = {
        {"sequence 2 first", [](FrameHeader &h) { h.sequence = 2; }},
        {"command 0", [](FrameHeader &h) { h.command = 0; }},
        {"command 13", [](FrameHeader &h) { h.command = 13; }},
        {"reserved", [](FrameHeader &h) { h.reserved = 1; }},
        {"length", [](FrameHeader &h) { h.length = 50331649; }},
        {"version", [](FrameHeader &h) { h.version = 1; }},
        {"magic", [](FrameHeader &h) { h.magic = 0; }},
    };
    for (auto const &c : cases) {
        // The fault ends the process, so each case needs a worker of its own.
        WorkerDriver worker;
        ASSERT_TRUE(worker.launched()) << worker.launchError();
        // A valid first request: sequence 1, Info, no payload. Each case then spoils one field, so
        // the exit can be put down to that field. No payload follows, so the length case must be
        // refused from the header alone.
        FrameHeader header = requestHeader(1, Command::Info, 0);
        c.change(header);
        ASSERT_TRUE(worker.sendRaw(&header, sizeof header));
        // The wait comes first so that the state read next is final. The driver keeps the block
        // mapped until its destructor, after the worker has gone.
        EXPECT_EQ(worker.waitExit(5000), 8) << c.name;
        EXPECT_EQ(worker.shared().state.load(), std::uint32_t(WorkerState::Faulted)) << c.name;
    }
}

TEST(ServeMode, RefusalsBeforeAndDuringOpen)
{
    WorkerDriver worker;
    ASSERT_TRUE(worker.launched()) << worker.launchError();
    QString const module = zamModule("ZamCompX2");
    QString const id = zamClassId("ZamCompX2");
    // 16 bytes in hexadecimal. This also stops the test when the scan gave no id, since zamClassId
    // then returns an empty string.
    ASSERT_EQ(id.size(), 32);

    // A refusal is still a delivered reply: the text arrives as payload and the next exchange goes
    // on with the following sequence number.
    Reply r = worker.exchange(Command::Info);
    ASSERT_TRUE(r.delivered);
    EXPECT_EQ(r.text(), "插件尚未初始化，已拒绝该操作");

    struct Case {
        QByteArray payload;
        const char *text;
    };
    QByteArray const good = WorkerDriver::openPayload(module, id, 48000, 64, false);
    // replace edits in place, hence the copies of good. The searched texts must match
    // openPayload's spelling exactly; otherwise nothing changes and the valid request would open
    // the module. Quantum 128 disagrees with the 64 this worker was launched with.
    Case const cases[] = {
        {"[1]", "插件初始化 JSON 格式无效，已拒绝启动"},
        {QByteArray(good).replace("\"state\":null", "\"state\":null,\"extra\":1"), "插件初始化字段无效，已拒绝启动"},
        {QByteArray(good).replace("\"sidechain\":false", "\"sidechain\":1"), "插件初始化字段无效，已拒绝启动"},
        {QByteArray(good).replace("48000", "44100.5"), "插件采样率或传输块长度无效，已拒绝启动"},
        {QByteArray(good).replace("\"quantum\":64", "\"quantum\":128"), "插件采样率或传输块长度无效，已拒绝启动"},
        {WorkerDriver::openPayload(module, "00000000000000000000000000000000", 48000, 64, false),
            "插件类型不可用或初始化失败，已拒绝启动"},
    };
    for (auto const &c : cases) {
        r = worker.exchange(Command::Open, c.payload);
        ASSERT_TRUE(r.delivered);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text(), QString::fromUtf8(c.text)) << c.payload.constData();
    }
    // Still not opened and still answering; a lower-case id selects the class.
    r = worker.open(module, id.toLower());
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    r = worker.open(module, id);
    EXPECT_EQ(r.text(), "插件 Worker 已初始化，未重复初始化");
}

// ZamCompX2 through the worker: info, latency, sidechain, audio, parameters, state and a clean quit.
TEST(ServeMode, ZamCompX2ServesAudioAndState)
{
    WorkerDriver worker;
    ASSERT_TRUE(worker.launched()) << worker.launchError();
    Reply r = worker.open(zamModule("ZamCompX2"), zamClassId("ZamCompX2"), true);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    // Compared on the raw bytes, so this holds only for compact JSON without a space after the
    // colon.
    EXPECT_TRUE(r.payload.contains("\"activeStateSnapshot\":true"));
    QJsonObject info = r.json();
    EXPECT_EQ(info.value("channels").toInt(), 2);
    EXPECT_TRUE(info.value("sidechain").toBool());
    EXPECT_TRUE(info.contains("macInteractiveTransport"));
    EXPECT_TRUE(info.value("macAudioThreadScheduling").toObject().value("ready").toBool());
    QJsonArray const parameters = info.value("parameters").toArray();
    ASSERT_FALSE(parameters.isEmpty());
    // Open ends in Paused, the state in which resume() may reset the queues.
    EXPECT_EQ(worker.shared().state.load(), std::uint32_t(WorkerState::Paused));

    // SaveState needs the acknowledged hold: after Resume it is refused, after Pause it works.
    r = worker.resume();
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    EXPECT_EQ(worker.shared().state.load(), std::uint32_t(WorkerState::Running));
    EXPECT_EQ(worker.exchange(Command::SaveState).text(), "捕获插件状态前必须完成受限暂停，未保存过期状态");

    int position = 0;
    // Each answer is taken before the next packet goes in, so the queues hold one packet at most.
    // position carries the sine's phase from block to block.
    for (int block = 0; block < 32; ++block) {
        auto const in = sine(64, position, 0.5f);
        auto const side = sine(64, position, 0.9f);
        ASSERT_TRUE(worker.pushPacket(in.data(), side.data()));
        parv::plugins::protocol::AudioPacket out{};
        ASSERT_TRUE(worker.popPacket(out, 2000)) << block;
        // resume() set the driver's count to 0 and pushPacket adds one before sending, so block 0
        // is answered as 1 and block 31 as 32.
        EXPECT_EQ(out.sequence, std::uint64_t(block + 1));
        EXPECT_EQ(out.frames, 64u);
        EXPECT_TRUE(parv::plugins::protocol::finiteAudioPacket(out));
        position += 64;
    }
    EXPECT_EQ(worker.shared().processedPackets.load(), 32u);

    std::uint32_t firstId = 0;
    for (auto const &p : parameters) {
        // Takes the first writable parameter without steps, so that 0.25 is not rounded to a step.
        if (!p.toObject().value("readOnly").toBool() && p.toObject().value("steps").toInt() == 0) {
            firstId = std::uint32_t(p.toObject().value("id").toDouble());
            break;
        }
    }
    r = worker.parameter(firstId, 0.25, 10);
    EXPECT_TRUE(r.ok) << r.text().toStdString();
    // Values run from 0 to 1 and offsets must fall inside the block: 10 was accepted, 64 is one
    // past the last frame of a 64-frame block.
    EXPECT_EQ(worker.parameter(firstId, 1.5).text(), "插件参数值或采样偏移无效，未应用更改");
    EXPECT_EQ(worker.parameter(firstId, 0.5, 64).text(), "插件参数值或采样偏移无效，未应用更改");

    r = worker.exchange(Command::Pause);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    EXPECT_NE(worker.shared().holdRequest.load(), 0u);
    EXPECT_NE(worker.shared().holdAcknowledged.load(), 0u);
    EXPECT_EQ(worker.shared().state.load(), std::uint32_t(WorkerState::Paused));
    r = worker.exchange(Command::Info);
    ASSERT_TRUE(r.ok);
    for (auto const &p : r.json().value("parameters").toArray()) {
        QJsonObject const object = p.toObject();
        if (std::uint32_t(object.value("id").toDouble()) == firstId) {
            EXPECT_FALSE(object.value("pending").toBool()); // the pause's flush delivered it
            // Still 0.25: the refused 1.5 and the refused 0.5 at offset 64 left no trace.
            EXPECT_DOUBLE_EQ(object.value("requestedValue").toDouble(), 0.25);
        }
    }
    r = worker.exchange(Command::SaveState);
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    QJsonObject const state = r.json();
    // QJsonObject returns its keys sorted, so the order in the reply does not matter.
    EXPECT_EQ(state.keys(), (QStringList{"component", "controller"}));
    EXPECT_FALSE(state.value("component").toString().isEmpty());

    r = worker.exchange(Command::PauseAndQuit);
    // The reply must arrive before the process ends; only then is the exit status awaited.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(worker.waitExit(5000), 0);
}

// Closing the engine's end ends the worker with 7, whatever the main thread does.
TEST(ServeMode, EngineGoneEndsTheWorker)
{
    WorkerDriver worker;
    ASSERT_TRUE(worker.launched()) << worker.launchError();
    worker.closeControl();
    EXPECT_EQ(worker.waitExit(5000), 7);
}

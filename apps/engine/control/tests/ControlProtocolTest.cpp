// The control socket of a real isolated ParvEngine: framing, admission, one controller, controller loss,
// output limits, peer identity and shutdown.

#include "EngineProcess.h"

#include "control/ProcessLock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace parv::enginetest;

namespace {

const QString WrongOwner = "控制权限与当前连接不匹配，请重新连接后重试";
const QString BadId = "请求编号必须是严格递增的正安全整数，重复或旧请求未执行";
const QString Invalid = "无效控制消息";

class Engine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(engine.start());
        ASSERT_TRUE(client.connectTo(engine.socketPath()));
        const auto first = client.next("state");
        ASSERT_TRUE(first);
        firstState = *first;
        ASSERT_TRUE(client.handshake());
        // Settled: the first device check's packet and pending job neither fall among a test's packets nor
        // cut its shutdown short.
        ASSERT_TRUE(client.awaitDeviceInventory());
    }

    QJsonObject line(const QJsonValue &id, const QString &op, const QJsonValue &args = QJsonObject()) const
    {
        QJsonObject request{{"engineInstance", client.instance}, {"ownerGeneration", client.generation}, {"op", op}};
        if (!id.isUndefined())
            request.insert("id", id);
        if (!args.isUndefined())
            request.insert("args", args);
        return request;
    }

    static QByteArray bytes(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n'; }

    IsolatedEngine engine;
    ControlClient client;
    QJsonObject firstState;
};

} // namespace

TEST_F(Engine, FirstStateAndAckShape)
{
    EXPECT_EQ(firstState.value("revision").toInteger(), 1);
    const QJsonObject state = firstState.value("state").toObject();
    EXPECT_EQ(state.value("protocolVersion").toInt(), 2);
    EXPECT_EQ(state.value("mixerSchemaVersion").toInt(), 5);
    EXPECT_EQ(state.value("enginePid").toInteger(), engine.pid());

    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(client.instance).hasMatch());
    EXPECT_EQ(client.generation, "1");
    const QJsonObject ack = client.request("nosuch");
    EXPECT_EQ(ack, (QJsonObject{{"type", "ack"},
                                {"id", 1},
                                {"engineInstance", client.instance},
                                {"ownerGeneration", "1"},
                                {"faultEpoch", 0},
                                {"ok", false},
                                {"error", "不支持的操作：nosuch"}}));
}

TEST_F(Engine, AdmissionSequence)
{
    struct Step
    {
        QJsonObject request;
        QString error; // empty: admitted (and answered by the dispatcher)
    };
    const Step steps[] = {
        {line(1, "x"), ""},
        {line(2, "x"), ""},
        {line(2, "x"), BadId},
        {line(1.5, "x"), BadId},
        {line("3", "x"), BadId},
        {line(9007199254740992.0, "x"), BadId},
        {line(3, "x", QJsonValue(QJsonValue::Null)), Invalid},
        {line(3, "x", QJsonArray()), Invalid},
        {line(3, "x", QJsonValue(QJsonValue::Undefined)), ""}, // args absent: an empty object
        // Refused for its op: the id is not used up.
        {QJsonObject{{"engineInstance", client.instance}, {"ownerGeneration", client.generation}, {"id", 4}, {"op", 1}}, Invalid},
        {line(4, "x"), ""},
        {QJsonObject{{"engineInstance", client.instance}, {"ownerGeneration", 1}, {"id", 5}, {"op", "x"}}, WrongOwner},
        {QJsonObject{{"engineInstance", "0"}, {"ownerGeneration", "1"}, {"id", 5}, {"op", "x"}}, WrongOwner},
        {line(9007199254740991.0, "x"), ""},
    };
    for (const Step &step : steps) {
        const QJsonObject ack = client.requestLine(step.request);
        const QByteArray shown = QJsonDocument(step.request).toJson(QJsonDocument::Compact);
        ASSERT_FALSE(ack.isEmpty()) << shown.constData();
        EXPECT_FALSE(ack.value("ok").toBool());
        EXPECT_EQ(ack.value("error").toString(), step.error.isEmpty() ? "不支持的操作：x" : step.error) << shown.constData();
        EXPECT_EQ(ack.value("id"), step.request.value("id")) << shown.constData();
    }
    // A refused request without an id gets an ack without one.
    ASSERT_TRUE(client.send(bytes(line(QJsonValue(QJsonValue::Undefined), "x"))));
    const auto ack = client.next("ack");
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->contains("id"));
    EXPECT_EQ(ack->value("error").toString(), BadId);
}

TEST_F(Engine, RefusedRequestsWriteNoSettings)
{
    const QString settings = engine.root.root + "/ui/settings-user/Parv/Engine.ini";
    const auto stored = [&settings] {
        QFile file(settings);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray before = stored();
    const QJsonObject mute{{"path", "micMuted"}, {"value", false}};
    QJsonObject wrongOwner = line(1, "set", mute);
    wrongOwner.insert("ownerGeneration", "2");
    const QJsonObject refused[] = {wrongOwner, line(0, "set", mute), line(1, "set", QJsonValue(QJsonValue::Null))};
    for (const QJsonObject &request : refused)
        EXPECT_FALSE(client.requestLine(request).value("ok").toBool());
    EXPECT_EQ(stored(), before);

    // The same change admitted is persisted at once, which is what the check above relies on.
    if (client.request("set", mute).value("ok").toBool())
        EXPECT_NE(stored(), before);
}

TEST_F(Engine, LinesAreServedOnlyWhenComplete)
{
    // Two in one write, the second without its newline; then one split over three writes; then CRLF.
    const QByteArray first = bytes(line(1, "a"));
    QByteArray second = bytes(line(2, "b"));
    second.chop(1);
    ASSERT_TRUE(client.send(first + second));
    EXPECT_EQ(client.next("ack")->value("error").toString(), "不支持的操作：a");
    EXPECT_FALSE(client.next("ack", 300));
    ASSERT_TRUE(client.send("\n"));
    EXPECT_EQ(client.next("ack")->value("error").toString(), "不支持的操作：b");

    const QByteArray third = bytes(line(3, "c"));
    ASSERT_TRUE(client.send(third.left(10)));
    ASSERT_TRUE(client.send(third.mid(10, 20)));
    EXPECT_FALSE(client.next("ack", 200));
    ASSERT_TRUE(client.send(third.mid(30)));
    EXPECT_EQ(client.next("ack")->value("error").toString(), "不支持的操作：c");

    QByteArray crlf = bytes(line(4, "d"));
    crlf.insert(crlf.size() - 1, '\r');
    ASSERT_TRUE(client.send(crlf));
    EXPECT_EQ(client.next("ack")->value("error").toString(), "不支持的操作：d");

    // The longest line the engine takes.
    QByteArray longest = bytes(line(5, "e"));
    longest.chop(1);
    longest.append(QByteArray(2097152 - longest.size(), ' '));
    ASSERT_TRUE(client.send(longest + "\n"));
    EXPECT_EQ(client.next("ack")->value("error").toString(), "不支持的操作：e");
}

TEST_F(Engine, FramingViolationsDisconnectWithoutReplyAndTheNextControllerIsServed)
{
    QByteArray tooLong = bytes(line(1, "e"));
    tooLong.chop(1);
    tooLong.append(QByteArray(2097153 - tooLong.size(), ' '));
    // A number Qt's reader takes but JSON does not: closed as well, never acknowledged.
    const QByteArray looseNumber = R"({"id":1,"op":"set","args":{"path":"monitor.mic","value":.5}})" "\n";
    const QByteArray violations[] = {"[1,2]\n",      "{\"id\":\n",   "\n", "\"text\"\n", tooLong + "\n",
                                     QByteArray(2097153, ' '), looseNumber};
    int generation = 1;
    for (const QByteArray &violation : violations) {
        ASSERT_TRUE(client.send(violation));
        // No reply: only a state packet the engine broadcast on its own before it read the line may arrive.
        qint64 received = -1;
        QByteArray data;
        EXPECT_TRUE(client.waitForClose(5000, &received, &data)) << violation.left(10).constData();
        for (const QByteArray &packet : data.split('\n')) {
            if (packet.isEmpty())
                continue;
            const QJsonObject object = QJsonDocument::fromJson(packet).object();
            if (!object.isEmpty())
                EXPECT_EQ(object.value("type").toString(), "state") << violation.left(10).constData();
            else // cut off by the close: a part of a broadcast, never a reply
                EXPECT_FALSE(packet.contains("\"ack\"") || packet.contains("\"type\":\"error\""))
                    << violation.left(10).constData();
        }

        // Loss advanced the owner once, admission once more.
        generation += 2;
        ASSERT_TRUE(client.connectTo(engine.socketPath()));
        ASSERT_TRUE(client.next("state"));
        ASSERT_TRUE(client.handshake());
        EXPECT_EQ(client.generation, QString::number(generation));
        client.nextId = 1;
    }
    EXPECT_EQ(client.request("x").value("error").toString(), "不支持的操作：x");
}

TEST_F(Engine, OneControllerAtATime)
{
    ControlClient second;
    ASSERT_TRUE(second.connectTo(engine.socketPath()));
    const auto error = second.readLine();
    ASSERT_TRUE(error);
    EXPECT_EQ(QJsonDocument::fromJson(*error).object(),
              (QJsonObject{{"type", "error"}, {"error", "音频引擎已有活动控制连接"}}));
    qint64 more = -1;
    EXPECT_TRUE(second.waitForClose(5000, &more));
    EXPECT_EQ(more, 0);

    EXPECT_EQ(client.request("x").value("ownerGeneration").toString(), "1");

    // After the controller leaves, the next one is admitted with generation 3 and hears why audio stopped.
    ASSERT_TRUE(client.leave());
    ControlClient third;
    ASSERT_TRUE(third.connectTo(engine.socketPath()));
    const auto packet = third.readLine();
    ASSERT_TRUE(packet);
    const QJsonObject state = QJsonDocument::fromJson(*packet).object();
    ASSERT_EQ(state.value("type"), QJsonValue("state")) << packet->toStdString();
    EXPECT_GT(state.value("revision").toInteger(), firstState.value("revision").toInteger());
    EXPECT_EQ(state.value("state").toObject().value("error").toString(), "控制连接中断，已停止音频；静音开关保持用户选择");
    ASSERT_TRUE(third.handshake());
    EXPECT_EQ(third.generation, "3");
}

TEST_F(Engine, ControllerThatNeverReadsIsCutOff)
{
    // Each ack echoes its long op name; the engine queues them until the limit and then lets go.
    const QString op(1000000, 'q');
    QByteArray burst;
    for (int id = 1; id <= 14; ++id)
        burst += client.requestBytes(op, {}, id);
    client.send(burst); // may fail part-way once the engine lets go
    qint64 received = -1;
    EXPECT_TRUE(client.waitForClose(20000, &received));
    EXPECT_LT(received, 14 * 1000000);

    // Under AddressSanitizer shadow memory and quarantine make resident size no measure of the engine's queues.
    if (!kUnderAddressSanitizer) {
        QFile status(QString("/proc/%1/status").arg(engine.pid()));
        ASSERT_TRUE(status.open(QIODevice::ReadOnly));
        const QByteArray text = status.readAll();
        const auto match = QRegularExpression("VmHWM:\\s+(\\d+) kB").match(QString::fromLatin1(text));
        ASSERT_TRUE(match.hasMatch());
        EXPECT_LT(match.captured(1).toLongLong(), 200 * 1024) << "peak resident kB";
    }

    ControlClient next;
    ASSERT_TRUE(next.connectTo(engine.socketPath()));
    ASSERT_TRUE(next.next("state"));
    ASSERT_TRUE(next.handshake());
    EXPECT_EQ(next.request("x").value("error").toString(), "不支持的操作：x");
}

TEST_F(Engine, AReadingControllerIsNeverCutOffByItsOwnPipelinedRequests)
{
    // Tens of thousands of small requests written as fast as the socket takes them, while every ack is read:
    // all of them are answered in order and the connection stays.
    constexpr int count = 60000;
    QByteArray all;
    for (int id = 1; id <= count; ++id)
        all += client.requestBytes("x", {}, id);
    const int fd = client.fd();
    std::thread writer([fd, &all] {
        qint64 sent = 0;
        while (sent < all.size()) {
            const ssize_t n = ::send(fd, all.constData() + sent, size_t(all.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += n;
        }
    });
    int expected = 1;
    while (expected <= count) {
        const auto ack = client.next("ack", 20000);
        if (!ack)
            break;
        ASSERT_EQ(ack->value("id").toInt(), expected);
        ++expected;
    }
    writer.join();
    EXPECT_EQ(expected, count + 1);
    ASSERT_TRUE(client.send(client.requestBytes("x", {}, count + 1)));
    EXPECT_EQ(client.next("ack")->value("error").toString(), "不支持的操作：x");
}

TEST_F(Engine, ShutdownAnswersDrainsAndReleasesTheLock)
{
    const QString lock = engine.lockFolder() + "/"
        + parv::engine::processLockFileName(engine.root.root + "/engine/location-9", engine.root.socketName());
    EXPECT_TRUE(QFileInfo::exists(lock));
    const QJsonObject ack = client.request("shutdown");
    EXPECT_TRUE(ack.value("ok").toBool());
    EXPECT_TRUE(ack.value("accepted").toBool());
    EXPECT_TRUE(ack.value("stateSaved").toBool());
    EXPECT_EQ(ack.value("error").toString(), "");
    EXPECT_TRUE(client.waitForClose(5000));
    ASSERT_TRUE(engine.waitForExit(5000));
    EXPECT_EQ(engine.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(engine.process.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(lock));
}

TEST_F(Engine, ShutdownWaitsAtMostTheDrainForAControllerThatDoesNotRead)
{
    // An ack far larger than the socket buffers stays queued while nobody reads.
    QByteArray burst = client.requestBytes(QString(1500000, 'q'), {}, 1);
    burst += client.requestBytes("shutdown", {}, 2);
    ASSERT_TRUE(client.send(burst));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(engine.waitForExit(15000));
    EXPECT_GE(clock.elapsed(), 1500);
    EXPECT_EQ(engine.process.exitCode(), 0);
}

TEST_F(Engine, StrangersAreClosedBeforeAnythingElse)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // Open the path to everyone, so that only the engine's own check stands in the way.
    ASSERT_EQ(::chmod(QFile::encodeName(engine.root.tmp).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(engine.socketPath()).constData(), 0777), 0);

    const QByteArray path = QFile::encodeName(engine.socketPath());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            ::_exit(11);
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0)
            ::_exit(12); // never closed
        char byte;
        ::_exit(::recv(fd, &byte, 1, 0) == 0 ? 0 : 13); // 13: it was told something
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The controller is untouched and the owner generation did not move.
    EXPECT_EQ(client.request("x").value("ownerGeneration").toString(), "1");
    ASSERT_TRUE(client.leave());
    ControlClient next;
    ASSERT_TRUE(next.connectTo(engine.socketPath()));
    const auto packet = next.readLine();
    ASSERT_TRUE(packet);
    EXPECT_EQ(QJsonDocument::fromJson(*packet).object().value("type"), QJsonValue("state")) << packet->toStdString();
    ASSERT_TRUE(next.handshake());
    EXPECT_EQ(next.generation, "3");
}

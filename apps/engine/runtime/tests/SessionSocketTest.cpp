// The session document operations end to end: the real engine program as an isolated service,
// driven through its control socket the way the user interface drives it.

#include "control/IsolatedService.h"
#include "session/SessionModel.h"
#include "session/tests/SessionTestDocuments.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using parv::engine::SessionModel;
using parv::testing::json;

namespace {

class SessionSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        tmp = QFileInfo(folder.path()).canonicalFilePath();
        root = tmp + "/root";
        ASSERT_TRUE(QDir().mkpath(root + "/ui"));
        const QString name = parv::engine::isolatedSocketName(root);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PARV_TEST_ROOT", root);
        environment.insert("TMPDIR", tmp);
        // A simulated machine with nothing to discover: no state packet arrives that the test did not cause.
        QFile machine(tmp + "/machine.json");
        ASSERT_TRUE(machine.open(QIODevice::WriteOnly));
        machine.write(R"({"systemVersion": "13.0"})");
        machine.close();
        environment.insert("PARV_SIM_MACHINE", tmp + "/machine.json");
        engine.setProcessEnvironment(environment);
        engine.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        engine.start(PARV_ENGINE_EXE, {"--isolated-test-settings", "--socket", name});
        ASSERT_TRUE(engine.waitForStarted(10000));
        const QByteArray path = (tmp + "/" + name).toUtf8();
        QElapsedTimer clock;
        clock.start();
        while (fd < 0 && clock.elapsed() < 20000 && engine.state() == QProcess::Running) {
            fd = connectTo(path);
            if (fd < 0)
                QThread::msleep(20);
        }
        ASSERT_GE(fd, 0) << "engine socket did not come up";
        const std::optional<QJsonObject> first = next("state");
        ASSERT_TRUE(first);
        initialState = first->value("state").toObject();
        // A request with a wrong instance is refused, and its ack names the instance and owner.
        const QJsonObject refused = requestLine(QJsonObject{{"engineInstance", "x"}, {"ownerGeneration", "0"}, {"id", 1}, {"op", "sessionSnapshot"}});
        instance = refused.value("engineInstance").toString();
        generation = refused.value("ownerGeneration").toString();
        ASSERT_FALSE(instance.isEmpty());
    }

    void TearDown() override
    {
        if (fd >= 0)
            ::close(fd);
        if (engine.state() != QProcess::NotRunning) {
            engine.kill();
            engine.waitForFinished(5000);
        }
    }

    static int connectTo(const QByteArray &path)
    {
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
        if (::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
            return s;
        ::close(s);
        return -1;
    }

    std::optional<QJsonObject> readPacket(int timeoutMs = 10000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const qsizetype end = buffer.indexOf('\n');
            if (end >= 0) {
                const QByteArray line = buffer.left(end);
                buffer.remove(0, end + 1);
                return QJsonDocument::fromJson(line).object();
            }
            pollfd p{fd, POLLIN, 0};
            const int left = int(timeoutMs - clock.elapsed());
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n <= 0)
                return std::nullopt;
            buffer.append(chunk, n);
        }
    }

    std::optional<QJsonObject> next(const QString &type)
    {
        for (;;) {
            std::optional<QJsonObject> packet = readPacket();
            if (!packet || packet->value("type").toString() == type)
                return packet;
            if (packet->value("type") == QJsonValue("state"))
                states.append(packet->value("state").toObject());
        }
    }

    QJsonObject requestLine(const QJsonObject &line)
    {
        const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
        EXPECT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        const std::optional<QJsonObject> ack = next("ack");
        EXPECT_TRUE(ack);
        return ack.value_or(QJsonObject());
    }

    // Sends one operation and returns its ack; state packets that came before it are kept.
    QJsonObject request(const QString &op, const QJsonObject &args = {})
    {
        states.clear();
        return requestLine(QJsonObject{{"engineInstance", instance}, {"ownerGeneration", generation},
                                       {"id", nextId++}, {"op", op}, {"args", args}});
    }

    QTemporaryDir folder;
    QString tmp;
    QString root;
    QProcess engine;
    int fd = -1;
    QByteArray buffer;
    QJsonObject initialState;
    QList<QJsonObject> states;
    QString instance;
    QString generation;
    double nextId = 1;
};

TEST_F(SessionSocket, DocumentOperationsEndToEnd)
{
    // A first run starts from the starter document; these cases work on the default document.
    SessionModel starter;
    QString loadError;
    ASSERT_TRUE(starter.load(SessionModel::starterWorkspace("chat", false), loadError));
    EXPECT_EQ(initialState.value("session").toObject(), starter.document());
    EXPECT_EQ(initialState.value("sessionRevision"), QJsonValue(0));
    EXPECT_EQ(initialState.value("sessionHistory").toObject(), json(R"({"canUndo":false,"canRedo":false})"));
    QJsonObject ack = request("sessionCommit", QJsonObject{{"document", SessionModel::defaults()}, {"schemaVersion", 5}});
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();

    // An accepted edit: the forced state packet carries the new document and revision.
    ack = request("sessionEdit", json(R"({"action":"channel.update","id":"channel-mic","patch":{"gainDb":-3}})"));
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    EXPECT_EQ(ack.value("type"), QJsonValue("ack"));
    EXPECT_EQ(ack.value("schemaVersion"), QJsonValue(5));
    EXPECT_EQ(ack.value("sessionRevision"), QJsonValue(2));
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.last().value("sessionRevision"), QJsonValue(2));
    EXPECT_EQ(states.last().value("session").toObject(), ack.value("document").toObject());
    EXPECT_EQ(states.last().value("sessionHistory").toObject(), json(R"({"canUndo":true,"canRedo":false})"));
    const QJsonObject edited = ack.value("document").toObject();

    // Refusals leave document and revision alone; a removal with a stray key is refused by the model first.
    ack = request("sessionEdit", json(R"({"action":"source.remove","id":"source-music","why":"x"})"));
    EXPECT_EQ(ack.value("error").toString(), "未知字段：why");
    ack = request("sessionEdit", json(R"({"id":"x"})"));
    EXPECT_EQ(ack.value("error").toString(), "矩阵操作需要 action");
    ack = request("sessionCommit", json(R"({"document":[],"schemaVersion":5})"));
    EXPECT_EQ(ack.value("error").toString(), "图提交需要版本 5 和完整 document");
    ack = request("sessionSnapshot");
    EXPECT_EQ(ack, (QJsonObject{{"ok", true}, {"schemaVersion", 5}, {"document", edited}, {"type", "ack"},
                                {"id", ack.value("id")}, {"engineInstance", instance}, {"ownerGeneration", generation},
                                {"faultEpoch", ack.value("faultEpoch")}}));

    // A removal commits at once while no audio runs.
    ack = request("sessionEdit", json(R"({"action":"channel.remove","id":"channel-system"})"));
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    EXPECT_EQ(ack.value("sessionRevision"), QJsonValue(3));

    // Undo and redo walk the history; each replaced document advances the revision.
    ack = request("sessionUndo");
    EXPECT_EQ(ack.value("ok"), QJsonValue(true));
    EXPECT_EQ(ack.value("error"), QJsonValue(""));
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.last().value("session").toObject(), edited);
    EXPECT_EQ(states.last().value("sessionRevision"), QJsonValue(4));
    EXPECT_EQ(states.last().value("sessionHistory").toObject(), json(R"({"canUndo":true,"canRedo":true})"));
    EXPECT_TRUE(request("sessionRedo").value("ok").toBool());
    EXPECT_EQ(request("sessionRedo").value("error").toString(), "没有可恢复的编辑");
    EXPECT_EQ(request("sessionUndo", json(R"({"x":1})")).value("error").toString(), "撤销或重做不接受附加参数");

    // The A/B switch and a proposal against the current revision.
    EXPECT_TRUE(request("effectAB", json(R"({"id":"voice-live","slot":"B"})")).value("ok").toBool());
    ack = request("sessionEdit", json(R"({"action":"effect.add","ownerType":"channel","ownerId":"channel-mic","item":{"id":"comp","type":"compressor"}})"));
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    QJsonObject proposal = json(R"({"ownerType":"channel","ownerId":"channel-mic","sourceId":"source-mic","id":"comp",
                                   "parameters":{"ratio":5},"lockedParameterIds":[]})");
    proposal.insert("baseRevision", ack.value("sessionRevision"));
    ack = request("effectProposal", proposal);
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    EXPECT_EQ(request("effectProposal", proposal).value("error").toString(), "分析结果已过期，请重新分析");

    // A whole document commit.
    ack = request("sessionCommit", QJsonObject{{"document", SessionModel::defaults()}, {"schemaVersion", 5}});
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    EXPECT_EQ(ack.value("document").toObject(), SessionModel::defaults());
    EXPECT_EQ(states.last().value("session").toObject(), SessionModel::defaults());
}

} // namespace

// The OBS and trusted resource operations through the control socket of a real isolated ParvEngine.

#include "EngineProcess.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace parv::enginetest;

namespace {

// Expected twice: as the answer to a well-formed obsConnect and as the error in the OBS block of
// the state.
const QString NoTransport = "此平台尚未提供 OBS WebSocket 传输后端";
// A distinctive marker used as the password, so that any copy of it can be found by a plain byte
// search.
const QByteArray Canary = "canary-Pw-7f3c91";

// Each test gets its own engine process and one controller connection. SetUp waits for the socket
// file, connects, keeps the first state message as a baseline, and only then does the handshake.
// The client is declared after the engine, so it is destroyed before it.
class ServiceOperations : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Started here rather than by IsolatedEngine so that standard error can be read.
        engine.process.setProcessEnvironment(engine.root.environment());
        engine.process.start(QStringLiteral(PARV_ENGINE_EXE),
            {QStringLiteral("--isolated-test-settings"), QStringLiteral("--socket"), engine.root.socketName()});
        ASSERT_TRUE(engine.process.waitForStarted(10000));
        ASSERT_TRUE(pumpUntil([&] { return QFileInfo::exists(engine.socketPath()); }, 10000));
        ASSERT_TRUE(client.connectTo(engine.socketPath()));
        // This state arrives before the handshake, so it shows the engine before any request was
        // made.
        const auto first = client.next("state");
        ASSERT_TRUE(first);
        firstState = first->value("state").toObject();
        ASSERT_TRUE(client.handshake());
    }

    IsolatedEngine engine;
    ControlClient client;
    QJsonObject firstState;
};

TEST_F(ServiceOperations, ArgumentChecksAndFixedAnswers)
{
    const QString badId = "资源标识无效", badMirror = "资源镜像无效", badDownload = "资源下载参数无效";
    // Rows with valid arguments still fail, but with a later answer: "Unknown trusted resource" or
    // the transport message shows that the argument checks were passed. The limits come in pairs,
    // such as an id of 128 characters against 129 and a mirror of 255 against 256. Rows with two
    // mistakes fix the order of the checks: an unknown OBS field is reported before port 0, and a
    // bad id before an extra field.
    const struct {
        const char *op;
        QJsonObject args;
        bool ok;
        QString error;
    } cases[] = {
        {"obsConnect", {}, false, NoTransport},
        {"obsConnect", {{"port", 65535}, {"expectedTrack", 6}, {"rememberPassword", true}}, false, NoTransport},
        {"obsConnect", {{"port", 0}}, false, "OBS 端口或音轨无效"},
        {"obsConnect", {{"inputUuid", 5}}, false, "OBS 文字参数无效"},
        {"obsConnect", {{"rememberPassword", "yes"}}, false, "记住密码必须为布尔值"},
        {"obsConnect", {{"port", 0}, {"unknown", 1}}, false, "不支持的 OBS 连接字段：unknown"},
        {"obsDisconnect", {}, true, ""},
        {"obsDisconnect", {{"x", 1}}, false, "断开 OBS 不接受附加参数"},
        {"obsRefresh", {{"x", 1}}, false, "刷新 OBS 不接受附加参数"},
        {"resourceCancel", {}, false, ""},
        {"resourceCancel", {{"id", "a"}}, false, "取消资源操作不接受参数"},
        {"resourceInstall", {{"id", ""}}, false, badId},
        {"resourceInstall", {{"id", QString(129, 'a')}}, false, badId},
        {"resourceInstall", {{"id", QString(128, 'a')}}, false, "Unknown trusted resource"},
        {"resourceInstall", {{"id", 5}, {"extra", 1}}, false, badId},
        {"resourceInstall", {{"id", "a"}, {"extra", 1}}, false, badDownload},
        {"resourceInstall", {{"id", "a"}, {"mirror", 2.5}}, false, badMirror},
        {"resourceInstall", {{"id", "a"}, {"mirror", -1}}, false, badMirror},
        {"resourceInstall", {{"id", "a"}, {"mirror", 256}}, false, badMirror},
        {"resourceInstall", {{"id", "a"}, {"mirror", "1"}}, false, badMirror},
        {"resourceRetry", {{"id", "a"}, {"mirror", 255}}, false, "Unknown trusted resource"},
        {"resourceImport", {{"id", "a"}, {"path", "/tmp/x"}}, false, "Unknown trusted resource"},
        {"resourceImport", {{"id", "a"}, {"path", 3}}, false, "资源导入参数无效"},
        {"resourceImport", {{"id", "a"}, {"path", QString(32769, 'p')}}, false, "资源导入参数无效"},
        {"resourceImport", {{"id", "a"}}, false, "资源导入参数无效"},
        {"resourceRemove", {{"id", "a"}}, false, "Unknown trusted resource"},
        {"resourceRemove", {{"id", "a"}, {"mirror", 0}}, false, "资源删除参数无效"},
    };
    for (const auto &c : cases) {
        const QJsonObject ack = client.request(c.op, c.args);
        // Cut to 80 bytes because one row carries a path of 32769 characters.
        SCOPED_TRACE(std::string(c.op) + " " + QJsonDocument(c.args).toJson(QJsonDocument::Compact).left(80).toStdString());
        EXPECT_EQ(ack.value("ok").toBool(), c.ok);
        EXPECT_EQ(ack.value("error").toString().toStdString(), c.error.toStdString());
    }
    const QJsonObject refresh = client.request("obsRefresh");
    EXPECT_TRUE(refresh.value("ok").toBool());
    // None of the connect attempts above, valid or not, may have left a mark on the OBS block.
    EXPECT_EQ(refresh.value("obs"), firstState.value("obs"));
}

TEST_F(ServiceOperations, StateCarriesBothBlocksAndTheStoreRoot)
{
    const QJsonObject obs = firstState.value("obs").toObject();
    // An exact count, so a field added to or dropped from the block must be matched here.
    EXPECT_EQ(obs.size(), 22);
    EXPECT_EQ(obs.value("authState"), "disconnected");
    EXPECT_EQ(obs.value("error"), NoTransport);
    EXPECT_EQ(obs.value("readOnly"), true);
    EXPECT_EQ(obs.value("engineReady"), false);
    const QJsonObject resources = firstState.value("resources").toObject();
    const QString root = engine.root.root + "/engine/location-9/resources-v1";
    // Compared as a whole: an extra key or a listed resource would fail.
    EXPECT_EQ(resources, (QJsonObject{{"root", root}, {"busy", false}, {"error", ""}, {"resources", QJsonArray{}}}));
    EXPECT_TRUE(QFileInfo(root).isDir());
}

TEST_F(ServiceOperations, APasswordIsNeverKeptOrShown)
{
    const QJsonObject ack = client.request("obsConnect", {{"password", QString::fromLatin1(Canary)}, {"rememberPassword", true}});
    EXPECT_EQ(ack.value("error"), NoTransport);
    EXPECT_FALSE(QJsonDocument(ack).toJson().contains(Canary));
    // The engine is shut down first, so its output is complete and files written on the way out
    // are searched too.
    EXPECT_TRUE(client.request("shutdown").value("ok").toBool());
    ASSERT_TRUE(engine.process.waitForFinished(15000));
    EXPECT_FALSE(engine.process.readAllStandardError().contains(Canary));
    EXPECT_FALSE(engine.process.readAllStandardOutput().contains(Canary));
    int files = 0;
    // Hidden and system entries are included. Those that can't be opened as files are skipped and
    // not counted.
    for (QDirIterator it(engine.root.tmp, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories); it.hasNext();) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly)) {
            ++files;
            EXPECT_FALSE(file.readAll().contains(Canary)) << file.fileName().toStdString();
        }
    }
    // Without this the test would pass even if the walk had found nothing to read.
    EXPECT_GT(files, 0);
}

} // namespace

// The OBS link against OBS Studio's own WebSocket server, run headless under Xvfb with a private home.
// A test-only transport hands each server text frame to `message` and sends what the link queued.
// Skips when OBS or Xvfb is not installed.

#include "services/tests/HttpsTestServer.h"
#include "services/tests/ObsTestAccess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace parv::engine;
using namespace parv::engine::obstest;

namespace {

// Written into the server's settings and used by both clients, so the three agree.
const QByteArray Password = "obs-test-secret-42";

using parv::testing::waitUntil;

// OBS in its own process group, killed whole when the test ends.
class ObsServer
{
public:
    // False when a program is not installed, a set-up step fails or the port stays closed for 30
    // seconds; the test skips on it.
    bool start()
    {
        if (QStandardPaths::findExecutable("obs").isEmpty() || QStandardPaths::findExecutable("xvfb-run").isEmpty())
            return false;
        // Listening without a port number lets the system pick a free one. The probe has to close
        // before OBS starts, or OBS could not listen there.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost))
            return false;
        port = probe.serverPort();
        probe.close();
        const QString config = home.path() + "/.config/obs-studio";
        QDir().mkpath(config);
        QFile ini(config + "/global.ini");
        if (!ini.open(QIODevice::WriteOnly))
            return false;
        ini.write("[General]\nFirstRun=false\n\n[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort="
                  + QByteArray::number(port) + "\nAuthRequired=true\nServerPassword=" + Password + "\nAlertsEnabled=false\n");
        // Closing writes the buffered settings out before OBS reads them.
        ini.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home.path());
        // Drops the last path component: home/.config/obs-studio gives home/.config, the directory
        // in which OBS looks for its own.
        environment.insert("XDG_CONFIG_HOME", config.section('/', 0, -2));
        // OBS is a Qt program: an inherited value such as "offscreen" would override the display
        // that Xvfb provides.
        environment.remove("QT_QPA_PLATFORM");
        process.setProcessEnvironment(environment);
        // Runs in the child before the program is loaded. The child's process id becomes its group
        // id too, which lets the destructor reach xvfb-run, Xvfb and OBS with one signal.
        process.setChildProcessModifier([] { setsid(); });
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start("xvfb-run", {"-a", "obs", "--multi", "--minimize-to-tray"});
        if (!process.waitForStarted(5000))
            return false;
        // Up when its port accepts a connection.
        return waitUntil(
            [&] {
                // A fresh socket for each attempt, given 100 ms, so a refused connection does not
                // affect the next one.
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port);
                return socket.waitForConnected(100);
            },
            30000);
    }
    ~ObsServer()
    {
        // The id is 0 when nothing is running, and kill() with 0 would signal the test's own
        // group. A negative id addresses the whole group; it gets 3 seconds to end before SIGKILL.
        if (process.processId() > 0) {
            ::kill(-pid_t(process.processId()), SIGTERM);
            if (!process.waitForFinished(3000)) {
                ::kill(-pid_t(process.processId()), SIGKILL);
                process.waitForFinished(3000);
            }
        }
    }

    // Declared before the process, so it is destroyed after it and the directory outlasts the
    // program using it.
    QTemporaryDir home;
    QProcess process;
    quint16 port = 0;
};

// The test's transport: frames in to `message`, the link's queue out.
class Transport
{
public:
    Transport(ObsConnection &link, quint16 port)
        : link(link)
    {
        // Connected before open() so that the server's first frame is not missed. The lambda
        // captures only this, hence this->link: the bare name would mean the constructor's
        // parameter.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [this](const QString &text) {
            this->link.message(text.toUtf8());
            flush();
        });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    }
    // Called after each incoming frame. What the link queues at another moment stays in the queue
    // until the next frame arrives.
    void flush()
    {
        auto &outgoing = ObsConnectionAccess::data(link).outgoing;
        for (const QByteArray &message : outgoing) {
            sent.append(message);
            socket.sendTextMessage(QString::fromUtf8(message));
        }
        outgoing.clear();
    }
    // Counts over everything sent so far. Messages without a requestType, such as the
    // identification, do not match.
    int sentOf(const QString &type) const
    {
        int count = 0;
        for (const QByteArray &message : sent)
            count += parsed(message)["d"].toObject()["requestType"] == type;
        return count;
    }

    // Held by reference, so the link has to be declared before its transport and outlive it.
    ObsConnection &link;
    QWebSocket socket;
    QList<QByteArray> sent;
};

// A second client, as another program would create an input.
bool createInputAsAnotherClient(quint16 port)
{
    QWebSocket other;
    bool identified = false, created = false;
    QObject::connect(&other, &QWebSocket::textMessageReceived, &other, [&](const QString &text) {
        const QJsonObject message = parsed(text.toUtf8());
        const QJsonObject d = message["d"].toObject();
        // The server opens with op 0 and its challenge, and the answer goes back as op 1. Op 2
        // confirms it, and only then may the request (op 6) be sent; op 7 brings its result. Other
        // frames are ignored.
        if (message["op"] == 0) {
            const QJsonObject challenge = d["authentication"].toObject();
            other.sendTextMessage(QString::fromUtf8(obstest::text({{"op", 1},
                {"d", QJsonObject{{"rpcVersion", 1},
                          {"authentication", QString::fromLatin1(ObsConnection::authentication(Password,
                                                 challenge["salt"].toString().toUtf8(), challenge["challenge"].toString().toUtf8()))}}}})));
        } else if (message["op"] == 2) {
            identified = true;
            other.sendTextMessage(QString::fromUtf8(obstest::text({{"op", 6},
                {"d", QJsonObject{{"requestType", "CreateInput"}, {"requestId", "x1"},
                          {"requestData", QJsonObject{{"sceneName", "Scene"}, {"inputName", "Parv test colour"},
                                              {"inputKind", "color_source_v3"}}}}}})));
        } else if (message["op"] == 7) {
            created = d["requestStatus"].toObject()["result"].toBool();
        }
    });
    other.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    // The result of the wait is not used: after a timeout the flags are still false and the
    // function returns false.
    waitUntil([&] { return created; }, 10000);
    other.close();
    return identified && created;
}

TEST(ObsServer, TheLinkIdentifiesListsAgainAndStaysUpOnMeters)
{
    ObsServer obs;
    if (!obs.start())
        GTEST_SKIP() << "OBS Studio with its WebSocket server is not available headless";

    // A wrong password: the server closes with 4009 (authentication failed).
    {
        ObsConnection link;
        ObsConnectionAccess::data(link).password = "wrong";
        Transport transport(link, obs.port);
        // A sent frame is required as well, because a socket that never got through is also
        // unconnected.
        ASSERT_TRUE(waitUntil([&] { return transport.socket.state() == QAbstractSocket::UnconnectedState && !transport.sent.isEmpty(); }, 10000));
        EXPECT_EQ(int(transport.socket.closeCode()), 4009);
        EXPECT_FALSE(ObsConnectionAccess::data(link).identified);
    }

    ObsConnection link;
    ObsConnection::Data &d = ObsConnectionAccess::data(link);
    d.password = Password;
    Transport transport(link, obs.port);
    // An empty pending list alone would hold before the first request is sent; the count shows
    // that the opening exchange took place.
    ASSERT_TRUE(waitUntil([&] { return d.pending.isEmpty() && transport.sentOf("GetInputList") == 1; }, 10000)) << d.error.toStdString();
    EXPECT_EQ(d.authState, "authenticated");
    // The link drops the password once it has been used.
    EXPECT_TRUE(d.password.isEmpty());
    // An exact match, so running against another OBS release means changing this string.
    EXPECT_EQ(d.obsVersion, "29.0.2");
    EXPECT_TRUE(link.snapshot()["authenticated"].toBool());

    ASSERT_TRUE(createInputAsAnotherClient(obs.port));
    // The input made by the other client must cause a new listing. At least two are asked for, as
    // further events may cause more.
    EXPECT_TRUE(waitUntil([&] { return transport.sentOf("GetInputList") >= 2 && d.pending.isEmpty(); }, 10000));

    // Meters arrive several times a second; three seconds of them leave the link as it was.
    waitUntil([] { return false; }, 3000);
    EXPECT_TRUE(d.identified);
    EXPECT_EQ(d.authState, "authenticated");
    EXPECT_EQ(d.error, "");
}

} // namespace

/*
 * Runs the engine as a child process in a temporary folder and talks to it over a Unix stream
 * socket, one JSON object per line. Setting up starts the process, connects, takes the first state
 * packet and learns the instance and generation that later requests must carry. A request then
 * passes through a single write and a wait for its ack, while a shared buffer keeps bytes already
 * read but not yet returned. State packets met during that wait collect in a list that the next
 * request clears. Calls block the test thread, so a test sends one request at a time.
 */
#pragma once

// The real engine program as an isolated service on a simulated machine with nothing to discover, and its
// control socket, driven the way the user interface drives it.

#include "control/IsolatedService.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace parv::testing {

class EngineSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resolving symbolic links here gives the engine's environment and the socket path below
        // the same spelling of the folder.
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
        // This path finds the socket only because the engine was given the same folder as TMPDIR
        // and the same name on its command line.
        const QByteArray path = (tmp + "/" + name).toUtf8();
        QElapsedTimer clock;
        clock.start();
        while (fd < 0 && clock.elapsed() < 20000 && engine.state() == QProcess::Running) {
            fd = connectTo(path);
            if (fd < 0)
                QThread::msleep(20);
        }
        ASSERT_GE(fd, 0) << "engine socket did not come up";
        // The first state packet is taken before anything is written; left in the stream, it would
        // be swept into the kept states by the wait for the first ack.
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
        // Waiting after the kill lets the process end before the temporary folder, destroyed after
        // the process object, is removed.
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
        // The zeroed structure and the size less one keep the path terminated; a path longer than
        // the field is cut.
        std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
        if (::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
            return s;
        ::close(s);
        return -1;
    }

    // Gives nothing on time-out, end of stream or read error. One read may bring several lines or
    // part of one: after {"a":1}, a line end and {"b", the first object is returned and {"b" stays
    // buffered for the next call.
    std::optional<QJsonObject> readPacket(int timeoutMs = 30000)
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
            // The time left is worked out again before each poll, so the limit covers the whole
            // packet rather than each piece.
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

    // The time-out starts again with each packet, so other packets can stretch the wait. Packets
    // of another type are dropped, except states.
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
        // States that were still unread in the stream when the request was written are collected
        // too, not only those it caused.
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

} // namespace parv::testing

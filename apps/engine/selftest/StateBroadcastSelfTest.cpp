// The state broadcast self test: over a real control socket, a controller gets one state packet on connecting,
// one per accepted "set" even when nothing changed, none from an unforced broadcast of an unchanged state, and
// one when a meter moved.

#include "selftest/SelfTestSupport.h"

#include "base/StorageLocation.h"
#include "control/ControlState.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/RuntimeServices.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUuid>

#include <memory>
#include <vector>

namespace parv::engine {

namespace {

// What the controller has received: filled by the packet reader inside the waits only.
struct Received
{
    QByteArray buffer;
    std::vector<QJsonObject> states;
    bool ack = false;

    void read(QLocalSocket &socket)
    {
        buffer.append(socket.readAll());
        for (qsizetype end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
            const QJsonObject line = QJsonDocument::fromJson(buffer.left(end)).object();
            buffer.remove(0, end + 1);
            const QString type = line.value(QStringLiteral("type")).toString();
            if (type == QLatin1String("state"))
                states.push_back(line);
            else if (type == QLatin1String("ack"))
                ack = line.value(QStringLiteral("ok")).toBool(false);
        }
    }
    double revision(std::size_t index) const
    {
        return states[index].value(QStringLiteral("revision")).toDouble();
    }
    double value(std::size_t index, const char *block, const char *key) const
    {
        return states[index]
            .value(QStringLiteral("state"))
            .toObject()
            .value(QLatin1String(block))
            .toObject()
            .value(QLatin1String(key))
            .toDouble();
    }
};

// The socket lives in the root's own "tmp": a bare name would land in the shared temporary folder.
QString broadcastSocketName()
{
    const QString name = QStringLiteral("parv-") + QUuid::createUuid().toString(QUuid::Id128).left(16);
    return QDir(QDir(storage::detail::testRoot).filePath(QStringLiteral("tmp"))).filePath(name);
}

} // namespace

bool Runtime::stateBroadcastSelfTest()
{
    using selftest::Checks;
    // Declared in reverse of their release order: the received list, then the client, then the runtime.
    auto runtime = std::make_unique<Runtime>(nullptr, false);
    auto client = std::make_unique<QLocalSocket>();
    Received received;

    if (!Checks::holds(runtime->listen(broadcastSocketName()))) {
        std::fprintf(stderr, "broadcast listen failed: %s\n",
                     runtime->control_->server->errorString().toLocal8Bit().constData());
        return false;
    }
    QObject::connect(client.get(), &QLocalSocket::readyRead, [&] { received.read(*client); });
    client->connectToServer(runtime->control_->server->fullServerName(), QIODevice::ReadWrite);
    selftest::waitEvents(450);
    if (!Checks::holds(received.states.size() == 1)) {
        std::fprintf(stderr, "broadcast initial count=%zu\n", received.states.size());
        return false;
    }

    // From here on only the test's own actions produce packets.
    runtime->services_->nativePoll.stop();
    const double r0 = received.revision(0);
    const auto send = [&](int id) {
        const QJsonObject request{
            {QStringLiteral("id"), id},
            {QStringLiteral("op"), QStringLiteral("set")},
            {QStringLiteral("args"),
             QJsonObject{{QStringLiteral("path"), QStringLiteral("monitor.master")}, {QStringLiteral("value"), 0.375}}},
            {QStringLiteral("engineInstance"), runtime->control_->engineInstance},
            {QStringLiteral("ownerGeneration"), QString::number(runtime->control_->ownerGeneration)},
        };
        client->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        client->flush();
    };

    send(1);
    selftest::waitEvents(100);
    const std::size_t count = received.states.size();
    const bool commandHolds = received.ack && count == 2 && received.revision(1) > r0
                              && received.value(1, "monitor", "master") == 0.375;
    if (!Checks::holds(commandHolds)) {
        std::fprintf(stderr, "broadcast command ack=%d count=%zu revision=%g expectedMaster=%g\n", received.ack ? 1 : 0,
                     count, count ? received.revision(count - 1) : 0.0,
                     count ? received.value(count - 1, "monitor", "master") : 0.0);
        return false;
    }

    // The same value again: nothing changed, yet the accepted "set" is sent with force.
    send(2);
    selftest::waitEvents(100);
    if (!Checks::holds(received.states.size() == 3 && received.revision(2) > received.revision(1)))
        return false;

    const quint64 c = runtime->control_->stateRevision;
    for (int i = 0; i < 3; ++i)
        runtime->broadcast(false);
    selftest::waitEvents(30);
    if (!Checks::holds(received.states.size() == 3 && runtime->control_->stateRevision == c))
        return false;

    runtime->core_->levelSummary[0] = 0.25f; // "levels"."mic"
    runtime->broadcast(false);
    selftest::waitEvents(30);
    return Checks::holds(received.states.size() == 4 && received.revision(3) > double(c)
                         && received.value(3, "levels", "mic") == 0.25);
}

} // namespace parv::engine

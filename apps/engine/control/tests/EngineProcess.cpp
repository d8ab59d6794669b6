/*
 * Runs the engine executable as a child process and speaks its control protocol from the test
 * side, as newline-terminated JSON over a Unix stream socket. IsolatedRoot prepares a temporary
 * folder and an environment that points the engine at it; IsolatedEngine starts the process and
 * waits for the socket file to appear. ControlClient then connects, learns instance and generation
 * through handshake, and puts both into its later requests. Bytes received beyond one line wait in
 * buffer_ for the next read, and readLine passes what it returns through noteState, so the device
 * inventory is remembered even when the caller skips that packet.
 */
#include "EngineProcess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace parv::enginetest {

// A run that cannot start or outlasts timeoutMs returns the untouched EngineRun: exit code -1 and
// empty output, even if the engine had already printed something.
EngineRun runEngine(const QStringList &arguments, const QProcessEnvironment &environment, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(PARV_ENGINE_EXE), arguments);
    EngineRun run;
    if (!process.waitForFinished(timeoutMs)) {
        // kill only sends the signal; the second wait collects the child before the QProcess is
        // destroyed.
        process.kill();
        process.waitForFinished();
        return run;
    }
    // exitCode() means nothing after a crash, so a crash also reports -1, but unlike a time-out it
    // keeps the output.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Members are initialised in the order the struct declares them: folder, tmp, root. Each needs the
// one before it, so they must not be reordered there.
IsolatedRoot::IsolatedRoot()
    : tmp(QFileInfo(folder.path()).canonicalFilePath()), root(tmp + QStringLiteral("/root"))
{
    QDir().mkpath(root + QStringLiteral("/ui"));
    // A simulated machine with nothing to discover: no state packet arrives that the test did not cause.
    QFile machine(tmp + QStringLiteral("/machine.json"));
    if (machine.open(QIODevice::WriteOnly))
        machine.write(R"({"systemVersion": "13.0"})");
}

QString IsolatedRoot::socketName() const
{
    // Hashing keeps the name at 31 characters however deep the root lies, which matters because a
    // Unix socket path has little room. The same root gives the same name each time.
    const QByteArray digest =
        QCryptographicHash::hash((root + QStringLiteral("/ui/location-18")).toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("Parv.Engine.v1.") + QString::fromLatin1(digest.toHex().left(16));
}

QString IsolatedRoot::socketPath() const
{
    return tmp + QLatin1Char('/') + socketName();
}

QProcessEnvironment IsolatedRoot::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PARV_TEST_ROOT"), root);
    environment.insert(QStringLiteral("TMPDIR"), tmp);
    environment.insert(QStringLiteral("PARV_SIM_MACHINE"), tmp + QStringLiteral("/machine.json"));
    return environment;
}

// Unlike IsolatedRoot::environment, this does not set PARV_TEST_ROOT; storage is moved by HOME and
// the XDG folders instead. Only home itself is created here, not its config and data folders.
QProcessEnvironment serviceEnvironment(const IsolatedRoot &place, const QString &home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QDir().mkpath(home);
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("TMPDIR"), place.tmp);
    environment.insert(QStringLiteral("PARV_SIM_MACHINE"), place.tmp + QStringLiteral("/machine.json"));
    return environment;
}

bool connectAsController(ControlClient &client, const QString &path, QProcess &engine, QJsonObject *firstState)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kEngineStartMs) {
        if (client.connectTo(path)) {
            const auto first = client.readLine(1000);
            // This matches raw text, so it relies on the engine writing compact JSON without a
            // space after the colon. Any other first packet leads to a fresh connection on the
            // next round, since connectTo closes the old one.
            if (first && first->contains("\"type\":\"state\"")) {
                if (firstState)
                    *firstState = QJsonDocument::fromJson(*first).object().value(QStringLiteral("state")).toObject();
                return true;
            }
        }
        // The wait doubles as the pause between attempts, and an engine that ends during it stops
        // the retries early.
        if (engine.waitForFinished(20))
            return false;
    }
    return false;
}

IsolatedEngine::IsolatedEngine() = default;

IsolatedEngine::~IsolatedEngine()
{
    // The engine has to be gone before root, destroyed after this body, deletes the folder it
    // works in.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool IsolatedEngine::start()
{
    process.setProcessEnvironment(root.environment());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(PARV_ENGINE_EXE),
                  {QStringLiteral("--isolated-test-settings"), QStringLiteral("--socket"), root.socketName()});
    if (!process.waitForStarted(kEngineStartMs))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kEngineStartMs) {
        // Looking for the file instead of connecting leaves the engine without a controller, so
        // the test's own client can be the first.
        if (QFileInfo::exists(socketPath()))
            return true;
        if (process.waitForFinished(20))
            return false;
    }
    return false;
}

bool IsolatedEngine::waitForExit(int timeoutMs)
{
    // waitForFinished returns false for a process that has already ended, so the state is asked
    // first; repeated calls then stay true.
    return process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
}

ControlClient::~ControlClient()
{
    close();
}

// Drops unread bytes too, or the next connection would begin with the tail of this one. Identity
// and inventory survive; only reset forgets them.
void ControlClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

// Shutting down just the sending side lets the engine read end of stream while this side can still
// receive, so waitForClose can drain what is under way and see the engine hang up.
bool ControlClient::leave(int timeoutMs)
{
    if (fd_ < 0)
        return false;
    ::shutdown(fd_, SHUT_WR);
    const bool closed = waitForClose(timeoutMs);
    close();
    return closed;
}

void ControlClient::reset()
{
    close();
    inventoryState_ = {};
    inventorySeen_ = false;
    instance.clear();
    generation.clear();
    nextId = 1;
}

bool ControlClient::connectTo(const QString &path)
{
    close();
    // Close-on-exec keeps the descriptor out of engines started later; an inherited copy would
    // hold the connection open after close().
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    // The path must leave room for the terminating zero, which the zeroed address supplies: with a
    // 108-byte sun_path, 107 bytes fit and 108 are refused.
    if (fd_ < 0 || bytes.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, bytes.constData(), bytes.size());
    return ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

bool ControlClient::send(const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing
        // to a closed peer into an error instead of a SIGPIPE that would end the test.
        const ssize_t n = ::send(fd_, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

std::optional<QByteArray> ControlClient::readLine(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // The buffer is searched before the clock is checked, so a complete buffered line is
        // returned even with no time left. From "a\nb" the caller gets "a", and "b" stays until
        // its newline arrives, also across a time-out.
        const qsizetype newline = buffer_.indexOf('\n');
        if (newline >= 0) {
            QByteArray line = buffer_.left(newline);
            buffer_.remove(0, newline + 1);
            noteState(line);
            return line;
        }
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0 || fd_ < 0)
            return std::nullopt;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, int(left)) <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return std::nullopt;
        buffer_.append(chunk, n);
    }
}

// One deadline covers all skipped packets. A line that is not a JSON object parses to an empty one
// and is skipped like a packet of another type.
std::optional<QJsonObject> ControlClient::next(const QString &type, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        const auto line = readLine(int(timeoutMs - clock.elapsed()));
        if (!line)
            return std::nullopt;
        const QJsonObject packet = QJsonDocument::fromJson(*line).object();
        if (packet.value(QStringLiteral("type")).toString() == type)
            return packet;
    }
    return std::nullopt;
}

// Reads past readLine, so a state packet arriving here is not noted. With 10 bytes buffered and
// 200 more received, received becomes 210, on a time-out as well. A receive error counts as
// closed.
bool ControlClient::waitForClose(int timeoutMs, qint64 *received, QByteArray *data)
{
    QElapsedTimer clock;
    clock.start();
    qint64 total = buffer_.size();
    if (data)
        *data = buffer_;
    buffer_.clear();
    while (clock.elapsed() < timeoutMs) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, int(timeoutMs - clock.elapsed())) <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (received)
                *received = total;
            return true;
        }
        total += n;
        if (data)
            data->append(chunk, n);
    }
    if (received)
        *received = total;
    return false;
}

QByteArray ControlClient::requestBytes(const QString &op, const QJsonObject &args, double id) const
{
    const QJsonObject line{{QStringLiteral("engineInstance"), instance},
                           {QStringLiteral("ownerGeneration"), generation},
                           {QStringLiteral("id"), id},
                           {QStringLiteral("op"), op},
                           {QStringLiteral("args"), args}};
    // Compact JSON escapes newlines inside strings, so the one appended here is the only one and
    // ends the packet.
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject ControlClient::requestLine(const QJsonObject &line)
{
    if (!send(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n'))
        return {};
    return next(QStringLiteral("ack")).value_or(QJsonObject());
}

// The id is fixed and nextId is not advanced, so the first request() afterwards also carries 1.
// Without an ack both fields stay empty and the result is false.
bool ControlClient::handshake()
{
    const QJsonObject ack = requestLine(QJsonObject{{QStringLiteral("engineInstance"), QStringLiteral("-")},
                                                    {QStringLiteral("ownerGeneration"), QStringLiteral("0")},
                                                    {QStringLiteral("id"), 1},
                                                    {QStringLiteral("op"), QStringLiteral("sessionSnapshot")},
                                                    {QStringLiteral("args"), QJsonObject()}});
    instance = ack.value(QStringLiteral("engineInstance")).toString();
    generation = ack.value(QStringLiteral("ownerGeneration")).toString();
    return !instance.isEmpty() && !generation.isEmpty();
}

// Send one request at a time: the next ack is taken as the answer without comparing ids. The id is
// used up even when sending fails.
QJsonObject ControlClient::request(const QString &op, const QJsonObject &args)
{
    const double id = nextId++;
    if (!send(requestBytes(op, args, id)))
        return {};
    return next(QStringLiteral("ack")).value_or(QJsonObject());
}

void ControlClient::noteState(const QByteArray &line)
{
    // Once seen, the inventory stays: later packets are left to the caller to parse.
    if (inventorySeen_ || !line.contains("\"deviceDiscovery\""))
        return;
    const QJsonObject packet = QJsonDocument::fromJson(line).object();
    // The quoted word may occur in other packets too, so the cheap text search only decides
    // whether parsing is worthwhile.
    if (packet.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("state")))
        return;
    inventoryState_ = packet.value(QStringLiteral("state")).toObject();
    const QJsonObject discovery = inventoryState_.value(QStringLiteral("deviceDiscovery")).toObject();
    inventorySeen_ = discovery.value(QStringLiteral("ready")).toBool();
}

// The lines are read only for the effect of noteState, which sets inventorySeen_. If it is already
// set, nothing is read.
bool ControlClient::awaitDeviceInventory(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!inventorySeen_ && clock.elapsed() < timeoutMs) {
        if (!readLine(int(timeoutMs - clock.elapsed())))
            break;
    }
    return inventorySeen_;
}

} // namespace parv::enginetest

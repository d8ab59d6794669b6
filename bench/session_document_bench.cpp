// Decoding and compiling the largest document the limits allow, and one "sessionEdit" on it: the
// control-side cost of every edit while the user drags a control.
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "control/IsolatedService.h"
#include "session/tests/MaximalDocument.h"

#include <chrono>
#include <memory>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using parv::enginetest::maximalDocument;

// The document is built once, outside the timing. Each round decodes into a fresh Config, so
// nothing from the round before is reused, and constructing and destroying that Config is part of
// the measured time.
void BM_DecodeMaximalDocument(benchmark::State &state)
{
    const QJsonObject document = maximalDocument();
    QString error;
    for (auto _ : state) {
        parv::session::Config config;
        if (!parv::engine::SessionModel::decode(document, config, error)) {
            state.SkipWithError(error.toStdString().c_str());
            break;
        }
        benchmark::DoNotOptimize(config);
    }
    // The size as compact JSON, taken after the loop so that serialising is not timed.
    state.counters["documentBytes"] = double(QJsonDocument(document).toJson(QJsonDocument::Compact).size());
}
BENCHMARK(BM_DecodeMaximalDocument)->Unit(benchmark::kMillisecond);

// One fader edit through the dispatcher: apply on a copy, decode and compile, commit, history.
void BM_SessionEditMaximalDocument(benchmark::State &state)
{
    // BENCHMARK_MAIN() creates no application object, and Qt allows one at a time, so each
    // benchmark that needs one makes its own and drops it on return. Qt keeps a reference to argc,
    // so these variables must outlive app.
    int argc = 1;
    char name[] = "session_document_bench";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // Created after the application and destroyed before it. The benchmark library may call this
    // function several times to settle the iteration count, and each call then starts from a new
    // runtime.
    auto runtime = std::make_unique<parv::engine::Runtime>(nullptr, false);
    // Committed once and untimed; the edits in the loop act on this document.
    const QJsonObject committed = runtime->command(
        "sessionCommit", QJsonObject{{"document", maximalDocument()}, {"schemaVersion", 5}});
    if (!committed.value("ok").toBool()) {
        state.SkipWithError(committed.value("error").toString().toStdString().c_str());
        return;
    }
    int step = 0;
    for (auto _ : state) {
        // The gain alternates between -4 and -5 dB, so every edit changes the value the one before
        // it set.
        const QJsonObject edit{{"action", "channel.update"},
                               {"id", "ch7"},
                               {"patch", QJsonObject{{"gainDb", -4.0 - (step++ % 2)}}}};
        const QJsonObject reply = runtime->command("sessionEdit", edit);
        if (!reply.value("ok").toBool()) {
            state.SkipWithError(reply.value("error").toString().toStdString().c_str());
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    runtime.reset();
}
BENCHMARK(BM_SessionEditMaximalDocument)->Unit(benchmark::kMillisecond);

// A blocking line client of the engine's control socket.
class Client {
public:
    // connectTo() puts fd_ back to -1 after a failure, so a descriptor it has already closed is
    // not closed a second time here.
    ~Client()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Each call opens a new socket and a failed one closes it again, so callers can simply retry
    // until the engine listens.
    bool connectTo(const QByteArray &path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and the last byte is left alone, so the path stays terminated; a
        // longer path is cut off.
        std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
            return true;
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    // The next line of a packet of the type, skipping others unread: the engine's time is measured, not the
    // client's parsing of the state packets it sends along.
    std::optional<QByteArray> nextLine(const char *type)
    {
        // A plain text match, which relies on the engine writing its JSON without a space after
        // the colon.
        const QByteArray tag = QByteArray("\"type\":\"") + type + '"';
        for (;;) {
            // One read can bring several lines, so the buffer is emptied of complete lines before
            // the socket is waited on again.
            const qsizetype end = buffer_.indexOf('\n');
            if (end >= 0) {
                const QByteArray line = buffer_.left(end);
                // Removed before the type is checked: a skipped line is gone and cannot be asked
                // for later.
                buffer_.remove(0, end + 1);
                if (line.contains(tag))
                    return line;
                continue;
            }
            // The 10 s limit applies to each wait for data, not to the whole call, so a stream of
            // other packets can extend it. A timeout and a poll error both give nullopt.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return std::nullopt;
            char chunk[1 << 16];
            const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
            // 0 means that the engine closed the connection, a negative value a read error; any
            // partial line stays in the buffer.
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, n);
        }
    }
    // The acknowledgement's line.
    std::optional<QByteArray> requestLine(const QJsonObject &line)
    {
        // Compact JSON holds no raw line breaks, so the added one is the only one and marks the
        // end of the request.
        const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
        // A partial write counts as a failure and is not continued.
        if (::write(fd_, bytes.constData(), size_t(bytes.size())) != ssize_t(bytes.size()))
            return std::nullopt;
        return nextLine("ack");
    }
    // For the untimed set-up requests: it parses the acknowledgement, which the timed loop leaves
    // until its clock has stopped.
    std::optional<QJsonObject> request(const QJsonObject &line)
    {
        const auto ack = requestLine(line);
        if (!ack)
            return std::nullopt;
        return QJsonDocument::fromJson(*ack).object();
    }

private:
    int fd_ = -1;
    // Bytes received after the last returned line, kept for the next call, possibly ending in an
    // unfinished line.
    QByteArray buffer_;
};

// The same edit from the user interface's side: request line, dispatch, commit, forced state
// packet and acknowledgement, through the real engine's control socket. Timed from the request's write to
// the acknowledgement's last byte; checking the acknowledgement is not timed.
void BM_SessionEditRoundTripOverSocket(benchmark::State &state)
{
    int argc = 1;
    char name[] = "session_document_bench";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    // Symbolic links are resolved first, so the root, TMPDIR and the socket path below are all
    // built from the same real path.
    const QString tmp = QFileInfo(folder.path()).canonicalFilePath();
    const QString root = tmp + "/root";
    QDir().mkpath(root + "/ui");
    const QString socketName = parv::engine::isolatedSocketName(root);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PARV_TEST_ROOT", root);
    environment.insert("TMPDIR", tmp);
    QProcess engine;
    engine.setProcessEnvironment(environment);
    engine.start(PARV_ENGINE_EXE, {"--isolated-test-settings", "--socket", socketName});
    Client client;
    QElapsedTimer clock;
    clock.start();
    // The engine needs time to create its socket, so connecting is retried every 20 ms. The loop
    // ends on a connection, a failed start or after 20 s; in the last two cases the first request
    // below fails and ends the benchmark.
    while (engine.waitForStarted(10000) && !client.connectTo((tmp + "/" + socketName).toUtf8()) && clock.elapsed() < 20000)
        QThread::msleep(20);
    // Sent with made-up identity values for the sake of its reply: whether it is accepted is not
    // checked, but its engineInstance and ownerGeneration are what the later requests carry.
    const auto refused = client.request(QJsonObject{{"engineInstance", "x"}, {"ownerGeneration", "0"}, {"id", 1}, {"op", "sessionSnapshot"}});
    if (!refused) {
        state.SkipWithError("engine did not answer");
        return;
    }
    double id = 1;
    auto line = [&](const char *op, const QJsonObject &args) {
        return QJsonObject{{"engineInstance", refused->value("engineInstance")},
                           {"ownerGeneration", refused->value("ownerGeneration")},
                           {"id", id++},
                           {"op", op},
                           {"args", args}};
    };
    const auto committed = client.request(line("sessionCommit", QJsonObject{{"document", maximalDocument()}, {"schemaVersion", 5}}));
    if (!committed || !committed->value("ok").toBool()) {
        state.SkipWithError("commit refused");
        return;
    }
    int step = 0;
    for (auto _ : state) {
        // The request object is built before the clock starts; turning it into bytes happens in
        // requestLine() and is part of the time.
        const QJsonObject request = line("sessionEdit", QJsonObject{{"action", "channel.update"},
                                                                   {"id", "ch7"},
                                                                   {"patch", QJsonObject{{"gainDb", -4.0 - (step++ % 2)}}}});
        const auto start = std::chrono::steady_clock::now();
        const auto ack = client.requestLine(request);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ack || !QJsonDocument::fromJson(*ack).object().value("ok").toBool()) {
            state.SkipWithError("edit refused");
            break;
        }
    }
    // The engine is stopped outright and waited for, so that it is no longer using the temporary
    // folder when that is removed.
    engine.kill();
    engine.waitForFinished(5000);
}
BENCHMARK(BM_SessionEditRoundTripOverSocket)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

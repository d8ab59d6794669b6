// The control round trip of the real engine (request line to ack, over its socket), and the cost of
// building and writing one state packet.

#include "control/ControlFraming.h"
#include "runtime/Runtime.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A private isolated engine and a blocking client, as the user interface starts them.
class EngineConnection
{
public:
    bool open()
    {
        tmp = QFileInfo(folder.path()).canonicalFilePath();
        const QString root = tmp + "/root";
        QDir().mkpath(root + "/ui");
        const QString name = "Parv.Engine.v1."
            + QString::fromLatin1(QCryptographicHash::hash((root + "/ui/location-18").toUtf8(), QCryptographicHash::Sha256)
                                      .toHex()
                                      .left(16));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PARV_TEST_ROOT", root);
        environment.insert("TMPDIR", tmp);
        engine.setProcessEnvironment(environment);
        engine.start(PARV_ENGINE_EXE, {"--isolated-test-settings", "--socket", name});
        const QString path = tmp + "/" + name;
        for (int i = 0; i < 1000 && !QFileInfo::exists(path); ++i)
            QThread::msleep(10);
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = QFile::encodeName(path);
        std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        send(R"({"engineInstance":"-","ownerGeneration":"0","id":1,"op":"x","args":{}})"
             "\n");
        const std::string ack = nextAck();
        instance = field(ack, "engineInstance");
        generation = field(ack, "ownerGeneration");
        return !instance.empty();
    }

    ~EngineConnection()
    {
        if (fd >= 0) {
            send(request(nextId++, "shutdown"));
            ::close(fd);
        }
        if (!engine.waitForFinished(5000))
            engine.kill();
    }

    std::string request(long long id, const char *op) const
    {
        return R"({"engineInstance":")" + instance + R"(","ownerGeneration":")" + generation + R"(","id":)"
            + std::to_string(id) + R"(,"op":")" + op + "\",\"args\":{}}\n";
    }

    void send(const std::string &line) const { (void)!::write(fd, line.data(), line.size()); }

    // Skips state packets; returns the next ack line.
    std::string nextAck()
    {
        for (;;) {
            const auto newline = buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                if (line.find(R"("type":"ack")") != std::string::npos)
                    return line;
                continue;
            }
            char chunk[65536];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer.append(chunk, size_t(n));
        }
    }

    static std::string field(const std::string &json, const std::string &key)
    {
        const auto at = json.find("\"" + key + "\":\"");
        if (at == std::string::npos)
            return {};
        const auto begin = at + key.size() + 4;
        return json.substr(begin, json.find('"', begin) - begin);
    }

    long long nextId = 1;

private:
    QTemporaryDir folder;
    QString tmp;
    QProcess engine;
    int fd = -1;
    std::string buffer;
    std::string instance;
    std::string generation;
};

void BM_ControlRoundTrip(benchmark::State &state)
{
    EngineConnection engine;
    if (!engine.open()) {
        state.SkipWithError("engine did not start");
        return;
    }
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const std::string line = engine.request(engine.nextId++, "nosuch");
        const auto start = std::chrono::steady_clock::now();
        engine.send(line);
        benchmark::DoNotOptimize(engine.nextAck());
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_ControlRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StatePacketBuildAndWrite(benchmark::State &state)
{
    parv::engine::Runtime runtime(nullptr, false);
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char chunk[1 << 16];
        while (::read(pair[1], chunk, sizeof chunk) > 0) {
        }
    });
    quint64 revision = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const QByteArray packet = parv::engine::control::statePacket(++revision, runtime.snapshot());
        qsizetype sent = 0;
        while (sent < packet.size())
            sent += ::write(pair[0], packet.constData() + sent, size_t(packet.size() - sent));
        bytes = size_t(packet.size());
    }
    ::shutdown(pair[0], SHUT_RDWR);
    ::close(pair[0]);
    reader.join();
    ::close(pair[1]);
    state.counters["packet_bytes"] = double(bytes);
    state.SetBytesProcessed(qint64(state.iterations()) * qint64(bytes));
}
BENCHMARK(BM_StatePacketBuildAndWrite)->Unit(benchmark::kMicrosecond);

// The part of the above that every unforced broadcast pays even when nothing changed.
void BM_StateSnapshot(benchmark::State &state)
{
    parv::engine::Runtime runtime(nullptr, false);
    const QJsonObject last = runtime.snapshot();
    for (auto _ : state)
        benchmark::DoNotOptimize(runtime.snapshot() == last);
}
BENCHMARK(BM_StateSnapshot)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir settings;
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    for (const auto format : {QSettings::IniFormat, QSettings::NativeFormat}) {
        QSettings::setPath(format, QSettings::UserScope, settings.path() + "/user");
        QSettings::setPath(format, QSettings::SystemScope, settings.path() + "/system");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The OBS link's meter event handling beside parsing the same bytes alone, and the trusted resource
// store's verified install (hash and atomic copy) and HTTPS download beside sha256sum, cp and curl on
// the same files and server. Sizes: PARV_BENCH_VERIFY_BYTES (default 1 GiB) and PARV_BENCH_DOWNLOAD_BYTES
// (default 256 MiB); files go to PARV_BENCH_DIR (default the temporary folder).

#include "services/ObsConnectionData.h"
#include "services/ResourceService.h"
#include "services/tests/HttpsTestServer.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace parv::engine {
// Gives a benchmark direct access to the link's private Data, so link state can be set by hand
// with no server to talk to. The reference points into the link and must not outlive it.
struct ObsConnectionAccess
{
    static ObsConnection::Data &data(ObsConnection &link) { return *link.d; }
};
} // namespace parv::engine

namespace {

// Built on the first call and shared by the benchmarks that need Qt's application object, since a
// process may hold only one.
QCoreApplication &application()
{
    // QCoreApplication keeps referring to argc and argv for its whole life, so they are static
    // like the object itself.
    static int argc = 1;
    static char name[] = "obs_resources_bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// An unset or empty variable gives the fallback. The value must be a plain byte count: text such
// as "1G" does not parse and yields 0, not the fallback.
qint64 sizeFrom(const char *variable, qint64 fallback)
{
    const QByteArray value = qgetenv(variable);
    return value.isEmpty() ? fallback : value.toLongLong();
}

// Builds one large event of 256 inputs with 64 channels of three levels each, 49,152 numbers in
// all. The middle level runs from 0.5 on channel 0 to 0.563 on channel 63.
QByteArray meterEvent()
{
    QJsonArray inputs;
    for (int input = 0; input < 256; ++input) {
        QJsonArray channels;
        for (int channel = 0; channel < 64; ++channel)
            channels.append(QJsonArray{0.25, 0.5 + channel * 0.001, 0.125});
        inputs.append(QJsonObject{{"inputUuid", QString::asprintf("input-%03d", input)}, {"inputLevelsMul", channels}});
    }
    return QJsonDocument(QJsonObject{{"op", 5}, {"d", QJsonObject{{"eventType", "InputVolumeMeters"},
                                                          {"eventData", QJsonObject{{"inputs", inputs}}}}}})
        .toJson(QJsonDocument::Compact);
}

// Feeds the same event straight into message(), with no connection opened. The hand-set state
// takes the place of a handshake and an input listing.
void BM_ObsMeterMessage(benchmark::State &state)
{
    application();
    parv::engine::ObsConnection link;
    auto &d = parv::engine::ObsConnectionAccess::data(link);
    d.identified = true;
    for (int input = 0; input < 256; ++input) {
        // Must be formatted as in meterEvent(), input-000 to input-255, so that the event names
        // inputs the link already holds.
        const QString uuid = QString::asprintf("input-%03d", input);
        d.inputs[uuid].uuid = uuid;
    }
    // Built before the loop so that composing the JSON is not timed.
    const QByteArray event = meterEvent();
    for (auto _ : state)
        link.message(event);
    state.SetBytesProcessed(state.iterations() * event.size());
}
BENCHMARK(BM_ObsMeterMessage)->Unit(benchmark::kMillisecond);

void BM_ParseMeterEventAnchor(benchmark::State &state)
{
    const QByteArray event = meterEvent();
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument::fromJson(event));
    state.SetBytesProcessed(state.iterations() * event.size());
}
BENCHMARK(BM_ParseMeterEventAnchor)->Unit(benchmark::kMillisecond);

// One file of pseudo-random bytes shared by the verification runs, and its digest.
struct Source
{
    // Owns the folder: destroying it deletes the source file and whatever else the runs left
    // beside it.
    std::unique_ptr<QTemporaryDir> dir;
    QString path;
    // Hex text, not the raw 32 bytes.
    QByteArray sha256;
    qint64 bytes = 0;
};

// Made once, by the first benchmark that asks, and kept until the process exits. Callers fetch it
// before their timed loop, so generating the file is not measured.
const Source &source()
{
    static Source made = [] {
        Source s;
        s.dir = std::make_unique<QTemporaryDir>(qEnvironmentVariable("PARV_BENCH_DIR", QDir::tempPath()) + "/obs_resources_bench-XXXXXX");
        s.path = s.dir->path() + "/source";
        s.bytes = sizeFrom("PARV_BENCH_VERIFY_BYTES", qint64(1) << 30);
        // Closed when the lambda ends, which flushes the last bytes before a caller can read the
        // path.
        QFile file(s.path);
        file.open(QIODevice::WriteOnly);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QByteArray block(1 << 20, Qt::Uninitialized);
        // The fixed seed gives the same bytes, and so the same digest, in each run of a given
        // size.
        quint32 x = 1;
        for (qint64 written = 0; written < s.bytes; written += block.size()) {
            // Keeps the top eight bits of each 32-bit step, because the low bits of such a
            // generator repeat in short cycles. x carries on from block to block, so the blocks
            // differ.
            for (char &c : block)
                c = char((x = x * 1664525u + 1013904223u) >> 24);
            // Cuts the last block to size: for 2.5 MiB the third pass writes 0.5 MiB, then written
            // becomes 3 MiB and the loop ends.
            const qsizetype length = qsizetype(std::min<qint64>(block.size(), s.bytes - written));
            file.write(block.constData(), length);
            // Hashes exactly what was written in the same pass, so the whole file never has to sit
            // in memory.
            hash.addData(QByteArrayView(block.constData(), length));
        }
        s.sha256 = hash.result().toHex();
        return s;
    }();
    return made;
}

// Each iteration times a whole service life: a new root, the start-up scan, the import, and the
// removal of the root.
void BM_VerifiedImport(benchmark::State &state)
{
    application();
    const Source &s = source();
    const TrustedResource record{"bench", "1", "data", {}, s.sha256, s.bytes, "CC0-1.0"};
    for (auto _ : state) {
        // A new root means no earlier import can be found there. It lies beside the source, on the
        // same file system that the cp anchor writes to.
        QTemporaryDir root(s.dir->path() + "/root-XXXXXX");
        ResourceService service(root.path(), {record});
        parv::testing::waitUntil([&] { return !service.busy(); }, 60000); // the start-up scan
        QString error;
        // A false return means the import was refused at once. Otherwise the work goes on until
        // busy() clears.
        if (!service.importFile("bench", s.path, &error)) {
            // SkipWithError does not leave a range-based loop by itself, so the break is needed.
            state.SkipWithError(error.toStdString().c_str());
            break;
        }
        parv::testing::waitUntil([&] { return !service.busy(); }, 600000);
        // A failure after the start does not reach error here; it shows as a missing path.
        if (service.path("bench").isEmpty()) {
            state.SkipWithError("import failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * s.bytes);
}
BENCHMARK(BM_VerifiedImport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Times the whole child process, start included. waitForFinished is false both when the program
// cannot start and when ten minutes pass.
void runTool(benchmark::State &state, const QString &program, const QStringList &arguments, qint64 bytes)
{
    for (auto _ : state) {
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForFinished(600000) || process.exitCode() != 0) {
            state.SkipWithError((program + " failed").toStdString().c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_Sha256sumAnchor(benchmark::State &state)
{
    const Source &s = source();
    runTool(state, "sha256sum", {s.path}, s.bytes);
}
// Wall time is what counts, as a child's work does not show in this process's CPU time.
BENCHMARK(BM_Sha256sumAnchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CpAnchor(benchmark::State &state)
{
    const Source &s = source();
    // Later iterations overwrite the same copy, which stays until the source folder is deleted.
    runTool(state, "cp", {s.path, s.dir->path() + "/copy"}, s.bytes);
}
BENCHMARK(BM_CpAnchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One HTTPS server for the download and its curl anchor, serving the same body.
struct Download
{
    std::unique_ptr<QTemporaryDir> certificates;
    // Declared after certificates, so it is destroyed first, while its folder still exists.
    std::unique_ptr<parv::testing::HttpsTestServer> server;
    QByteArray body;
    QByteArray sha256;
};

Download &download()
{
    static Download made = [] {
        Download d;
        d.certificates = std::make_unique<QTemporaryDir>();
        d.server = std::make_unique<parv::testing::HttpsTestServer>(d.certificates->path());
        // The default is 256 MiB of one repeated letter.
        d.body = QByteArray(sizeFrom("PARV_BENCH_DOWNLOAD_BYTES", qint64(256) << 20), 'p');
        d.sha256 = QCryptographicHash::hash(d.body, QCryptographicHash::Sha256).toHex();
        return d;
    }();
    return made;
}

void BM_HttpsInstall(benchmark::State &state)
{
    application();
    Download &d = download();
    const TrustedResource record{"bench", "1", "data", {d.server->url("/bench")}, d.sha256, d.body.size(), "CC0-1.0"};
    for (auto _ : state) {
        QTemporaryDir root;
        // Set before the service exists, so the reply is in place before install() can ask for it.
        d.server->script({200, {{"Content-Length", QByteArray::number(d.body.size())}}, d.body, -1, -1});
        ResourceService service(root.path(), {record});
        parv::testing::waitUntil([&] { return !service.busy(); }, 60000); // the start-up scan
        QString error;
        if (!service.install("bench", 0, &error)) {
            state.SkipWithError(error.toStdString().c_str());
            break;
        }
        parv::testing::waitUntil([&] { return !service.busy(); }, 600000);
        if (service.path("bench").isEmpty()) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * d.body.size());
}
BENCHMARK(BM_HttpsInstall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlAnchor(benchmark::State &state)
{
    application();
    Download &d = download();
    QTemporaryDir out;
    for (auto _ : state) {
        d.server->script({200, {{"Content-Length", QByteArray::number(d.body.size())}}, d.body, -1, -1});
        QProcess curl;
        // --fail turns an HTTP error status into a non-zero exit code, which the check below
        // relies on. --cacert lets curl accept the test server's own certificate authority.
        curl.start("curl", {"-sS", "--fail", "--cacert", d.certificates->path() + "/ca.pem", "-o", out.path() + "/body",
                               d.server->url("/bench")});
        if (!curl.waitForFinished(600000) || curl.exitCode() != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * d.body.size());
}
BENCHMARK(BM_CurlAnchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

// Plug-in scanning and state store speed, each beside its anchor in the same run:
// - fingerprint of Debian's zam VST3 bundles beside `sha256sum` of the same files;
// - capture and hydrate of a 40 MiB state beside SHA-256 plus write, fsync and rename of the same bytes;
// - a cache-hit scan of the zam bundles beside their fingerprints alone.

#include "plugins/PluginStateStore.h"
#include "plugins/scan/Discovery.h"
#include "plugins/scan/Fingerprint.h"
#include "plugins/scan/ScanRun.h"
#include "plugins/tests/StoreFixtures.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

using namespace parv::engine::scan;

namespace {

// Takes in whatever modules are found under /usr/lib/vst3, so other installed plug-ins count too.
// The search runs once and later calls reuse the list.
const QStringList &zamBundles()
{
    static const QStringList bundles = discoverModules({QStringLiteral("/usr/lib/vst3")});
    return bundles;
}

// Adds up the files in all subfolders of the bundles and, if asked, appends their paths to files.
// Hidden files are left out, as QDir::Files alone does not list them.
qint64 zamBytes(QStringList *files = nullptr)
{
    qint64 total = 0;
    for (const QString &bundle : zamBundles()) {
        QDirIterator it(bundle, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            total += QFileInfo(file).size();
            if (files)
                *files << file;
        }
    }
    return total;
}

void BM_FingerprintZam(benchmark::State &state)
{
    for (auto _ : state) {
        // Each bundle gets its own 60-second deadline.
        for (const QString &bundle : zamBundles())
            benchmark::DoNotOptimize(fingerprint(bundle, QDeadlineTimer(60000), nullptr, {}).digest);
    }
    // zamBytes() walks the folders after the loop, so the walk is not timed.
    state.SetBytesProcessed(state.iterations() * zamBytes());
}
BENCHMARK(BM_FingerprintZam)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumZamAnchor(benchmark::State &state)
{
    QStringList files;
    // One walk yields both the argument list and the byte count, so the rate refers to exactly the
    // files that are hashed.
    const qint64 bytes = zamBytes(&files);
    for (auto _ : state) {
        QProcess p;
        // A single process hashes all the files, so its start-up cost is paid once per iteration.
        p.start(QStringLiteral("sha256sum"), files);
        p.waitForFinished(-1);
        benchmark::DoNotOptimize(p.readAllStandardOutput());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_Sha256sumZamAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Asks for 41,943,040 bytes once and keeps them, so the store and its anchor work on the same
// data. Rates use size(), not the requested figure.
const QByteArray &largeState()
{
    static const QByteArray bytes = parv::plugins::testing::nativeState(40 * 1024 * 1024);
    return bytes;
}

// Times a full round trip: capture fills value, and hydrate turns that value back into bytes. The
// rate counts the state once per iteration, although it is both stored and read back.
void BM_CaptureHydrate40MiB(benchmark::State &state)
{
    QTemporaryDir tmp;
    for (auto _ : state) {
        state.PauseTiming();
        // Without this, later iterations could find the blob already stored and skip the write.
        // The removal itself is kept out of the timing.
        QDir(tmp.path() + "/store").removeRecursively(); // a new blob every time
        state.ResumeTiming();
        const parv::plugins::PluginStateStore store(tmp.path() + "/store");
        QJsonValue value;
        QByteArray back;
        QString error;
        // hydrate runs only if capture succeeded, since it needs the value capture filled in.
        // Either way error belongs to the step that failed.
        if (!store.capture(largeState(), parv::plugins::testing::ClassA, value, error)
            || !store.hydrate(value, parv::plugins::testing::ClassA, back, error))
            state.SkipWithError(error.toStdString().c_str());
    }
    state.SetBytesProcessed(state.iterations() * largeState().size());
}
BENCHMARK(BM_CaptureHydrate40MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The least a durable content-addressed write and a verified read can cost.
void BM_HashWriteSyncRenameAnchor(benchmark::State &state)
{
    QTemporaryDir tmp;
    // Both names lie in one folder because rename cannot cross file systems. encodeName gives the
    // byte form that the POSIX calls need.
    const QByteArray temporary = QFile::encodeName(tmp.path() + "/t");
    const QByteArray target = QFile::encodeName(tmp.path() + "/blob");
    for (auto _ : state) {
        benchmark::DoNotOptimize(QCryptographicHash::hash(largeState(), QCryptographicHash::Sha256));
        // The previous rename took this name away, so the file is created anew each time. fsync
        // comes before rename so that the final name never refers to data not yet flushed.
        const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        benchmark::DoNotOptimize(::write(fd, largeState().constData(), size_t(largeState().size())));
        ::fsync(fd);
        ::close(fd);
        ::rename(temporary.constData(), target.constData());
        // Reads back through the final name and hashes again, which is the verified read half of
        // the comparison.
        QFile in(QString::fromLocal8Bit(target));
        in.open(QIODevice::ReadOnly);
        benchmark::DoNotOptimize(QCryptographicHash::hash(in.readAll(), QCryptographicHash::Sha256));
    }
    state.SetBytesProcessed(state.iterations() * largeState().size());
}
BENCHMARK(BM_HashWriteSyncRenameAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fixed successful scan result with one usable class and no parameters, returned in place of
// what a worker would report.
QJsonObject effectResult()
{
    const QJsonObject effect{{"id", "0123456789ABCDEF0123456789ABCDEF"}, {"name", "Z"}, {"vendor", ""},
                             {"version", "1"}, {"category", "Fx"}, {"format", "VST3"}, {"architecture", "x64"},
                             {"usable", true}, {"inputs", QJsonArray{}}, {"outputs", QJsonArray{}},
                             {"parameters", QJsonArray{}}, {"float32", true}, {"float64", false},
                             {"nativeEditor", false}, {"latencyFrames", 0}, {"tailFrames", 0}};
    return {{"protocol", 1}, {"ok", true}, {"reason", ""}, {"classes", QJsonArray{effect}}};
}

void BM_CacheHitScanZam(benchmark::State &state)
{
    QTemporaryDir tmp;
    // A plain text file, not a program. It only has to exist as a path, because the scan function
    // below starts nothing.
    const QString worker = tmp.path() + "/worker";
    parv::plugins::testing::writeFile(worker, "worker");
    // Ignores its arguments, so even the warming pass loads no plug-in.
    const ScanFunction scan = [](const QString &, const QString &, int, const std::atomic<bool> *) { return effectResult(); };
    ScanOptions options;
    // The timed calls repeat these arguments exactly; another cache folder or worker could turn
    // the hits into misses.
    scanModules(zamBundles(), worker, tmp.path() + "/cache", tmp.path() + "/q", options, nullptr, scan); // warm
    for (auto _ : state)
        benchmark::DoNotOptimize(scanModules(zamBundles(), worker, tmp.path() + "/cache", tmp.path() + "/q", options,
                                             nullptr, scan));
}
BENCHMARK(BM_CacheHitScanZam)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work as BM_FingerprintZam, without a byte rate. What the cache-hit scan takes beyond
// this is the cost of its cache handling.
void BM_FingerprintsAloneAnchor(benchmark::State &state)
{
    for (auto _ : state) {
        for (const QString &bundle : zamBundles())
            benchmark::DoNotOptimize(fingerprint(bundle, QDeadlineTimer(60000), nullptr, {}).digest);
    }
}
BENCHMARK(BM_FingerprintsAloneAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

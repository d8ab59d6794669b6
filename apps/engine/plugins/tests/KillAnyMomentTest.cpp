// A child captures large states, opens and settles journaled runs and scans a module, and is killed
// at a random moment. Whatever moment: every blob is named by its content, every captured reference
// hydrates byte-exact, every record parses whole, the next run is judged by its record (never as
// corrupt) and a killed scan leaves its module "interrupted". Seeded; the seed is printed.
// PARV_KILL_ROUNDS runs more rounds by hand.

#include "plugins/PluginRunSafety.h"
#include "plugins/PluginStateStore.h"
#include "plugins/RunRecordFiles.h"
#include "plugins/scan/ScanRecords.h"
#include "plugins/scan/ScanRun.h"
#include "plugins/tests/StoreFixtures.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using namespace parv::plugins;
using namespace parv::plugins::testing;
using namespace parv::engine;

namespace {

struct Layout {
    QString base;
    QString store() const { return base + "/store"; }
    QString log() const { return base + "/captured.log"; }
    QString journal() const { return base + "/journal"; }
    QString cache() const { return base + "/cache"; }
    QString quarantine() const { return base + "/quarantine"; }
    QString module() const { return base + "/D.vst3"; }
    QString worker() const { return base + "/worker"; }
    PluginRunSafety::Identity identity() const { return {"fx", module(), ClassA, worker(), quarantine()}; }
};

QJsonObject validResult()
{
    const QJsonObject effect{{"id", ClassA}, {"name", "D"}, {"vendor", ""}, {"version", "1"}, {"category", "Fx"},
                             {"format", "VST3"}, {"architecture", "x64"}, {"usable", true},
                             {"inputs", QJsonArray{}}, {"outputs", QJsonArray{}}, {"parameters", QJsonArray{}},
                             {"float32", true}, {"float64", false}, {"nativeEditor", false}, {"latencyFrames", 0},
                             {"tailFrames", 0}};
    return {{"protocol", 1}, {"ok", true}, {"reason", ""}, {"classes", QJsonArray{effect}}};
}

[[noreturn]] void work(const Layout &at, unsigned seed)
{
    const PluginStateStore store(at.store());
    QFile log(at.log());
    log.open(QIODevice::Append);
    scan::ScanOptions options;
    options.timeoutMs = 60000;
    for (int i = 0;; ++i) {
        const char stateSeed = char('a' + (seed + unsigned(i)) % 20);
        QJsonValue value;
        QString error;
        if (store.capture(nativeState(600000 + 4 * (i % 7), stateSeed), ClassA, value, error)) {
            log.write(QJsonDocument(QJsonObject{{"seed", int(stateSeed)}, {"size", 600000 + 4 * (i % 7)}, {"ref", value}})
                          .toJson(QJsonDocument::Compact)
                      + "\n");
            log.flush();
        }
        if (auto run = PluginRunSafety::begin(at.journal(), at.identity(), true, nullptr, error)) {
            run->acceptRecovery(error);
            if (i % 3 != 0)
                run->finish(PluginRunSafety::Completion::Clean, error);
        }
        options.retry = true;
        scan::scanModules({at.module()}, at.worker(), at.cache(), at.quarantine(), options, nullptr,
                          [](const QString &, const QString &, int, const std::atomic<bool> *) {
                              QThread::msleep(5);
                              return validResult();
                          });
    }
}

void check(const Layout &at)
{
    // Blobs are named by their content; temporaries are an interrupted write's and harmless.
    for (const QString &name : entries(at.store())) {
        if (name == ".lock" || name.startsWith(".tmp-"))
            continue;
        EXPECT_EQ(PluginStateStore::identityDigest(readAll(at.store() + u'/' + name), ClassA), name);
    }
    const PluginStateStore store(at.store());
    for (const QByteArray &line : readAll(at.log()).split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.isEmpty())
            continue; // the log's own last line, cut by the kill
        QByteArray bytes;
        QString error;
        ASSERT_TRUE(store.hydrate(entry.value("ref"), ClassA, bytes, error)) << error.toStdString();
        EXPECT_EQ(bytes, nativeState(entry.value("size").toInt(), char(entry.value("seed").toInt())));
    }
    // Every record parses whole.
    for (const QString &folder : {at.cache(), at.quarantine(), at.journal()}) {
        QDirIterator it(folder, {"*.json"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            EXPECT_FALSE(scan::readResult(path, QDeadlineTimer(5000), nullptr).isEmpty()) << path.toStdString();
        }
    }
    // A scan killed while its worker ran leaves the module interrupted, never anything half-done.
    const QString disableFile = at.quarantine() + u'/' + QString::fromLatin1(scan::pathKey(at.module())) + ".json";
    if (QFileInfo::exists(disableFile)) {
        EXPECT_EQ(scan::readResult(disableFile, QDeadlineTimer(5000), nullptr).value("reason"), "interrupted");
    }
    // The killed run is absorbed (a soft crash) or refused with a run message, never as corrupt.
    QString error;
    auto next = PluginRunSafety::begin(at.journal(), at.identity(), false, nullptr, error);
    EXPECT_NE(error, QStringLiteral("插件安全记录损坏或不可读；已禁用并保留完整状态，请点击“恢复插件”重试"));
    if (!next) {
        EXPECT_FALSE(error.isEmpty());
    }
}

} // namespace

TEST(KillAnyMoment, NothingIsHalfWritten)
{
    const int rounds = qEnvironmentVariableIsSet("PARV_KILL_ROUNDS") ? qEnvironmentVariableIntValue("PARV_KILL_ROUNDS") : 30;
    const unsigned seed = qEnvironmentVariableIsSet("PARV_KILL_SEED") ? unsigned(qEnvironmentVariableIntValue("PARV_KILL_SEED"))
                                                                       : std::random_device{}();
    std::printf("kill seed %u (PARV_KILL_SEED repeats it)\n", seed);
    std::mt19937 random(seed);
    QTemporaryDir tmp;
    const Layout at{tmp.path()};
    QDir().mkpath(at.module() + "/Contents");
    writeFile(at.module() + "/Contents/D.so", "module");
    writeFile(at.worker(), "worker");
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const int delayMs = int(random() % 150) + 2;
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            work(at, unsigned(random()));
        QThread::msleep(delayMs);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";
        check(at);
        if (::testing::Test::HasFailure()) {
            std::printf("failed in round %d after %d ms (seed %u)\n", round, delayMs, seed);
            return;
        }
    }
}

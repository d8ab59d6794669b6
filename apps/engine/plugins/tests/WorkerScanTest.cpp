#include "plugins/scan/PluginScanner.h"
#include "plugins/scan/WorkerScan.h"
#include "plugins/tests/StoreFixtures.h"
#include "proc/LibProc.h"
#include "sim/Simulator.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

using namespace parv::engine::scan;
using namespace parv::plugins::testing;
namespace sim = parv::platform::sim;

namespace {

const QString kWorker = QStringLiteral(PARV_SCAN_STANDIN);

// The behaviour is also the bundle's name, so the notes of "hang" land in hang.vst3.pid, and a
// second call with the same name gives the same path.
QString bundle(const QTemporaryDir &tmp, const QString &behaviour)
{
    const QString path = tmp.path() + u'/' + behaviour + ".vst3";
    QDir().mkpath(path + "/Contents");
    writeFile(path + "/Contents/behaviour", behaviour.toUtf8());
    return path;
}

// The pid a stand-in noted beside its bundle, once it is there.
pid_t notedPid(const QString &path)
{
    for (int i = 0; i < 500; ++i) {
        const QByteArray text = readAll(path).trimmed();
        if (!text.isEmpty())
            return pid_t(text.toLong());
        QThread::msleep(10);
    }
    return 0;
}

// Gone or a zombie (an orphan's zombie waits for whoever reaps orphans here).
bool gone(pid_t pid)
{
    // A short answer alone does not prove the process gone: errno is cleared first and only ESRCH
    // counts, so a refusal for another reason reads as still alive.
    proc_bsdinfo info{};
    errno = 0;
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) == int(sizeof info))
        return info.pbi_status == SZOMB;
    return errno == ESRCH;
}

// Gives up silently after about 4 s, so the caller still has to check scanBusy().
void waitIdle()
{
    for (int i = 0; i < 400 && scanBusy(); ++i)
        QThread::msleep(10);
}

} // namespace

TEST(WorkerScan, OutcomesOfTheWorkerProcess)
{
    QTemporaryDir tmp;
    struct Case {
        const char *behaviour;
        int timeoutMs;
        QString reason; // "": the worker's result
        int exitCode;
    } const cases[] = {
        {"result", 15000, "", 0},
        {"nofile", 15000, "", 0},
        {"exit4", 15000, "crash", 4},
        {"signal", 15000, "crash", SIGSEGV},
        {"hang", 0, "timeout", 0},
        {"hang-child", 300, "timeout", 0},
    };
    for (const Case &c : cases) {
        const QString path = bundle(tmp, c.behaviour);
        const QJsonObject r = runScan(path, kWorker, c.timeoutMs, nullptr);
        EXPECT_EQ(r.value("reason").toString(), c.reason) << c.behaviour;
        // For a crash the exit code is the worker's own status, 4 for "exit4", or the signal
        // number when a signal ended it.
        if (c.reason == "crash") {
            EXPECT_EQ(r.value("exitCode").toInt(), c.exitCode) << c.behaviour;
        }
        if (QLatin1String(c.behaviour) == "result") {
            EXPECT_EQ(r.value("ok"), QJsonValue(true));
        }
        // A worker that exits with 0 but leaves no result file has no reason either; the empty
        // object tells it from a success.
        if (QLatin1String(c.behaviour) == "nofile") {
            EXPECT_TRUE(r.isEmpty());
        }
        // Nothing of the worker's group survives: the worker, its guardian and its child. (With a
        // deadline of 1 ms the worker may be killed before it notes its pid.)
        for (const char *suffix : {".pid", ".child"}) {
            const QByteArray pid = readAll(path + suffix).trimmed();
            if (!pid.isEmpty()) {
                EXPECT_TRUE(gone(pid_t(pid.toLong()))) << c.behaviour << suffix;
            }
        }
        // The end must be settled before runScan returns, or the next row would get "busy".
        EXPECT_FALSE(scanBusy()) << c.behaviour;
    }
}

TEST(WorkerScan, CancelEndsTheRunningWorkerAndOnlyOneScanRunsAtATime)
{
    QTemporaryDir tmp;
    const QString hang = bundle(tmp, "hang");
    // Declared before the future, whose destructor waits for the scan, so the flag outlives the
    // thread that reads it even if an assertion leaves early.
    std::atomic<bool> cancel{false};
    auto running = std::async(std::launch::async, [&] { return runScan(hang, kWorker, 15000, &cancel); });
    // Once the pid is noted the first scan surely holds the slot, and the second call cannot win
    // the race.
    const pid_t worker = notedPid(hang + ".pid");
    ASSERT_GT(worker, 0);
    const QJsonObject second = runScan(bundle(tmp, "result"), kWorker, 15000, nullptr);
    EXPECT_EQ(second.value("reason"), "busy");
    QElapsedTimer timer;
    timer.start();
    cancel = true;
    const QJsonObject first = running.get();
    EXPECT_EQ(first.value("reason"), "cancelled");
    // Far below the 15 s deadline, so it was the flag that ended the worker.
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_TRUE(gone(worker));
    // The flag is still set: a scan that starts cancelled reports that instead of the good result.
    EXPECT_EQ(runScan(bundle(tmp, "result"), kWorker, 15000, &cancel).value("reason"), "cancelled");
    EXPECT_FALSE(scanBusy());
}

// A member that cannot be proved gone keeps the scan "busy" while a retirement retries; once the
// member goes, the retirement releases it.
TEST(WorkerScan, UnprovenEndIsRetiredAndKeepsLaterScansBusy)
{
    QTemporaryDir tmp;
    const QString hang = bundle(tmp, "hang");
    const pid_t held = 4000000; // a simulated process in the worker's group
    auto running = std::async(std::launch::async, [&] { return runScan(hang, kWorker, 300, nullptr); });
    const pid_t worker = notedPid(hang + ".pid");
    ASSERT_GT(worker, 0);
    sim::SimProcess member;
    member.pid = held;
    // The worker leads its own process group, so its pid is also the group's id. The member has to
    // join before the 300 ms deadline, or the scan would end as a plain "timeout".
    member.processGroup = std::uint32_t(worker);
    member.path = "/stuck";
    sim::addProcess(member);
    const QJsonObject r = running.get();
    EXPECT_EQ(r.value("reason"), "cleanup");
    EXPECT_EQ(r.value("error").toString(), QStringLiteral("插件扫描进程退出未确认，结果未采用"));
    EXPECT_TRUE(scanBusy());
    EXPECT_EQ(runScan(bundle(tmp, "result"), kWorker, 15000, nullptr).value("reason"), "busy");
    sim::removeProcess(held);
    // The retirement finishes in the background some time after the member goes, so the state is
    // polled.
    waitIdle();
    EXPECT_FALSE(scanBusy());
    EXPECT_TRUE(gone(worker));
    EXPECT_EQ(runScan(bundle(tmp, "result"), kWorker, 15000, nullptr).value("ok"), QJsonValue(true));
}

// The whole road with the real worker program beside the engine: a zam bundle is scanned once, then
// served from the cache.
TEST(WorkerScan, RealWorkerScansAZamBundleThenTheCacheServesIt)
{
    const QString worker = QFileInfo(QStringLiteral(PARV_ENGINE_EXE)).absolutePath() + "/ParvPluginWorker";
    if (!QFileInfo(worker).isFile())
        GTEST_SKIP() << "no worker program";
    QTemporaryDir tmp;
    const QString module = QStringLiteral("/usr/lib/vst3/ZamComp.vst3");
    const QJsonObject first = parv::engine::PluginScanner::scan(module, worker, tmp.path() + "/plugins", 15000, false,
                                                                nullptr, tmp.path() + "/plugin-quarantine");
    ASSERT_EQ(first.value("ok"), QJsonValue(true)) << QJsonDocument(first).toJson().toStdString();
    EXPECT_EQ(first.value("cached"), QJsonValue(false));
    EXPECT_FALSE(first.value("classes").toArray().isEmpty());
    // The arguments are the same as before, so only what the first scan stored under the temporary
    // folder can make this one "cached".
    const QJsonObject second = parv::engine::PluginScanner::scan(module, worker, tmp.path() + "/plugins", 15000, false,
                                                                 nullptr, tmp.path() + "/plugin-quarantine");
    EXPECT_EQ(second.value("cached"), QJsonValue(true));
    EXPECT_EQ(second.value("classes"), first.value("classes"));
}

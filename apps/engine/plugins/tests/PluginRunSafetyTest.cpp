/*
 * Checks the journal by which PluginRunSafety decides whether a plug-in may run: begin writes a
 * record with a lock beside it, finish removes both after a clean end or keeps a fault, and the
 * next begin judges what it finds. The Journal fixture gives each test its own temporary root,
 * module and worker, and holds the error and deferred flag of the last begin made through it. A
 * run counts as live while its shared_ptr is held; dropping it unfinished imitates a killed
 * engine. Steps that share one Journal build on each other's history.
 */
#include "plugins/PluginRunSafety.h"
#include "plugins/RunRecordFiles.h"
#include "plugins/scan/ScanRecords.h"
#include "plugins/tests/StoreFixtures.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using namespace parv::engine;
using namespace parv::plugins::testing;
using Recovery = PluginRunSafety::Recovery;
using Completion = PluginRunSafety::Completion;

namespace {

// The same refusal answers a run that was killed, one that recorded a crash and a live one flagged
// as faulted.
const QString kKilled = QStringLiteral("此插件上次运行异常或未正常退出；已禁用并保留完整状态，请点击“恢复插件”重试");

// Only the cause and the observed status vary, because they are what later starts are judged by in
// these tests. The 64-bit counters are text, as retirementEvidence writes them.
QJsonObject evidence(const char *cause, const char *observed)
{
    return {{"version", 1},           {"cause", cause},          {"observedStatus", observed},
            {"sampleRate", 48000},    {"maxBurstFrames", 512},   {"quantumFrames", 128},
            {"transportLatencyFrames", 0}, {"streamGeneration", "1"}, {"dueBlocks", "0"},
            {"lateBlocks", "0"},      {"missedCallbacks", "0"},  {"staleBlocks", "0"},
            {"callbackCount", "5"},   {"lastCallbackGap", false}};
}

// The order of the members matters: root and identity are built from tmp.path(), so tmp must be
// declared before them. It is also destroyed after them, which removes the whole tree.
struct Journal {
    QTemporaryDir tmp;
    QString root = tmp.path() + "/plugin-run-safety";
    PluginRunSafety::Identity identity{"fx-1", tmp.path() + "/D.vst3", QString(32, u'a'), tmp.path() + "/worker",
                                       tmp.path() + "/plugin-quarantine"};
    QString error;
    bool deferred = false;

    Journal()
    {
        // The module is a bundle directory and begin has to read both it and the worker, so both
        // must exist with some content before a first start.
        QDir().mkpath(identity.module + "/Contents");
        writeFile(identity.module + "/Contents/D.so", "module");
        writeFile(identity.worker, "worker");
    }

    // Passes the fixture's error and deferred as outputs, so each call overwrites the result of
    // the one before. Tests that start runs from several threads must not use it.
    std::shared_ptr<PluginRunSafety> begin(Recovery kind = Recovery::Ordinary, bool retry = false,
                                           const QString &startup = {}, const std::atomic<bool> *cancel = nullptr)
    {
        return PluginRunSafety::begin(root, identity, retry, cancel, error, kind, startup, &deferred);
    }

    // Reads the record back from disk, so the checks see what a later process would find, not the
    // state in memory. A missing or unreadable record appears as an empty object.
    static QJsonObject onDisk(const std::shared_ptr<PluginRunSafety> &j)
    {
        return QJsonDocument::fromJson(readAll(j->recordPath())).object();
    }

    // A run that ended with the given evidence recorded as a fault.
    void faultedRun(const char *cause, const char *observed, Recovery kind = Recovery::Ordinary, bool retry = false)
    {
        // The evidence has to be set before finish, which writes it with the fault. A failed
        // ASSERT here leaves only this helper, not the calling test.
        auto run = begin(kind, retry);
        ASSERT_TRUE(run) << error.toStdString();
        run->setRetirementEvidence(evidence(cause, observed));
        ASSERT_TRUE(run->finish(Completion::Faulted, error)) << error.toStdString();
    }

    // A run whose engine was killed: the record stays "active", its lock goes with the process.
    QString killedRun()
    {
        auto run = begin();
        // run is the only owner, so it is destroyed on return without finish having been called.
        // The path is empty if the start was refused.
        return run ? run->recordPath() : QString();
    }
};

} // namespace

TEST(PluginRunSafety, CleanRunLeavesNothingBehind)
{
    Journal j;
    auto run = j.begin();
    ASSERT_TRUE(run) << j.error.toStdString();
    const QJsonObject record = Journal::onDisk(run);
    // QJsonObject returns its keys sorted, hence the alphabetical list. A first run has no
    // priorEvidence and no recovery counters; those appear only with a history.
    EXPECT_EQ(record.keys(), (QStringList{"fingerprint", "identity", "phase", "priorFailure", "token", "version"}));
    EXPECT_EQ(record.value("priorFailure"), QJsonValue(false));
    // The fixture supplies the class id in lower case and the record holds it in upper case, which
    // is why both spellings lead to one folder below.
    EXPECT_EQ(record.value("identity").toObject().value("classId").toString(), QString(32, u'A'));
    EXPECT_TRUE(QFileInfo::exists(run->recordPath() + ".lock"));
    const QString folder = QFileInfo(run->recordPath()).path();
    ASSERT_TRUE(run->finish(Completion::Clean, j.error));
    // A second clean finish succeeds although the record is already gone, so callers may repeat
    // it.
    EXPECT_TRUE(run->finish(Completion::Clean, j.error));
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(entries(folder), QStringList{});
    EXPECT_FALSE(QFileInfo::exists(run->recordPath()));
    EXPECT_FALSE(QFileInfo::exists(run->recordPath() + ".lock"));

    // Lower- and upper-case class ids share one run folder.
    j.identity.classId = QString(32, u'A');
    auto upper = j.begin();
    ASSERT_TRUE(upper);
    EXPECT_EQ(QFileInfo(upper->recordPath()).path(), folder);
}

// The path of one history: a killed run blocks Recovery::None, an Ordinary start takes it over and
// deletes its record, and the new record carries priorFailure instead. Only acceptRecovery
// followed by a clean finish clears that mark; a clean finish alone does not.
TEST(PluginRunSafety, KilledRunIsAbsorbedOnlyByAnOrdinaryStartAndRecoveredOnlyAfterAcceptance)
{
    Journal j;
    const QString killed = j.killedRun();
    ASSERT_FALSE(killed.isEmpty());
    EXPECT_FALSE(j.begin(Recovery::None));
    EXPECT_EQ(j.error, kKilled);

    auto recovering = j.begin();
    ASSERT_TRUE(recovering) << j.error.toStdString();
    EXPECT_EQ(Journal::onDisk(recovering).value("priorFailure"), QJsonValue(true));
    EXPECT_FALSE(QFileInfo::exists(killed));
    // Not yet accepted: a second start must wait for this one's result.
    EXPECT_FALSE(j.begin());
    EXPECT_EQ(j.error, QStringLiteral("此前插件运行或恢复尚未结束；保持静音，请等待本次结果"));
    // Finished before acceptance: the history stays as a fault.
    ASSERT_TRUE(recovering->finish(Completion::Clean, j.error));
    EXPECT_EQ(Journal::onDisk(recovering).value("phase"), "failed");
    QString message;
    // Acceptance comes too late once the run has finished as failed, so it must be called while
    // the run is still active.
    EXPECT_FALSE(recovering->acceptRecovery(message));
    EXPECT_EQ(message, QStringLiteral("插件已发生故障，未解除禁用"));

    auto retried = j.begin(Recovery::Ordinary, true);
    ASSERT_TRUE(retried) << j.error.toStdString();
    ASSERT_TRUE(retried->acceptRecovery(message));
    ASSERT_TRUE(retried->finish(Completion::Clean, j.error));
    // The proof that the history is gone: this start needs no retry flag and its record has
    // priorFailure false.
    auto healthy = j.begin();
    ASSERT_TRUE(healthy) << j.error.toStdString();
    EXPECT_EQ(Journal::onDisk(healthy).value("priorFailure"), QJsonValue(false));
}

// The steps of a case run against one Journal, so their order matters: the four refusals after a
// crash must leave the history intact for the explicit retry that ends the case. An overload is
// milder: Ordinary is put off, while an Automatic or Startup start may try once.
TEST(PluginRunSafety, FailureHistoriesByKindOfStart)
{
    const QString startup = QString(32, u'5');
    struct Step {
        Recovery kind;
        bool retry;
        QString message; // empty: begins
    };
    struct Case {
        const char *name;
        const char *cause, *observed;
        std::vector<Step> steps;
    } const cases[] = {
        {"crash",
         "crashed",
         "crashed",
         {{Recovery::Ordinary, false, kKilled},
          {Recovery::Automatic, false, QStringLiteral("插件自动恢复预算已用尽或故障不适合自动重验证；保留故障，请明确恢复")},
          {Recovery::Startup, false, QStringLiteral("本次启动已重验证或历史故障不适合启动恢复；保留诊断，请明确恢复")},
          {Recovery::None, false, kKilled},
          {Recovery::Ordinary, true, ""}}},
        {"overload",
         "deadline-overload",
         "deadline-overload",
         {{Recovery::Ordinary, false, QStringLiteral("插件此前发生处理超时，已保留完整状态，等待安全条件下的隔离重验证")},
          {Recovery::Automatic, false, ""}}},
        {"overload at start-up", "deadline-overload", "cancelled", {{Recovery::Startup, false, ""}}},
    };
    for (const Case &c : cases) {
        Journal j;
        j.faultedRun(c.cause, c.observed);
        for (const Step &s : c.steps) {
            // Only a Startup start carries a token; the other kinds pass an empty one.
            auto run = j.begin(s.kind, s.retry, s.kind == Recovery::Startup ? startup : QString());
            EXPECT_EQ(bool(run), s.message.isEmpty()) << c.name;
            // A start that succeeds must also clear the error. In the overload case the Automatic
            // step follows a refusal and still expects empty text and deferred false.
            EXPECT_EQ(j.error, s.message) << c.name;
            // deferred marks a refusal that may pass by waiting. Of the messages in the table,
            // only the one for an Ordinary start after an overload contains this phrase.
            EXPECT_EQ(j.deferred, s.message.contains(QStringLiteral("等待安全条件"))) << c.name;
            if (!run)
                continue;
            const QJsonObject record = Journal::onDisk(run);
            EXPECT_EQ(record.value("priorEvidence").toObject().value("cause").toString(), c.cause) << c.name;
            EXPECT_EQ(record.value("priorEvidenceToken").toString().size(), 32) << c.name;
            // Automatic and Startup starts count against a budget kept in the record; an explicit
            // retry carries no counter, so its absence is checked too.
            EXPECT_EQ(record.contains("automaticRecoveryAttempts"), !s.retry) << c.name;
            if (s.kind == Recovery::Startup) {
                EXPECT_EQ(record.value("startupRecoveryToken").toString(), startup) << c.name;
            }
            // The re-verification overloads again: its budget is spent for this history.
            run->setRetirementEvidence(evidence(c.cause, c.observed));
            ASSERT_TRUE(run->finish(Completion::Faulted, j.error));
            if (!s.retry) {
                // The same kind of start, with the same token for Startup, is now refused. The
                // explicit retry is left out because it is not bound by that budget.
                EXPECT_FALSE(j.begin(s.kind, false, s.kind == Recovery::Startup ? startup : QString())) << c.name;
            }
        }
    }
}

TEST(PluginRunSafety, LiveRunsAndForeignLocks)
{
    Journal j;
    // Two runs of one instance may be live together when there is no failure history, each with
    // its own record in the shared folder. A recovery that is not yet accepted would block the
    // second.
    auto first = j.begin();
    auto second = j.begin();
    ASSERT_TRUE(first && second) << j.error.toStdString();
    EXPECT_NE(first->recordPath(), second->recordPath());
    const QString folder = QFileInfo(first->recordPath()).path();
    ASSERT_TRUE(first->finish(Completion::Clean, j.error));
    ASSERT_TRUE(second->finish(Completion::Clean, j.error));

    // Another process holds a run's lock: the plug-in is in use there.
    const QString killed = j.killedRun();
    // The pipe makes the order certain: the child reports only after trying the lock, so the start
    // below cannot come before it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // A separate process is needed because the case is about a lock whose owner is alive
    // elsewhere, not about a run known to this process.
    const pid_t child = ::fork();
    if (child == 0) {
        QLockFile lock(killed + ".lock");
        // Zero turns off expiry by age, so the lock cannot be taken for stale merely because time
        // passed.
        lock.setStaleLockTime(0);
        const char ok = lock.tryLock(0) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    EXPECT_FALSE(j.begin());
    EXPECT_EQ(j.error, QStringLiteral("此插件仍在另一运行实例中使用，请稍后重试"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // The dead process's lock is cleared and the record judged on its content: a soft crash.
    auto after = j.begin();
    // The child was killed and then reaped by waitpid, so its process id is gone when this start
    // judges the lock it left.
    ASSERT_TRUE(after) << j.error.toStdString();
    EXPECT_EQ(Journal::onDisk(after).value("priorFailure"), QJsonValue(true));
    EXPECT_EQ(QFileInfo(after->recordPath()).path(), folder);
}

TEST(PluginRunSafety, FaultedLiveRunIsRewrittenAndItsEvidenceInheritedOnRetry)
{
    Journal j;
    auto first = j.begin();
    ASSERT_TRUE(first);
    first->setRetirementEvidence(evidence("crashed", "crashed"));
    // Flags the run as faulted while it is still held and unfinished. The next start must then be
    // refused as after a crash, although two healthy live runs would be allowed side by side.
    first->faulted->store(true);
    EXPECT_FALSE(j.begin());
    EXPECT_EQ(j.error, kKilled);
    auto retry = j.begin(Recovery::Ordinary, true);
    ASSERT_TRUE(retry) << j.error.toStdString();
    // The token links the retry to the run whose evidence it took over, so the origin of the
    // failure stays traceable.
    EXPECT_EQ(Journal::onDisk(retry).value("priorEvidenceToken").toString(), first->token());
    // The retry has already taken over this run's record, so finish has nothing left to write and
    // must still report success.
    EXPECT_TRUE(first->finish(Completion::Faulted, j.error)) << j.error.toStdString(); // absorbed meanwhile
}

// Each row spoils one thing in a fresh Journal and expects its own message. Length and digits are
// checked apart: 31 characters make the safety identity invalid, while 32 characters ending in G
// make the component identity invalid.
TEST(PluginRunSafety, RefusesBadIdentitiesQuarantineAndUnverifiableFiles)
{
    Journal j;
    writeFile(j.identity.module + "/Contents/D.so", "module");
    // Already true before begin is called, so the start has to notice the request by itself and
    // write no run.
    std::atomic<bool> cancel{true};
    struct Case {
        const char *name;
        std::function<void(Journal &)> arrange;
        const std::atomic<bool> *cancel;
        QString message;
    } const cases[] = {
        {"31 digits", [](Journal &k) { k.identity.classId = QString(31, u'A'); }, nullptr,
         QStringLiteral("插件安全身份无效，未运行插件")},
        {"letter G", [](Journal &k) { k.identity.classId = QString(31, u'A') + "G"; }, nullptr,
         QStringLiteral("插件组件身份无效，未运行插件")},
        {"relative module", [](Journal &k) { k.identity.module = "D.vst3"; }, nullptr,
         QStringLiteral("插件安全身份无效，未运行插件")},
        {"cancelled", [](Journal &) {}, &cancel, QStringLiteral("插件准备已取消，未运行插件")},
        {"missing worker", [](Journal &k) { k.identity.worker = k.tmp.path() + "/nothing"; }, nullptr,
         QStringLiteral("无法核实插件或宿主文件，保持静音：插件内容不可读")},
        {"quarantined",
         [](Journal &k) {
             // A quarantine entry is found by its file name, the pathKey of the module plus
             // ".json"; the empty object inside is enough to block the start.
             QDir().mkpath(k.identity.quarantine);
             writeFile(k.identity.quarantine + u'/'
                           + QString::fromLatin1(parv::engine::scan::pathKey(k.identity.module)) + ".json",
                       "{}");
         },
         nullptr, QStringLiteral("此插件扫描已禁用；请先在插件管理中明确重新扫描，再恢复插件")},
    };
    for (const Case &c : cases) {
        Journal k;
        c.arrange(k);
        EXPECT_FALSE(PluginRunSafety::begin(k.root, k.identity, false, c.cancel, k.error)) << c.name;
        EXPECT_EQ(k.error, c.message) << c.name;
    }
    // A Startup start needs a well-formed token, like the 32 digits used in the history test;
    // other text is refused before any history is considered.
    EXPECT_FALSE(j.begin(Recovery::Startup, false, "not-a-token"));
    EXPECT_EQ(j.error, QStringLiteral("插件启动恢复身份无效，未运行插件"));
}

TEST(PluginRunSafety, TooManyLiveRunsAreRefused)
{
    Journal j;
    // Holding every pointer keeps all 128 runs live. Without the vector each would end unfinished
    // at once and be judged as a killed run, not counted towards the limit. The next start, number
    // 129, is the first refused.
    std::vector<std::shared_ptr<PluginRunSafety>> runs;
    for (int i = 0; i < 128; ++i) {
        runs.push_back(j.begin());
        ASSERT_TRUE(runs.back()) << i << j.error.toStdString();
    }
    EXPECT_FALSE(j.begin());
    EXPECT_EQ(j.error, QStringLiteral("同一效果器的运行实例过多，保持静音；请先停止音效"));
}

// Plug-ins prepare on their own control threads at once: runs of different instances, and several runs of one
// instance, begin, record evidence and end from threads of their own, each kept whole, and leave nothing behind.
TEST(PluginRunSafety, RunsBeginAndEndFromManyThreadsAtOnce)
{
    constexpr int kThreads = 8;
    for (const bool sameInstance : {false, true}) {
        SCOPED_TRACE(sameInstance ? "one instance" : "different instances");
        Journal j;
        // Both vectors get their full size before the threads start and each thread writes only
        // its own slot, so no lock is needed and nothing is reallocated underneath them.
        std::vector<QString> errors(kThreads);
        std::vector<QString> folders(kThreads);
        // Counts down from 8 as the threads arrive. Each spins until it reaches 0, so the starts
        // overlap as closely as possible.
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                PluginRunSafety::Identity identity = j.identity;
                if (!sameInstance)
                    identity.instance = QStringLiteral("fx-%1").arg(i);
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                } // every thread begins together
                // Calls PluginRunSafety::begin directly, since Journal::begin would have all the
                // threads write the shared error and deferred.
                const auto run = PluginRunSafety::begin(j.root, identity, false, nullptr, errors[i], Recovery::Ordinary);
                if (!run)
                    return;
                folders[i] = QFileInfo(run->recordPath()).path();
                run->setRetirementEvidence(evidence("deadline-overload", "ready"));
                // Recording evidence must not end the run: the phase stays active until finish. A
                // clean finish then removes the record even though it holds an overload as
                // evidence.
                if (Journal::onDisk(run).value("phase") != "active")
                    errors[i] = QStringLiteral("record not active");
                else
                    run->finish(Completion::Clean, errors[i]);
            });
        for (std::thread &thread : threads)
            thread.join();
        // Checked only after all threads are joined, so no run is still writing. With one instance
        // the eight folders are the same folder, and it must be empty after the last run.
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_TRUE(errors[i].isEmpty()) << i << ": " << errors[i].toStdString();
            ASSERT_FALSE(folders[i].isEmpty()) << i;
            EXPECT_EQ(entries(folders[i]), QStringList{}) << i;
        }
    }
}

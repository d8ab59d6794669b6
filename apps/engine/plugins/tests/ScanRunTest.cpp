/*
 * Exercises scanModules end to end on temporary folders, with an in-process function in place of a
 * worker process. Fixture lays out a worker file, a module bundle and the paths of the cache and
 * quarantine folders; its run and one methods pass these on and collect the results, and
 * disableRecord reads back what was left on disk. The tests follow a module through its states:
 * scanned and cached, disabled after a failure, rescanned on retry, or put back as it was after a
 * cancel. Options, stats and the scripted answer live in the fixture and carry over from one run
 * to the next within a test.
 */
#include "plugins/scan/Discovery.h"
#include "plugins/scan/ScanRecords.h"
#include "plugins/scan/ScanRun.h"
#include "plugins/tests/StoreFixtures.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace parv::engine::scan;
using namespace parv::plugins::testing;

namespace {

// The smallest success the tests need: one usable effect. The empty bus and parameter lists are
// accepted as they are, since the runs expect ok to be true for it.
QJsonObject effectResult()
{
    const QJsonObject effect{{"id", "0123456789ABCDEF0123456789ABCDEF"},
                             {"name", "D"},
                             {"vendor", ""},
                             {"version", "1"},
                             {"category", "Fx"},
                             {"format", "VST3"},
                             {"architecture", "x64"},
                             {"usable", true},
                             {"inputs", QJsonArray{}},
                             {"outputs", QJsonArray{}},
                             {"parameters", QJsonArray{}},
                             {"float32", true},
                             {"float64", false},
                             {"nativeEditor", false},
                             {"latencyFrames", 0},
                             {"tailFrames", 0}};
    return {{"protocol", 1}, {"ok", true}, {"reason", ""}, {"classes", QJsonArray{effect}}};
}

// An in-process scan function: answers what the test says and counts its calls.
struct Scanner {
    std::function<QJsonObject(const std::atomic<bool> *)> answer = [](const std::atomic<bool> *) { return effectResult(); };
    int calls = 0;
    // The returned function captures this, so the Scanner must outlive every run that uses it. It
    // reads answer at call time; a test can therefore swap the answer between runs, and calls
    // keeps counting across them.
    ScanFunction function()
    {
        return [this](const QString &, const QString &, int, const std::atomic<bool> *cancel) {
            ++calls;
            return answer(cancel);
        };
    }
};

// tmp has to stay the first member: the path strings below are initialised from tmp.path(), and
// members are initialised in declaration order.
struct Fixture {
    QTemporaryDir tmp;
    QString cache = tmp.path() + "/cache/plugins";
    QString quarantine = tmp.path() + "/plugin-quarantine";
    QString worker = tmp.path() + "/worker";
    QString module = tmp.path() + "/D.vst3";
    Scanner scanner;
    ScanOptions options;
    ScanStats stats;

    // The module is a folder bundle rather than a single file. Its inner D.so exists so that a
    // test can change the content and thereby miss the cache, while the module path stays the
    // same.
    Fixture()
    {
        writeFile(worker, "worker");
        QDir().mkpath(module + "/Contents");
        writeFile(module + "/Contents/D.so", "module");
        options.timeoutMs = 5000;
    }
    QJsonArray run(const QStringList &modules, const std::atomic<bool> *cancel = nullptr)
    {
        return scanModules(modules, worker, cache, quarantine, options, cancel, scanner.function(), &stats);
    }
    // Gives an empty object when the run returned no entry, so value("reason") is then undefined
    // and the comparison fails instead of reading past the array.
    QJsonObject one(const std::atomic<bool> *cancel = nullptr)
    {
        const QJsonArray r = run({module}, cancel);
        return r.isEmpty() ? QJsonObject() : r.first().toObject();
    }
    // The record's file name comes from the module's path, not from its content, so a disabled
    // module can be recognised without fingerprinting it.
    QString disableFile() const { return quarantine + u'/' + QString::fromLatin1(pathKey(module)) + ".json"; }
    QJsonObject disableRecord() const { return readResult(disableFile(), QDeadlineTimer(5000), nullptr); }
};

} // namespace

TEST(ScanRun, CachesAValidResultAndServesItWithoutScanning)
{
    Fixture f;
    // With the flag raised before the start, the run returns no entries at all, and it creates no
    // cache folder; the same goes for an empty module list.
    std::atomic<bool> cancel{true};
    EXPECT_TRUE(f.run({f.module}, &cancel).isEmpty());
    EXPECT_TRUE(f.run({}).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(f.tmp.path() + "/cache"));

    const QJsonObject fresh = f.one();
    EXPECT_EQ(fresh.value("ok"), QJsonValue(true));
    EXPECT_EQ(fresh.value("cached"), QJsonValue(false));
    EXPECT_EQ(fresh.value("path").toString(), f.module);
    EXPECT_FALSE(QFileInfo::exists(f.disableFile()));
    const QJsonObject hit = f.one();
    EXPECT_EQ(hit.value("cached"), QJsonValue(true));
    EXPECT_EQ(f.scanner.calls, 1);

    // A changed module or worker misses the cache.
    writeFile(f.module + "/Contents/D.so", "module 2");
    EXPECT_EQ(f.one().value("cached"), QJsonValue(false));
    writeFile(f.worker, "worker 2");
    EXPECT_EQ(f.one().value("cached"), QJsonValue(false));
    // One call for the first scan, none for the cache hit, then one after each of the two changes:
    // 1 + 0 + 1 + 1 = 3.
    EXPECT_EQ(f.scanner.calls, 3);
}

TEST(ScanRun, FailuresQuarantineTheModuleUntilAnExplicitRescan)
{
    // Answers that break the result format, such as an empty object, a blank reason or a reason of
    // 129 characters, are recorded as "protocol". Well-formed failures keep their own reason.
    struct Case {
        const char *name;
        std::function<QJsonObject(const std::atomic<bool> *)> answer;
        QString reason;
    } const cases[] = {
        {"empty object", [](auto) { return QJsonObject(); }, "protocol"},
        {"blank reason", [](auto) { return failed("   ", "x"); }, "protocol"},
        {"long reason", [](auto) { return failed(QString(129, u'r'), "x"); }, "protocol"},
        {"crash", [](auto) { return QJsonObject{{"ok", false}, {"reason", "crash"}, {"error", "e"}, {"exitCode", 4}}; }, "crash"},
        {"cleanup", [](auto) { return failed("cleanup", "unconfirmed"); }, "cleanup"},
        {"late", [](auto) { QThread::msleep(1200); return effectResult(); }, "timeout"},
    };
    for (const Case &c : cases) {
        Fixture f;
        // Short enough for the "late" case to overrun: its answer sleeps 1200 ms against 1000 ms,
        // so even a valid result counts as "timeout". The limit goes back to 5000 ms below so that
        // the rescan is not caught by it.
        f.options.timeoutMs = 1000;
        f.scanner.answer = c.answer;
        const QJsonObject r = f.one();
        EXPECT_EQ(r.value("reason").toString(), c.reason) << c.name;
        EXPECT_EQ(r.value("disabled"), QJsonValue(true)) << c.name;
        EXPECT_EQ(f.disableRecord().value("reason").toString(), c.reason) << c.name;
        EXPECT_TRUE(f.disableRecord().contains("fingerprint")) << c.name;

        // Disabled without being fingerprinted or scanned again, until "retry".
        f.scanner.answer = [](auto) { return effectResult(); };
        f.options.timeoutMs = 5000;
        // The scanner would now succeed, so getting the old reason again shows that the record was
        // used. The unchanged counter shows that the module was not even hashed.
        const int fingerprints = f.stats.moduleFingerprints;
        EXPECT_EQ(f.one().value("reason").toString(), c.reason) << c.name;
        EXPECT_EQ(f.stats.moduleFingerprints, fingerprints) << c.name;
        // A successful retry removes the disable record, so the module is in normal use again
        // afterwards.
        f.options.retry = true;
        EXPECT_EQ(f.one().value("ok"), QJsonValue(true)) << c.name;
        EXPECT_FALSE(QFileInfo::exists(f.disableFile())) << c.name;
    }
}

TEST(ScanRun, CancelRestoresTheQuarantineAndAKilledScanStaysInterrupted)
{
    Fixture f;
    std::atomic<bool> cancel{false};
    // The flag rises while the scan is running, which is the moment when an "interrupted" marker
    // is already on disk. The run has to take that marker away again.
    f.scanner.answer = [&](const std::atomic<bool> *) {
        cancel = true;
        return failed("cancelled", "插件扫描已取消");
    };
    // The module is listed twice but one entry comes back; the flag is already raised by the time
    // the first scan returns.
    QJsonArray r = f.run({f.module, f.module}, &cancel);
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r.first().toObject().value("reason"), "cancelled");
    EXPECT_FALSE(QFileInfo::exists(f.disableFile())); // no marker was there before

    // The engine dies while the worker runs: the marker stays.
    cancel = false;
    // Reads the record from inside the scan: the "interrupted" marker must be written before the
    // worker starts, otherwise an engine that dies during the scan would leave no trace of the
    // module that was being scanned.
    f.scanner.answer = [&](const std::atomic<bool> *) {
        EXPECT_EQ(f.disableRecord().value("reason"), "interrupted");
        return failed("crash", "x");
    };
    f.one();
    // The crash answer above has replaced the marker with its own record. Writing the
    // "interrupted" record by hand recreates what a dead engine leaves, and the next run without
    // retry must report it.
    writeResult(f.disableFile(), disabled(failed("interrupted", QStringLiteral("上次插件扫描未完成，请明确重新扫描")), f.module));
    const QJsonObject next = f.one();
    EXPECT_EQ(next.value("reason"), "interrupted");
    EXPECT_EQ(next.value("error").toString(), QStringLiteral("上次插件扫描未完成，请明确重新扫描"));

    // A cancelled retry writes the earlier record back unchanged.
    const QJsonObject before = f.disableRecord();
    f.options.retry = true;
    // The answer is a valid success, yet the flag raised during the scan wins: the entry says
    // "cancelled", and the success neither clears nor alters the earlier record.
    f.scanner.answer = [&](const std::atomic<bool> *) {
        cancel = true;
        return effectResult();
    };
    EXPECT_EQ(f.one(&cancel).value("reason"), "cancelled");
    EXPECT_EQ(f.disableRecord(), before);
}

TEST(ScanRun, RefusalsBeforeTheScanLeaveNoRecord)
{
    Fixture f;
    const QString other = f.tmp.path() + "/Other.VST3";
    QDir().mkpath(other);
    writeFile(other + "/f", "x");
    const QString windows = f.tmp.path() + "/W.vst3";
    QDir().mkpath(windows + "/Contents/x86_64-win");
    writeFile(windows + "/Contents/x86_64-win/W.vst3", "MZ");
    QJsonArray r = f.run({f.tmp.path() + "/missing.vst3", f.tmp.path() + "/plain.txt", other});
    EXPECT_EQ(r.at(0).toObject().value("reason"), "path");
    EXPECT_EQ(r.at(1).toObject().value("reason"), "path");
    EXPECT_EQ(r.at(2).toObject().value("ok"), QJsonValue(true)); // the suffix in capitals is fine

    // Without a worker file the fault is not the module's, so the run reports "worker" and must
    // not leave the module disabled.
    QFile::remove(f.worker);
    r = f.run({f.module});
    EXPECT_EQ(r.at(0).toObject().value("reason"), "worker");
    EXPECT_FALSE(QFileInfo::exists(f.disableFile()));

    // A disable record of another module, or of another protocol, is unreadable.
    Fixture g;
    QDir().mkpath(g.quarantine);
    // The record is stored under this module's key but names another path. The mismatch blocks the
    // module with "quarantine", and the scanner is not called: a record that cannot be matched
    // keeps the module off instead of being ignored.
    writeResult(g.disableFile(), disabled(failed("crash", "x"), "/elsewhere/D.vst3"));
    EXPECT_EQ(g.one().value("reason"), "quarantine");
    EXPECT_EQ(g.scanner.calls, 0);

    // An empty quarantine folder argument sits beside the cache folder.
    Fixture h;
    h.scanner.answer = [](auto) { return failed("crash", "x"); };
    // With the cache at "/cache/plugins" the record lands in "/cache/plugins-quarantine". It is a
    // sibling folder, so clearing the cache folder does not lift the disabled state.
    scanModules({h.module}, h.worker, h.cache, QString(), h.options, nullptr, h.scanner.function());
    EXPECT_TRUE(QFileInfo::exists(h.cache + "-quarantine/" + QString::fromLatin1(pathKey(h.module)) + ".json"));
}

/*
 * Covers the small JSON records a plugin scan keeps on disk: how a module path becomes a file
 * name, how records are read and replaced, and how the cache folder is trimmed. Legacy failures
 * found in the cache become disable records in a quarantine folder, named by the hash of the
 * module's path, either when that module is migrated or when the cache is pruned. The helpers here
 * write cache files with chosen ages because pruning goes by modification time. Reading, migrating
 * and pruning all take a deadline and a cancel flag.
 */
#include "plugins/scan/ScanRecords.h"
#include "plugins/tests/StoreFixtures.h"
#include "recorder/RecordingIo.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

using namespace parv::engine::scan;
using namespace parv::plugins::testing;
using parv::engine::RecordingIo;

namespace {

// Far off for every read of a test: made afresh, since a deadline kept from the program's start runs out.
QDeadlineTimer later()
{
    return QDeadlineTimer(30000);
}

// The older form of a failure: a reason and a path, with neither a fingerprint nor a "disabled"
// mark.
QJsonObject legacyFailure(const QString &path)
{
    return {{"protocol", 1}, {"ok", false}, {"reason", "crash"}, {"error", "x"}, {"path", path}};
}

// A record file whose modification time is `age` seconds in the past.
void record(const QString &folder, const QString &name, const QByteArray &json, int age)
{
    // Read once for all files, so ages stay exact relative to each other even when writing
    // hundreds of them takes seconds.
    static const time_t now = ::time(nullptr);
    const QString path = folder + u'/' + name;
    writeFile(path, json);
    // Set after the write, which would otherwise leave the current time on the file.
    const time_t when = now - age;
    const utimbuf times{when, when};
    ::utime(QFile::encodeName(path).constData(), &times);
}

void record(const QString &folder, const QString &name, const QJsonObject &object, int age)
{
    record(folder, name, QJsonDocument(object).toJson(QJsonDocument::Compact), age);
}

QString keyName(int n)
{
    // Pads to 64 digits, the length of a SHA-256 in hex, so that names sort in the order of n.
    return QStringLiteral("%1.json").arg(n, 64, 10, QChar(u'0'));
}

} // namespace

TEST(ScanRecords, IdentityPathsNameOneModuleOneWay)
{
    QTemporaryDir tmp;
    const QString module = tmp.path() + "/D.vst3";
    QDir().mkpath(module);
    QFile::link(module, tmp.path() + "/Link.vst3");
    // A trailing slash, a link and the plain path must all give one identity, or a module could
    // escape its own disable record under another spelling.
    EXPECT_EQ(pathIdentity(QFileInfo(module + "/")), module);
    EXPECT_EQ(pathIdentity(QFileInfo(tmp.path() + "/Link.vst3")), module);
    // Nothing exists here to resolve, so the path is cleaned as text: "gone/.." drops out although
    // there is no such folder.
    EXPECT_EQ(pathIdentity(QFileInfo(tmp.path() + "/gone/../Missing.vst3")), tmp.path() + "/Missing.vst3");
    EXPECT_EQ(pathIdentity(QFileInfo("rel.vst3")), QDir::current().absoluteFilePath("rel.vst3"));
    EXPECT_EQ(pathKey("/a"), QCryptographicHash::hash("/a", QCryptographicHash::Sha256).toHex());
    // Changing just the last argument must give another file name.
    EXPECT_NE(cacheFileName(module, "aa", "bb"), cacheFileName(module, "aa", "bc"));
}

TEST(ScanRecords, ReaderAcceptsOnlyWholeBoundedObjectsFromRegularFiles)
{
    QTemporaryDir tmp;
    const QString t = tmp.path();
    // Six bytes stand before the padding and two after it, so this object is exactly
    // MaxRecordBytes long. "over" adds one space, which is still valid JSON, so its size alone
    // refuses it.
    QByteArray exact = "{\"a\":\"" + QByteArray(MaxRecordBytes - 8, 'x') + "\"}";
    exact.append(MaxRecordBytes - exact.size(), ' ');
    writeFile(t + "/exact", exact);
    writeFile(t + "/over", exact + " ");
    writeFile(t + "/empty", "");
    writeFile(t + "/array", "[]");
    writeFile(t + "/null", "null");
    writeFile(t + "/bad", "{\"a\":");
    writeFile(t + "/good", "{\"ok\":true}");
    // Points at a readable record, so the link itself is the reason for refusal.
    QFile::link(t + "/good", t + "/link");
    ::mkfifo(QFile::encodeName(t + "/fifo").constData(), 0600); // a writer never comes: must not hang
    QDir().mkpath(t + "/folder");
    std::atomic<bool> cancel{true};
    // "good" is read three times: normally, with cancel already set, and with a deadline already
    // past. The last two must fail although the file is fine.
    struct Case {
        const char *name;
        const std::atomic<bool> *cancel;
        QDeadlineTimer deadline;
        bool read;
    } const cases[] = {
        {"exact", nullptr, later(), true}, {"over", nullptr, later(), false},  {"empty", nullptr, later(), false},
        {"array", nullptr, later(), false}, {"null", nullptr, later(), false}, {"bad", nullptr, later(), false},
        {"link", nullptr, later(), false},  {"fifo", nullptr, later(), false}, {"folder", nullptr, later(), false},
        {"good", nullptr, later(), true},   {"good", &cancel, later(), false}, {"good", nullptr, QDeadlineTimer(0), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(!readResult(t + u'/' + c.name, c.deadline, c.cancel).isEmpty(), c.read) << c.name;
}

TEST(ScanRecords, WriterReplacesWholeOrLeavesTheOldRecord)
{
    using Op = RecordingIo::Op;
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/r.json";
    const QJsonObject old{{"ok", true}, {"n", 1}};
    ASSERT_TRUE(writeResult(path, old));
    // The first four faults strike before the new file takes the name, so n stays 1. The second
    // sync comes after the rename: the call still returns false, but n is already 2. A false
    // result therefore does not prove that the old record is still there.
    struct Case {
        Op op;
        int nth;
        bool replaced; // the folder flush failed after the commit
    } const cases[] = {{Op::Open, 1, false}, {Op::Write, 1, false}, {Op::Sync, 1, false}, {Op::Rename, 1, false},
                       {Op::Sync, 2, true}};
    for (const Case &c : cases) {
        // Restores the starting record before the fault is armed, so that this write does not use
        // up the counted operation.
        ASSERT_TRUE(writeResult(path, old));
        RecordingIo::failOn(c.op, c.nth);
        EXPECT_FALSE(writeResult(path, {{"ok", true}, {"n", 2}}));
        RecordingIo::resetFaults();
        EXPECT_EQ(readResult(path, later(), nullptr).value("n").toInt(), c.replaced ? 2 : 1);
        EXPECT_EQ(entries(tmp.path()), QStringList{"r.json"}); // no temporary left behind
    }
    ASSERT_TRUE(writeResult(path, old));
    // The value alone is as long as the limit, so the finished JSON is too large and the old
    // record must survive.
    EXPECT_FALSE(writeResult(path, {{"big", QString(MaxRecordBytes, u'x')}}));
    EXPECT_EQ(readResult(path, later(), nullptr), old);
}

TEST(ScanRecords, DisableRecordAndStopCheck)
{
    const QJsonObject success{{"protocol", 1}, {"ok", true}, {"classes", QJsonArray{}}, {"fingerprint", "f"}};
    // Keeps the protocol and fingerprint of the source record, drops its classes and turns ok to
    // false.
    const QJsonObject record = disabled(success, "/m/D.vst3");
    EXPECT_EQ(record, (QJsonObject{{"protocol", 1}, {"ok", false}, {"fingerprint", "f"}, {"path", "/m/D.vst3"},
                                   {"disabled", true}, {"quarantined", true}, {"cached", false}}));
    std::atomic<bool> cancel{true};
    // The deadline has passed as well, so this shows that cancelling takes precedence over a
    // timeout.
    EXPECT_EQ(stopped(QDeadlineTimer(0), &cancel).value("reason"), "cancelled");
    EXPECT_EQ(stopped(QDeadlineTimer(0), nullptr).value("reason"), "timeout");
    EXPECT_TRUE(stopped(later(), nullptr).isEmpty());
}

TEST(ScanRecords, MigrationMovesTheModulesLegacyFailureByIdentity)
{
    QTemporaryDir tmp;
    const QString cache = tmp.path() + "/cache", quarantine = tmp.path() + "/q";
    const QString module = tmp.path() + "/D.vst3";
    QDir().mkpath(module);
    QDir().mkpath(cache);
    QFile::link(module, tmp.path() + "/Alias.vst3");
    // Recorded under the link's name; it still counts as this module's failure because both paths
    // resolve to the same identity.
    record(cache, keyName(1), legacyFailure(tmp.path() + "/Alias.vst3"), 10);
    record(cache, keyName(2), legacyFailure("D.vst3"), 10);             // relative: ignored here
    record(cache, keyName(3), legacyFailure(tmp.path() + "/D.other"), 10); // another suffix
    const QString disableFile = quarantine + u'/' + QString::fromLatin1(pathKey(module)) + ".json";

    // The quarantine folder does not exist yet, so the migration has to create it.
    const Migration m = migrateLegacy(cache, module, quarantine, disableFile, later(), nullptr);
    EXPECT_TRUE(m.stop.isEmpty());
    // The new record carries the module's resolved path, not the alias it was found under.
    EXPECT_EQ(m.legacyDisabled.value("path").toString(), module);
    EXPECT_EQ(readResult(disableFile, later(), nullptr), m.legacyDisabled);

    // After a successful rescan the module's failures go, a relative spelling included.
    QDir::setCurrent(tmp.path());
    // With the working directory changed, "D.vst3" now resolves to the module, so that record goes
    // too and just the one for another path stays.
    EXPECT_TRUE(clearLegacyFailures(cache, module, later(), nullptr));
    EXPECT_EQ(entries(cache), QStringList{keyName(3)});

    // Together with the record left over from above this makes MaxPassFiles + 1 files, one more
    // than a pass will handle.
    for (int i = 0; i < MaxPassFiles; ++i)
        record(cache, keyName(100 + i), {{"ok", true}}, 5);
    const Migration limited = migrateLegacy(cache, module, quarantine, disableFile, later(), nullptr);
    EXPECT_EQ(limited.stop.value("reason"), "cache-migration-limit");
    EXPECT_EQ(limited.stop.value("error"), QStringLiteral("旧插件扫描缓存过多，禁用记录迁移未完成，未运行插件"));
    // Clearing obeys the same limit and reports failure instead of claiming that nothing is left.
    EXPECT_FALSE(clearLegacyFailures(cache, module, later(), nullptr));
}

TEST(ScanRecords, PruneKeepsTheNewestAndQuarantinesOldLegacyFailures)
{
    QTemporaryDir tmp;
    const QString cache = tmp.path() + "/cache", quarantine = tmp.path() + "/q";
    QDir().mkpath(cache);
    // Each record is one second older than the one before, which gives pruning a definite order.
    for (int i = 0; i < 300; ++i)
        record(cache, keyName(i), {{"ok", true}, {"n", i}}, i); // record 0 is the newest
    record(cache, keyName(1000), legacyFailure("/gone/Old.vst3"), 500);
    record(cache, keyName(1001), legacyFailure("/gone/Other.vst3"), 500);
    record(cache, keyName(1002), legacyFailure("relative.vst3"), 500);
    const QString oldDisable = quarantine + u'/' + QString::fromLatin1(pathKey("/gone/Old.vst3")) + ".json";

    std::atomic<bool> cancel{true};
    pruneMetadata(cache, quarantine, 256, later(), &cancel);
    // 300 results and 3 failures: a pass cancelled from the start deletes nothing.
    EXPECT_EQ(entries(cache).size(), 303);

    pruneMetadata(cache, quarantine, 256, later(), nullptr); // no quarantine folder: failures stay
    // The 44 oldest results go, leaving 256 plus the 3 failures, which do not count towards the
    // limit.
    EXPECT_EQ(entries(cache).size(), 259);

    QDir().mkpath(quarantine);
    // A disable record already present must not be overwritten; the cached failure for that path
    // is still removed.
    writeFile(quarantine + u'/' + QString::fromLatin1(pathKey("/gone/Other.vst3")) + ".json", "{\"kept\":true}");
    pruneMetadata(cache, quarantine, 256, later(), nullptr);
    QStringList expected;
    for (int i = 0; i < 256; ++i)
        expected << keyName(i);
    // A relative path does not identify a module here, so this failure cannot be moved and stays
    // in the cache.
    expected << keyName(1002);
    expected.sort();
    EXPECT_EQ(entries(cache), expected);
    EXPECT_EQ(readResult(oldDisable, later(), nullptr).value("disabled"), QJsonValue(true));
    EXPECT_EQ(readAll(quarantine + u'/' + QString::fromLatin1(pathKey("/gone/Other.vst3")) + ".json"), "{\"kept\":true}");

    // Even a limit of zero clears just the ordinary results, not the failure that could not be
    // moved.
    pruneMetadata(cache, quarantine, 0, later(), nullptr);
    EXPECT_EQ(entries(cache), QStringList{keyName(1002)});
}

// Without a byte cap on what stays, a cache of large records would refuse every later module.
TEST(ScanRecords, PruneDropsTheOldestRecordsBeyondWhatAPassCanRead)
{
    QTemporaryDir tmp;
    const QString cache = tmp.path() + "/cache";
    QDir().mkpath(cache);
    // Five records of about 15 MiB make 75 MiB. The count is far below 256, so it is their total
    // size that drops the oldest and keeps four, about 60 MiB.
    const QByteArray large = "{\"ok\":true,\"pad\":\"" + QByteArray(15 * 1024 * 1024, 'x') + "\"}";
    for (int i = 0; i < 5; ++i)
        record(cache, keyName(i), large, i);
    pruneMetadata(cache, tmp.path() + "/q", 256, later(), nullptr);
    EXPECT_EQ(entries(cache), (QStringList{keyName(0), keyName(1), keyName(2), keyName(3)}));
    // What pruning leaves must be small enough for a migration to read through without stopping.
    const Migration m = migrateLegacy(cache, "/x/D.vst3", tmp.path() + "/q", tmp.path() + "/q/d.json", later(), nullptr);
    EXPECT_TRUE(m.stop.isEmpty());
}

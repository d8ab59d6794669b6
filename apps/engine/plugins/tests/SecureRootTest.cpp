/*
 * Tests SecureRoot against real folders: opening a path, taking the lock, reading, checking the
 * quota and writing blobs. Folder supplies a fresh store for each case, and openLocked performs
 * the open and acquire steps that the read, quota and write tests rely on. Many tests are tables
 * that compare the exact error text, so a reworded message has to be changed here as well. Disk
 * failures are injected through RecordingIo, whose faults are set without an object and must be
 * reset before other code runs.
 */
#include "plugins/SecureRoot.h"
#include "plugins/tests/StoreFixtures.h"
#include "recorder/RecordingIo.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace parv::plugins;
using namespace parv::plugins::testing;
using parv::engine::RecordingIo;

namespace {

const QString kAlias = QStringLiteral("插件状态目录缺失、不安全或为文件系统别名，已拒绝访问");
const QString kNotClean = QStringLiteral("插件状态目录必须是规范的本机绝对路径");

// lstat reports on the entry itself and does not follow a link. The zeroed struct makes a missing
// path yield mode 0, which fails the comparisons below instead of giving a random value.
mode_t modeOf(const QString &path)
{
    struct stat status {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status.st_mode & 07777;
}

struct Folder {
    QTemporaryDir tmp;
    QString root = tmp.path() + "/store";
    SecureRoot secure;
    QString error;

    Folder() { QDir().mkpath(root); }
    // acquire runs only if open succeeded, and error holds the text of whichever step failed.
    bool openLocked(int waitMs = 0) { return secure.open(root, false, error) && secure.acquire(waitMs, {}, error); }
};

} // namespace

TEST(SecureRoot, OpensOnlyCleanPrivatePathsWithoutLinks)
{
    QTemporaryDir tmp;
    const QString base = tmp.path();
    QDir().mkpath(base + "/real/store");
    // "linked" points at the real folder that holds the store, so "linked/store" does exist. Its
    // refusal is therefore due to the link on the way and not to a missing folder.
    QFile::link(base + "/real", base + "/linked");
    QDir().mkpath(base + "/shared");
    // Mode 0770 here against 0755 for "readable" below. Group write is what gets a folder refused;
    // being readable by others does not.
    QFile::setPermissions(base + "/shared", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                | QFile::WriteGroup | QFile::ExeGroup);
    QDir().mkpath(base + "/readable");
    QFile::setPermissions(base + "/readable", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                  | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                  | QFile::ExeOther);
    writeFile(base + "/file", "x");
    struct Case {
        QString path;
        bool create;
        QString message; // empty: opens
    } const cases[] = {
        {"", true, kNotClean},
        {"relative/store", true, kNotClean},
        {base + "/real/store/", true, kNotClean},
        {base + "//real/store", true, kNotClean},
        {base + "/real/../real/store", true, kNotClean},
        {"/", true, QStringLiteral("插件状态目录不能使用文件系统根目录")},
        {base + "/linked/store", true, kAlias},   // a link on the way, also as an ancestor
        {base + "/file/store", true, kAlias},     // not a folder
        {base + "/missing/store", false, kAlias}, // nothing created without the flag
        {base + "/shared", false, QStringLiteral("插件状态目录必须由当前用户拥有且仅供本人访问")},
        {base + "/readable", false, ""},
        {base + "/real/store", false, ""},
    };
    // Each case uses a new SecureRoot. The comparison with an empty message also checks that a
    // successful open leaves no error text behind.
    for (const Case &c : cases) {
        SecureRoot secure;
        QString error;
        EXPECT_EQ(secure.open(c.path, c.create, error), c.message.isEmpty()) << c.path.toStdString();
        EXPECT_EQ(error, c.message) << c.path.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(base + "/missing"));
}

// All three missing levels have to be 0700, not just the last one, since a wider parent would let
// others rename or replace the store.
TEST(SecureRoot, CreatesMissingFoldersOwnerOnlyAndSyncsEachParent)
{
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/a/b/c";
    SecureRoot secure;
    QString error;
    ASSERT_TRUE(secure.open(path, true, error)) << error.toStdString();
    for (const QString &folder : {tmp.path() + "/a", tmp.path() + "/a/b", path})
        EXPECT_EQ(modeOf(folder), 0700u) << folder.toStdString();

    // A failed parent flush after a creation is reported, not taken as success.
    RecordingIo::failOn(RecordingIo::Op::Sync, 1);
    SecureRoot again;
    EXPECT_FALSE(again.open(tmp.path() + "/d", true, error));
    EXPECT_EQ(error, QStringLiteral("插件状态目录未能可靠写入磁盘，未确认创建成功"));
    // The fault would otherwise stay armed for whichever test runs next.
    RecordingIo::resetFaults();
}

TEST(SecureRoot, LockRefusesUnsafeLockFilesAndTimesOutWhenHeld)
{
    const QString unsafe = QStringLiteral("插件状态存储锁不安全：插件状态文件的类型、所有者、权限或硬链接不安全，已拒绝访问");
    // The link and the folder already fail in the open call, so their messages carry the system
    // error: ELOOP for the link, although its target does not exist, and EISDIR for the folder.
    // The hard link and the group-writable file can be opened and are refused by the check on the
    // opened file, which gives the common "unsafe" text.
    struct Case {
        const char *name;
        std::function<void(const QString &)> arrange;
        QString message;
    } const cases[] = {
        {"link", [](const QString &r) { QFile::link(r + "/elsewhere", r + "/.lock"); },
         QStringLiteral("无法安全打开插件状态存储锁（系统错误 %1）").arg(ELOOP)},
        {"folder", [](const QString &r) { QDir().mkpath(r + "/.lock"); },
         QStringLiteral("无法安全打开插件状态存储锁（系统错误 %1）").arg(EISDIR)},
        {"two links",
         [](const QString &r) {
             writeFile(r + "/.lock", "");
             ::link(QFile::encodeName(r + "/.lock").constData(), QFile::encodeName(r + "/other").constData());
         },
         unsafe},
        {"group write", [](const QString &r) { writeFile(r + "/.lock", "", QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup); },
         unsafe},
    };
    for (const Case &c : cases) {
        Folder f;
        c.arrange(f.root);
        EXPECT_FALSE(f.openLocked()) << c.name;
        EXPECT_EQ(f.error, c.message) << c.name;
    }

    // Holds the lock for the rest of the test. The other instances run in the same process, so the
    // lock has to work between two instances and not merely between two processes.
    Folder held;
    ASSERT_TRUE(held.openLocked());
    EXPECT_EQ(modeOf(held.root + "/.lock"), 0600u);
    const QString busy = QStringLiteral("插件状态存储繁忙，等待锁超时，请稍后重试");
    for (int wait : {0, 60}) {
        SecureRoot second;
        QString error;
        ASSERT_TRUE(second.open(held.root, false, error));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(second.acquire(wait, {}, error));
        EXPECT_EQ(error, busy);
        // Only the lower bound is checked: with 60 ms the call may not give up early. There is no
        // upper bound, as a loaded machine could exceed it.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(wait));
    }
    SecureRoot cancelled;
    QString error;
    ASSERT_TRUE(cancelled.open(held.root, false, error));
    // The wait of a minute would hang the test if the callback were not consulted. Since it
    // returns true at once, the result is the cancel text and not the busy one.
    EXPECT_FALSE(cancelled.acquire(60000, [] { return true; }, error));
    EXPECT_EQ(error, QStringLiteral("插件状态操作已取消，保留上次成功状态"));
}

TEST(SecureRoot, ReadChecksNameLengthAndSafety)
{
    Folder f;
    ASSERT_TRUE(f.openLocked());
    // Blob names in these tests are 64 hex digits. The file is given owner-only permissions
    // explicitly, so that only the name or the length can cause a refusal.
    const QString blob(64, u'a');
    writeFile(f.root + "/" + blob, "12345", QFile::ReadOwner | QFile::WriteOwner);
    QFile::link(f.root + "/" + blob, f.root + "/" + QString(64, u'b'));
    const QString length = QStringLiteral("插件状态文件长度与记录不一致，已拒绝恢复");
    const QString missingText = QStringLiteral("插件状态文件缺失或无法安全打开，未恢复默认状态");
    // The stored blob has 5 bytes, so lengths of 0, 4 and 44739281 all disagree with it; they are
    // flagged repairable, since the file is there but does not match. The link gives the same text
    // as an absent file, but only the absent one sets missing, so a caller can tell a blob that is
    // gone from one that must not be touched.
    struct Case {
        QString name;
        qint64 length;
        QString message;
        bool missing;
        bool repairable;
    } const cases[] = {
        {blob, 5, "", false, false},
        {blob, 0, length, false, true},
        {blob, 44739281, length, false, true},
        {blob, 4, length, false, true},
        {QString(64, u'b'), 5, missingText, false, false}, // a link is never opened, nor missing
        {QString(64, u'c'), 5, missingText, true, false},
    };
    for (const Case &c : cases) {
        QByteArray out;
        // Both flags start as true, so the cases that expect false prove that read clears them and
        // does not merely leave them alone.
        bool missing = true, repairable = true;
        EXPECT_EQ(f.secure.read(c.name, c.length, out, {}, f.error, &missing, false, &repairable), c.message.isEmpty());
        EXPECT_EQ(f.error, c.message) << c.length;
        EXPECT_EQ(missing, c.missing) << c.length;
        EXPECT_EQ(repairable, c.repairable) << c.length;
        if (c.message.isEmpty()) {
            EXPECT_EQ(out, "12345");
        }
    }
}

TEST(SecureRoot, QuotaCountsBlobsRefusesStrangersAndDropsOrphanedTemporaries)
{
    const QString full = QStringLiteral("插件状态存储容量已达上限，保留已有数据");
    auto blob = [](const QString &r, char c, qsizetype size) {
        writeFile(r + "/" + QString(64, QChar(c)), QByteArray(size, 'x'), QFile::ReadOwner | QFile::WriteOwner);
    };
    // Limits are inclusive and count the incoming blob: 10 stored plus 10 incoming is exactly 20
    // and fits, 10 plus 11 is 21 and does not. Two stored files plus the new one make 3 against a
    // limit of 2. A limit of 1073741825 bytes (2^30 + 1) or 4097 files is itself refused. In
    // "orphan", 90 + 20 would exceed 100 and the temporary would use up the single file slot, so
    // it passes only if the temporary is left out of the count.
    struct Case {
        const char *name;
        std::function<void(const QString &)> arrange;
        qint64 incoming, maxBytes;
        int maxFiles;
        QString message;
    } const cases[] = {
        {"fits", [&](const QString &r) { blob(r, 'a', 10); }, 10, 20, 2, ""},
        {"bytes", [&](const QString &r) { blob(r, 'a', 10); }, 11, 20, 5, full},
        {"files", [&](const QString &r) { blob(r, 'a', 1); blob(r, 'b', 1); }, 1, 100, 2, full},
        {"unknown file", [](const QString &r) { writeFile(r + "/notes.txt", "x"); }, 1, 100, 5,
         QStringLiteral("插件状态存储中存在未知条目，已拒绝操作")},
        {"hex folder", [](const QString &r) { QDir().mkpath(r + "/" + QString(64, u'a')); }, 1, 100, 5,
         QStringLiteral("插件状态存储中存在不安全条目，已拒绝操作")},
        {"limits", [](const QString &) {}, 1, 1073741825, 5, QStringLiteral("插件状态存储限制无效，已拒绝操作")},
        {"file limit", [](const QString &) {}, 1, 100, 4097, QStringLiteral("插件状态存储限制无效，已拒绝操作")},
        // An interrupted write's temporary would otherwise fill the budget for ever.
        {"orphan", [](const QString &r) { writeFile(r + "/.tmp-0123", QByteArray(90, 'x'), QFile::ReadOwner | QFile::WriteOwner); },
         20, 100, 1, ""},
    };
    for (const Case &c : cases) {
        Folder f;
        c.arrange(f.root);
        ASSERT_TRUE(f.openLocked()) << c.name;
        EXPECT_EQ(f.secure.quota(c.incoming, c.maxBytes, c.maxFiles, {}, f.error), c.message.isEmpty()) << c.name;
        EXPECT_EQ(f.error, c.message) << c.name;
    }
    Folder f;
    writeFile(f.root + "/.tmp-0123", "x", QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(f.openLocked());
    ASSERT_TRUE(f.secure.quota(1, 100, 5, {}, f.error));
    // The temporary is really deleted, not just skipped in the count. The lock file remains and is
    // not treated as an unknown entry.
    EXPECT_EQ(entries(f.root), QStringList{".lock"});
}

TEST(SecureRoot, WriteNeverReplacesAndLeavesNothingHalfWrittenOnAnyFailure)
{
    using Op = RecordingIo::Op;
    const QString name(64, u'a');
    const QByteArray bytes = nativeState(200000);
    // The table follows the steps of a write: create a temporary, fill it, sync it, rename it,
    // sync the folder. Write fails on its second call, so some data has already gone out by then.
    // The first Sync is the file and the second is the folder; after that last one the rename has
    // happened, so the blob stays although success could not be confirmed.
    struct Case {
        Op op;
        int nth;
        QString message;
        bool committed; // the blob is in place although the call failed (the folder flush)
    } const cases[] = {
        {Op::Open, 1, QStringLiteral("无法创建插件状态临时文件，保留上次成功状态"), false},
        {Op::Write, 2, QStringLiteral("无法写入插件状态文件，保留上次成功状态"), false},
        {Op::Sync, 1, QStringLiteral("插件状态文件未能写入磁盘，未确认保存成功"), false},
        {Op::Rename, 1, QStringLiteral("无法原子提交插件状态文件；必须采用禁止覆盖的重命名方式"), false},
        {Op::Sync, 2, QStringLiteral("插件状态目录未能可靠写入磁盘，未确认保存成功"), true},
    };
    for (const Case &c : cases) {
        Folder f;
        ASSERT_TRUE(f.openLocked());
        // Armed after openLocked, so that opening the folder and its lock cannot use up the fault
        // meant for write.
        RecordingIo::failOn(c.op, c.nth);
        EXPECT_FALSE(f.secure.write(name, bytes, {}, f.error));
        RecordingIo::resetFaults();
        EXPECT_EQ(f.error, c.message);
        // Apart from the committed case only the lock file may be left, which means that the
        // temporary is removed on each failure path.
        EXPECT_EQ(entries(f.root), c.committed ? (QStringList{".lock", name}) : QStringList{".lock"});
    }

    Folder f;
    ASSERT_TRUE(f.openLocked());
    // The name is already taken by other content. The write must fail, keep "older" intact and
    // leave no temporary behind, as a plain rename would silently replace the file.
    writeFile(f.root + "/" + name, "older", QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_FALSE(f.secure.write(name, bytes, {}, f.error));
    EXPECT_EQ(entries(f.root), (QStringList{".lock", name}));
    EXPECT_EQ(readAll(f.root + "/" + name), "older");

    // The counterpart without faults: the same bytes under a free name are stored whole and
    // readable by the owner only.
    ASSERT_TRUE(f.secure.write(QString(64, u'b'), bytes, {}, f.error));
    EXPECT_EQ(readAll(f.root + "/" + QString(64, u'b')), bytes);
    EXPECT_EQ(modeOf(f.root + "/" + QString(64, u'b')), 0600u);
}

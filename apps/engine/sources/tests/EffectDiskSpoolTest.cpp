// The disk spool: the process-wide reservation count under concurrent growth, a file that cannot be deleted
// staying counted, and the session folder's clean-up, which deletes nothing it cannot vouch for.

#include "sources/EffectDiskSpool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

using namespace parv::engine;

namespace {

constexpr std::int64_t MiB = 1048576;

QString spoolRoot(const QTemporaryDir &cache)
{
    return cache.path() + "/effect-spool-v1";
}

// An owner lock as a process leaves it that ended without unlocking: it names a process that is gone.
void deadOwnerLock(const QString &path)
{
    const pid_t child = ::fork();
    if (child == 0) {
        QLockFile owner(path);
        owner.setStaleLockTime(0);
        owner.tryLock(0);
        ::_exit(0); // no unlock: the file stays
    }
    ::waitpid(child, nullptr, 0);
}

// A session folder left behind, as a process that ended without destroying its session leaves it.
QString leftSession(const QString &root, const QString &name, const QStringList &files)
{
    const QString folder = root + "/" + name;
    QDir().mkpath(folder);
    for (const QString &file : files) {
        if (file == "owner.lock") {
            deadOwnerLock(folder + "/" + file);
            continue;
        }
        QFile f(folder + "/" + file);
        f.open(QIODevice::WriteOnly);
        f.write("x");
    }
    return folder;
}

} // namespace

TEST(EffectDiskSpool, ReservationsShareOneBudget)
{
    ASSERT_EQ(effectDiskReservedBytes(), 0);
    {
        EffectDiskReservation a, b, c;
        EXPECT_FALSE(a.grow(128 * MiB + 1));
        EXPECT_TRUE(a.grow(128 * MiB));
        EXPECT_FALSE(a.grow(64 * MiB)); // never shrinks by growing
        EXPECT_TRUE(b.grow(128 * MiB));
        EXPECT_EQ(effectDiskReservedBytes(), 256 * MiB);
        EXPECT_FALSE(c.grow(1));
        b.release();
        EXPECT_EQ(b.bytes(), 0);
        EXPECT_TRUE(c.grow(128 * MiB));
    }
    EXPECT_EQ(effectDiskReservedBytes(), 0);

    // Eight threads grow their reservations 1 MiB at a time: the count never passes the budget and every
    // accepted byte is counted exactly once.
    std::vector<std::unique_ptr<EffectDiskReservation>> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(std::make_unique<EffectDiskReservation>());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (std::int64_t n = MiB; n <= 128 * MiB && held[std::size_t(i)]->grow(n); n += MiB) {
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    std::int64_t sum = 0;
    for (const auto &r : held)
        sum += r->bytes();
    EXPECT_EQ(sum, effectDiskReservedBytes());
    EXPECT_GE(sum, 256 * MiB - 8 * MiB);
    EXPECT_LE(sum, 256 * MiB);
    held.clear();
    EXPECT_EQ(effectDiskReservedBytes(), 0);
}

TEST(EffectDiskSpool, AFileThatCannotBeDeletedStaysCounted)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("locked"));
    const QString path = dir.filePath("locked/parv-effect-AAAAAA.pcm");
    QFile(path).open(QIODevice::WriteOnly);
    auto reservation = std::make_shared<EffectDiskReservation>();
    ASSERT_TRUE(reservation->grow(MiB));
    // A read-only folder keeps the file from being deleted (unless this runs as root, which ignores it).
    QFile::setPermissions(dir.filePath("locked"), QFile::ReadOwner | QFile::ExeOwner);
    const bool undeletable = ::geteuid() != 0;
    {
        EffectDiskPcm clip(path, 1, reservation, nullptr);
    }
    EXPECT_EQ(reservation->leaked, undeletable);
    EXPECT_EQ(effectDiskReservedBytes(), undeletable ? MiB : 0);
    QFile::setPermissions(dir.filePath("locked"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    reservation->leaked = false;
    reservation->release();
    EXPECT_EQ(effectDiskReservedBytes(), 0);
}

TEST(EffectDiskSpool, SessionComesAndGoesWithItsFolder)
{
    QTemporaryDir cache;
    QString error;
    QString folder;
    {
        auto session = prepareEffectSpool(cache.path(), error);
        ASSERT_TRUE(session) << error.toStdString();
        folder = session->path;
        EXPECT_TRUE(QFileInfo(folder).fileName().contains(QRegularExpression("^session-[A-Za-z0-9]{6}$")));
        EXPECT_TRUE(QFileInfo::exists(folder + "/owner.lock"));
        QFile(folder + "/parv-effect-AbC123.pcm").open(QIODevice::WriteOnly);
    }
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(QFileInfo::exists(spoolRoot(cache) + "/sessions.lock"));
}

TEST(EffectDiskSpool, CleansOnlyWhatItCanVouchFor)
{
    const struct {
        const char *name;
        QStringList files;
        bool subfolder;
        const char *error; // empty: cleaned
    } cases[] = {
        {"dead owner with clips", {"owner.lock", "parv-effect-Ab12Cd.pcm", "parv-effect-000000.pcm"}, false, ""},
        {"a file of another name", {"owner.lock", "notes.txt"}, false,
         "旧音效缓存含有无法确认的条目，未删除或写入新缓存"},
        {"a hidden file", {"owner.lock", ".hidden"}, false, "旧音效缓存含有无法确认的条目，未删除或写入新缓存"},
        {"a subfolder", {"owner.lock"}, true, "旧音效缓存含有无法确认的条目，未删除或写入新缓存"},
    };
    for (const auto &c : cases) {
        QTemporaryDir cache;
        const QString root = spoolRoot(cache);
        const QString old = leftSession(root, "session-Old123", c.files);
        if (c.subfolder)
            QDir().mkpath(old + "/inner");
        QString error;
        auto session = prepareEffectSpool(cache.path(), error);
        EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.name;
        EXPECT_EQ(bool(session), QByteArray(c.error).isEmpty()) << c.name;
        EXPECT_EQ(QFileInfo::exists(old), !QByteArray(c.error).isEmpty()) << c.name;
        // Every entry stays; only the stale owner lock, taken over for the check, goes with its release.
        if (!QByteArray(c.error).isEmpty()) {
            for (const QString &file : c.files)
                if (file != "owner.lock")
                    EXPECT_TRUE(QFileInfo::exists(old + "/" + file)) << c.name << " " << file.toStdString();
        }
    }
    // Folders of other names are never touched.
    QTemporaryDir cache;
    const QString other = leftSession(spoolRoot(cache), "session-toolong1", {"notes.txt"});
    QString error;
    EXPECT_TRUE(prepareEffectSpool(cache.path(), error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo::exists(other + "/notes.txt"));
}

TEST(EffectDiskSpool, ARootThatIsALinkIsRefused)
{
    QTemporaryDir cache, elsewhere;
    ASSERT_TRUE(QFile::link(elsewhere.path(), spoolRoot(cache)));
    QString error;
    EXPECT_FALSE(prepareEffectSpool(cache.path(), error));
    EXPECT_EQ(error, "音效磁盘缓存目录不可用");
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

// A session whose owner lives in another process is left whole; once that process is gone it is cleaned.
TEST(EffectDiskSpool, ALiveOwnerInAnotherProcessKeepsItsSession)
{
    QTemporaryDir cache;
    const QString root = spoolRoot(cache);
    const QString old = leftSession(root, "session-Live12", {"parv-effect-Ab12Cd.pcm"});
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QLockFile owner(old + "/owner.lock");
        owner.setStaleLockTime(0);
        const char ok = owner.tryLock(0) ? '1' : '0';
        (void)::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    QString error;
    EXPECT_FALSE(prepareEffectSpool(cache.path(), error));
    EXPECT_EQ(error, "另一个音频实例仍在使用音效缓存，请稍后重试");
    EXPECT_TRUE(QFileInfo::exists(old + "/parv-effect-Ab12Cd.pcm"));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    error.clear();
    EXPECT_TRUE(prepareEffectSpool(cache.path(), error)) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(old));
    ::close(ready[0]);
    ::close(ready[1]);
}

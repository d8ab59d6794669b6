/*
 * Exercises the store that turns a plugin's state bytes into a JSON value and back: small states
 * become a string, larger ones a record that names a blob file. Most tests capture() a state,
 * disturb the folder, the blob or the disk calls, then check what hydrate() and a second capture()
 * do. Both report through an error string the caller passes in. Admission slots and injected
 * faults are shared by the whole process, so a test must give them back before the next one runs.
 */
#include "plugins/PluginStateStore.h"
#include "plugins/tests/StoreFixtures.h"
#include "recorder/RecordingIo.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace parv::plugins;
using namespace parv::plugins::testing;
using parv::engine::RecordingIo;

namespace {

// A store in its own temporary directory. Member order matters: root is built from tmp and store
// from root. The fixture never creates root, so a capture that needs a blob has to make the
// folders itself.
struct Store {
    QTemporaryDir tmp;
    QString root = tmp.path() + "/Parv/PluginState/v1";
    PluginStateStore store{root};
    QString error;

    // A record's "sha256" field is also the name of its blob file.
    QString blobPath(const QJsonValue &record) const { return root + "/" + record.toObject().value("sha256").toString(); }
    QStringList blobs() const
    {
        QStringList out = entries(root);
        // The lock file lives beside the blobs and would spoil their count.
        out.removeAll(".lock");
        return out;
    }
};

} // namespace

TEST(PluginStateStore, IdentityDigestCoversDomainClassAndBytes)
{
    // The length is given because the text holds zero bytes: 17 for the name and its zero, 3 for
    // the version, 18 for the kind. Without it the array would end at the first zero.
    QByteArray expected("Parv.PluginState\0v1\0vst3-opaque-state\0", 38);
    expected += QByteArray(ClassA) + QByteArray(1, '\0') + "state";
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(PluginStateStore::identityDigest("state", ClassA), digest);
    // The class ID is hashed in one letter case, so either spelling gives the same digest, while a
    // malformed ID gives an empty one.
    EXPECT_EQ(PluginStateStore::identityDigest("state", QString(ClassA).toLower()), digest);
    EXPECT_NE(PluginStateStore::identityDigest("state", ClassB), digest);
    EXPECT_TRUE(PluginStateStore::identityDigest("state", "0123").isEmpty());
}

TEST(PluginStateStore, SmallStatesStayInlineAndLargeOnesBecomeOneBlobPerClass)
{
    Store s;
    // The edge of inline storage: 524288 bytes (512 KiB) still fit in the JSON string, and one
    // byte more makes a blob.
    struct Case {
        qsizetype size;
        bool inlined;
    } const cases[] = {{0, true}, {524288, true}, {524289, false}};
    for (const Case &c : cases) {
        const QByteArray state = c.size ? nativeState(c.size) : QByteArray();
        ASSERT_EQ(state.size(), c.size);
        QJsonValue value;
        ASSERT_TRUE(s.store.capture(state, ClassA, value, s.error)) << s.error.toStdString();
        EXPECT_EQ(value.isString(), c.inlined) << c.size;
        QByteArray back;
        ASSERT_TRUE(s.store.hydrate(value, ClassA, back, s.error)) << s.error.toStdString();
        EXPECT_EQ(back, state);
    }
    // Of the three sizes just the last wrote a file.
    ASSERT_EQ(s.blobs().size(), 1);

    const QByteArray large = nativeState(600000, 'q');
    QJsonValue first, again, lower, other;
    // Equal bytes under either spelling of ClassA share one blob, taking the count from 1 to 2.
    // The same bytes under ClassB get their own, since the class is part of the digest.
    ASSERT_TRUE(s.store.capture(large, QString(ClassA).toLower(), first, s.error));
    ASSERT_TRUE(s.store.capture(large, ClassA, again, s.error));
    EXPECT_EQ(first, again);
    EXPECT_EQ(first.toObject().value("classId").toString(), ClassA);
    EXPECT_EQ(first.toObject().value("byteLength").toInteger(), 600000);
    EXPECT_EQ(s.blobs().size(), 2);
    ASSERT_TRUE(s.store.capture(large, ClassB, other, s.error));
    EXPECT_EQ(s.blobs().size(), 3);
    EXPECT_EQ(readAll(s.blobPath(other)), large);
}

TEST(PluginStateStore, RestoreRefusesForeignClassMissingBlobOrFolder)
{
    Store s;
    QJsonValue value;
    ASSERT_TRUE(s.store.capture(nativeState(600000), ClassA, value, s.error));
    // A marker that shows a failed restore leaves the caller's buffer as it was.
    QByteArray out = "kept";
    // The cases share one store and each keeps the damage of those before it, so the order counts:
    // the class checks need the blob intact, and the last case removes the whole tree.
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QString classId;
        QString message;
    } const cases[] = {
        {"other class", [] {}, ClassB, QStringLiteral("插件状态记录属于另一插件类型，已拒绝恢复")},
        {"bad class", [] {}, "xyz", QStringLiteral("插件稳定类型标识无效，已拒绝操作")},
        {"missing blob", [&] { QFile::remove(s.blobPath(value)); }, ClassA,
         QStringLiteral("插件状态文件缺失或无法安全打开，未恢复默认状态")},
        {"missing folder", [&] { QDir(s.tmp.path() + "/Parv").removeRecursively(); }, ClassA,
         QStringLiteral("插件状态目录缺失、不安全或为文件系统别名，已拒绝访问")},
    };
    for (const Case &c : cases) {
        c.arrange();
        EXPECT_FALSE(s.store.hydrate(value, c.classId, out, s.error)) << c.name;
        EXPECT_EQ(s.error, c.message) << c.name;
        EXPECT_EQ(out, "kept") << c.name;
    }
    EXPECT_FALSE(QFileInfo::exists(s.tmp.path() + "/Parv")); // restoring creates nothing
}

TEST(PluginStateStore, DamagedBlobIsRefusedOnRestoreAndHealedByTheNextCaptureOfItsBytes)
{
    const QByteArray state = nativeState(600000);
    // Wrong bytes under an ordinary file are replaced by the next capture, while a link or loose
    // permissions make capture refuse as well.
    struct Case {
        const char *name;
        std::function<void(const QString &)> damage;
        bool healed;
        QString captureMessage;
    } const cases[] = {
        {"flipped byte",
         [](const QString &p) {
             QByteArray b = readAll(p);
             // Picks whichever letter the byte is not, so the content really changes while the
             // length stays right.
             b[100] = b[100] == 'A' ? 'B' : 'A';
             QFile::remove(p);
             writeFile(p, b, QFile::ReadOwner | QFile::WriteOwner);
         },
         true, ""},
        {"cut short",
         [](const QString &p) {
             const QByteArray b = readAll(p);
             QFile::remove(p);
             writeFile(p, b.left(1000), QFile::ReadOwner | QFile::WriteOwner);
         },
         true, ""},
        {"link", // an unsafe name is refused and left as it is
         [&](const QString &p) {
             QFile::remove(p);
             // The target holds the correct bytes with owner-only access, which leaves the link
             // itself as the reason for refusal.
             writeFile(p + ".target", state, QFile::ReadOwner | QFile::WriteOwner);
             QFile::link(p + ".target", p);
         },
         false, QStringLiteral("插件状态文件缺失或无法安全打开，未恢复默认状态")},
        {"group writable",
         [](const QString &p) { QFile::setPermissions(p, QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup); },
         false, QStringLiteral("插件状态文件的类型、所有者、权限或硬链接不安全，已拒绝访问")},
    };
    for (const Case &c : cases) {
        Store s;
        QJsonValue value;
        ASSERT_TRUE(s.store.capture(state, ClassA, value, s.error));
        const QString path = s.blobPath(value);
        c.damage(path);
        // Listed after the damage, so a matching list later means that healing reused the blob's
        // name and left no extra file, or that a refusal touched nothing.
        const QStringList before = entries(s.root);
        QByteArray out;
        EXPECT_FALSE(s.store.hydrate(value, ClassA, out, s.error)) << c.name;
        EXPECT_EQ(s.store.capture(state, ClassA, value, s.error), c.healed) << c.name;
        // hydrate() has just set an error; a healing capture must clear it.
        EXPECT_EQ(s.error, c.captureMessage) << c.name;
        if (c.healed) {
            EXPECT_EQ(entries(s.root), before) << c.name; // the damaged copy is gone
            ASSERT_TRUE(s.store.hydrate(value, ClassA, out, s.error)) << c.name;
            EXPECT_EQ(out, state);
        } else {
            EXPECT_EQ(entries(s.root), before) << c.name;
        }
    }
}

TEST(PluginStateStore, AdmissionGateHoldsTwoSlotsWaitsAndCancels)
{
    QString error;
    // A wait of 0 answers at once. Each returned handle holds one of two slots until it is reset
    // or destroyed, so the third request fails.
    auto first = PluginStateStore::admit(error, {}, 0);
    auto second = PluginStateStore::admit(error, {}, 0);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(PluginStateStore::admit(error, {}, 0));
    EXPECT_EQ(error, QStringLiteral("大型插件状态等待内存额度超时，请稍后重试"));

    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // Both slots are still taken, so just the cancel check can end this 60 second wait early; the
    // one second bound shows it is polled during the wait.
    EXPECT_FALSE(PluginStateStore::admit(error, [&] { return stop.load(); }, 60000));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(error, QStringLiteral("插件状态操作已取消，保留上次成功状态"));

    // A large capture without its own slot waits for one; a slot given back meanwhile admits it.
    Store s;
    // `second` stays held throughout, so the capture can proceed only once `first` is given back.
    // The main thread leaves `first` alone until the join.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        first.reset();
    });
    QJsonValue value;
    EXPECT_TRUE(s.store.capture(nativeState(600000), ClassA, value, s.error)) << s.error.toStdString();
    releaser.join();
}

TEST(PluginStateStore, EmptyDefaultRootRefusesLargeStatesOnly)
{
    PluginStateStore store{QString()};
    QString error;
    QJsonValue value;
    // A state of 1000 bytes is stored inline and needs no folder; 600000 bytes need a blob, and so
    // a usable root.
    EXPECT_TRUE(store.capture(nativeState(1000), ClassA, value, error));
    EXPECT_FALSE(store.capture(nativeState(600000), ClassA, value, error));
    EXPECT_EQ(error, QStringLiteral("插件状态目录必须是规范的本机绝对路径"));
}

// Every sync fails in turn (power loss at that point): the capture reports failure or success
// honestly, never leaves a half-written blob, and a later capture of the same state restores it.
TEST(PluginStateStore, PowerLossAtEverySyncLeavesNoHalfWrittenBlob)
{
    const QByteArray state = nativeState(700000);
    // If a capture makes fewer than nth syncs, no fault fires and it simply succeeds.
    for (int nth = 1; nth <= 6; ++nth) {
        Store s;
        QJsonValue value;
        RecordingIo::failOn(RecordingIo::Op::Sync, nth);
        const bool ok = s.store.capture(state, ClassA, value, s.error);
        // Disarmed before the retry, or a fault that has not fired yet could hit the second
        // capture.
        RecordingIo::resetFaults();
        // A blob may be absent after a failure, but one that exists under its final name must hold
        // all 700000 bytes.
        for (const QString &name : s.blobs())
            EXPECT_EQ(readAll(s.root + "/" + name), state) << nth;
        if (!ok) {
            ASSERT_TRUE(s.store.capture(state, ClassA, value, s.error)) << nth << s.error.toStdString();
        }
        QByteArray back;
        ASSERT_TRUE(s.store.hydrate(value, ClassA, back, s.error)) << nth;
        EXPECT_EQ(back, state);
    }
}

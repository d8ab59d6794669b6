/*
 * Exercises plug-in module handling in three stages against real files: finding VST3 modules under
 * given roots, deciding from binary headers whether a module suits the host architecture, and
 * hashing a module's content into a digest. Fixtures are built in temporary folders by the shared
 * writers, except for the Zam bundles, which must be installed on the machine. Admission reports a
 * refusal as a JSON object with a reason and a message, and an empty object lets the module
 * through. Fingerprinting reports failure through a reason and an error text, under limits, a
 * cancel flag and a deadline that the tests set row by row.
 */
#include "plugins/scan/Discovery.h"
#include "plugins/scan/ExecutableHeaders.h"
#include "plugins/scan/Fingerprint.h"
#include "plugins/tests/ExecutableFixtures.h"
#include "plugins/tests/StoreFixtures.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace parv::engine::scan;
using namespace parv::plugins::testing;

namespace {

// The tests that use this folder read the machine's own installation, so they depend on the
// bundles present there and not on a fixture.
const QString kZam = QStringLiteral("/usr/lib/vst3");

// The default deadline is built anew at each call, so each digest gets its own 15 seconds rather
// than sharing one window.
Fingerprint digestOf(const QString &path, FingerprintLimits limits = {}, const std::atomic<bool> *cancel = nullptr,
                     QDeadlineTimer deadline = QDeadlineTimer(15000))
{
    return fingerprint(path, deadline, cancel, limits);
}

// Copies depth first and stops at the first failure, leaving what was already copied in place.
// Hidden entries are listed too, since leaving one out would give the copy another set of files
// and so another digest.
bool copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    for (const QFileInfo &entry : QDir(from).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString target = to + u'/' + entry.fileName();
        // The conditional picks recursion for a folder and a file copy otherwise, and either one
        // failing ends the walk. QFile::copy does not overwrite, so the target tree must not
        // already hold these files.
        if (entry.isDir() ? !copyTree(entry.filePath(), target) : !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}

} // namespace

TEST(ModuleDiscovery, FindsTheInstalledZamBundlesAndAdmitsEachForX64)
{
    // The count is exact, so installing or removing a bundle in that folder fails the test before
    // any admission is checked.
    const QStringList modules = discoverModules({kZam});
    ASSERT_EQ(modules.size(), 17) << modules.join(u' ').toStdString();
    for (const QString &module : modules) {
        EXPECT_TRUE(module.endsWith(".vst3"));
        EXPECT_EQ(macModuleAdmission(module, "x64"), QJsonObject()) << module.toStdString();
        // An empty result alone could also mean that no header was readable. The refusal of the
        // same bundle for arm64 shows that its architecture really was recognised.
        EXPECT_FALSE(macModuleAdmission(module, "arm64").isEmpty()) << module.toStdString();
    }
}

// The tree mixes real modules with links that would repeat, loop or escape. Just three modules may
// come out: a folder, a folder with an upper-case extension, and a plain file with the extension.
TEST(ModuleDiscovery, WalksOnceFollowsRootLinksAndSkipsLoopingLinks)
{
    QTemporaryDir tmp;
    const QString t = tmp.path();
    QDir().mkpath(t + "/a/deep/One.vst3");
    QDir().mkpath(t + "/a/Two.VST3/Contents");
    writeFile(t + "/a/Three.vst3", "x");
    writeFile(t + "/a/notes.txt", "x");
    QFile::link(t + "/a", t + "/a/deep/up");       // an ancestor
    // A second name for a module that the walk finds anyway; the expected list holds it once,
    // under its real path.
    QFile::link(t + "/a/deep/One.vst3", t + "/a/again.vst3");
    QFile::link(t + "/a/notes.txt", t + "/a/fake.vst3"); // a module name on another file
    // Following this one would send the walk over the whole file system.
    QFile::link("/", t + "/a/root");
    QFile::link(t + "/a", t + "/alias");

    // The roots overlap on purpose: the folder, a link to it, and a module inside it given as a
    // root itself. The relative and the empty root add nothing.
    const QStringList modules = discoverModules({t + "/a", t + "/alias", t + "/a/Two.VST3", "relative", ""});
    QStringList sorted = modules;
    // Discovery order is not part of the check. The sort is case-sensitive, so "Three" and "Two"
    // come before "deep".
    sorted.sort();
    EXPECT_EQ(sorted, (QStringList{t + "/a/Three.vst3", t + "/a/Two.VST3", t + "/a/deep/One.vst3"}));

    // The flag is already set when the walk starts, so even a tree known to hold modules gives an
    // empty list.
    std::atomic<bool> cancel{true};
    EXPECT_TRUE(discoverModules({t + "/a"}, &cancel).isEmpty());
    // A link given as a root is followed.
    EXPECT_EQ(discoverModules({t + "/alias/deep"}), QStringList{t + "/a/deep/One.vst3"});
}

TEST(ModuleDiscovery, FolderPathCheck)
{
    // The length limit counts the leading slash: 1 + 32766 = 32767 characters pass, and one more
    // fails. An embedded null character is refused, and so is a Qt resource path, which Qt itself
    // treats as absolute.
    struct Case {
        QString path;
        bool valid;
    } const cases[] = {
        {"", false},
        {"/" + QString(32766, u'a'), true},
        {"/" + QString(32767, u'a'), false},
        {QStringLiteral("/a") + QChar(0) + "b", false},
        {":/resources", false},
        {"relative/path", false},
        {"/usr/lib/vst3", true},
    };
    // Only the first 40 characters are printed, as two of the paths are over 32000 long.
    for (const Case &c : cases)
        EXPECT_EQ(validDirectoryPath(c.path), c.valid) << c.path.left(40).toStdString();
}

// A module is refused only on a clear finding. Where the headers are cut short, contradict each
// other, describe something other than a library or sit beside a file that is no image, the
// expected result is admission with no reason.
TEST(ModuleAdmission, DecidesFromHeadersOnly)
{
    QTemporaryDir tmp;
    const QString t = tmp.path();
    // The placeholder takes the module's architecture; the host's is fixed as x64 in the text,
    // matching the argument passed in the loop below.
    const QString archMessage = QStringLiteral("此 macOS VST3 插件为 %1，当前 Parv 为 x64，请安装匹配架构的插件");
    struct Case {
        const char *name;
        QString module;
        QString reason; // empty: admitted
        QString error;
    } const cases[] = {
        {"linux x64", bundleWith(t, "L1.vst3", "x86_64-linux", "L1.so", elfImage(62)), "", ""},
        {"linux arm64", bundleWith(t, "L2.vst3", "aarch64-linux", "L2.so", elfImage(183)), "architecture",
         archMessage.arg("arm64")},
        {"linux executable, not a library", bundleWith(t, "L3.vst3", "aarch64-linux", "L3", elfImage(183, 2)), "", ""},
        {"linux before macOS", [&] {
             // Both calls fill the same bundle. The macOS image alone would suit x64, so the x86
             // refusal shows that the Linux folder is consulted first.
             bundleWith(t, "L4.vst3", "MacOS", "L4", machImage(MachX64));
             return bundleWith(t, "L4.vst3", "i386-linux", "L4.so", elfImage(3));
         }(),
         "architecture", archMessage.arg("x86")},
        {"universal", bundleWith(t, "M1.vst3", "MacOS", "M1", fatImage({machImage(MachX64), machImage(MachArm64)})), "", ""},
        {"arm64 only", bundleWith(t, "M2.vst3", "MacOS", "M2", machImage(MachArm64)), "architecture",
         archMessage.arg("arm64")},
        {"slice header disagrees",
         bundleWith(t, "M3.vst3", "MacOS", "M3", fatImage({machImage(MachArm64), machImage(MachArm64)}, {MachArm64, MachX64})),
         "", ""},
        {"slice past the end", bundleWith(t, "M4.vst3", "MacOS", "M4", fatImage({machImage(MachArm64)}).left(40)), "", ""},
        {"text beside the image", [&] {
             // The same image without the readme is refused in the "arm64 only" row; one
             // unrecognised file beside it is enough to turn that into admission.
             writeFile(bundleWith(t, "M5.vst3", "MacOS", "M5", machImage(MachArm64)) + "/Contents/MacOS/readme", "hi");
             return t + "/M5.vst3";
         }(),
         "", ""},
        {"macOS executable type", bundleWith(t, "M6.vst3", "MacOS", "M6", machImage(MachArm64, 2)), "", ""},
        {"windows", bundleWith(t, "W1.vst3", "x86_64-win", "W1.vst3", peImage(0x8664)), "unsupported-platform",
         QStringLiteral("这是 Windows x64 VST3 插件，请安装厂商提供的 macOS 版本")},
        {"plain PE file", [&] { writeFile(t + "/W2.vst3", peImage(0xAA64)); return t + "/W2.vst3"; }(),
         "unsupported-platform", QStringLiteral("这是 Windows arm64 VST3 插件，请安装厂商提供的 macOS 版本")},
        {"plain ELF file", [&] { writeFile(t + "/E1.vst3", elfImage(40)); return t + "/E1.vst3"; }(), "architecture",
         archMessage.arg("ARM")},
        {"not a module", t + "/whatever.so", "", ""},
    };
    for (const Case &c : cases) {
        const QJsonObject result = macModuleAdmission(c.module, "x64");
        // A missing key reads as an empty string, so an admitted module's empty object matches the
        // empty columns.
        EXPECT_EQ(result.value("reason").toString(), c.reason) << c.name;
        EXPECT_EQ(result.value("error").toString(), c.error) << c.name;
        if (!c.reason.isEmpty()) {
            EXPECT_EQ(result.value("ok"), QJsonValue(false)) << c.name;
        }
    }

    // 33 files in one executable folder give no facts.
    const QString many = bundleWith(t, "Many.vst3", "MacOS", "a", machImage(MachArm64));
    // With the bundle's own "a" this makes 1 + 32 = 33 images. Each is arm64 and would be refused
    // for x64 by itself, so the empty result comes from the file count.
    for (int i = 0; i < 32; ++i)
        writeFile(many + "/Contents/MacOS/f" + QString::number(i), machImage(MachArm64));
    EXPECT_TRUE(macModuleAdmission(many, "x64").isEmpty());
    // Asks the reader underneath directly, to show that the facts are already absent there.
    EXPECT_TRUE(bundleArchitectures(many + "/Contents/MacOS", ImageKind::MachO, true).isEmpty());
}

// Rebuilds the hashed byte stream by hand, which pins the format: changing the prefix, the field
// order or the integer width changes the digests and fails here.
TEST(ModuleFingerprint, HashesRelativePathsSizesAndBytesInPathOrder)
{
    QTemporaryDir tmp;
    const QString module = tmp.path() + "/D.vst3";
    QDir().mkpath(module + "/Contents/x86_64-linux");
    // Created before Info although it sorts after it, so the expected order cannot come from the
    // order of creation.
    writeFile(module + "/Contents/x86_64-linux/D.so", "abc");
    writeFile(module + "/Contents/Info", "");

    // Encodes a number as eight bytes, highest first: 26 becomes seven zero bytes and then 0x1A.
    auto be = [](quint64 v) {
        QByteArray b(8, '\0');
        for (int i = 0; i < 8; ++i)
            b[i] = char(v >> (56 - 8 * i));
        return b;
    };
    // The prefix is followed by the number of files, 2; the folders are not counted.
    QByteArray stream = "ParvPluginFingerprint/v2" + be(2);
    // Each file gives path length, relative path, size, then content: "Contents/Info" is 8 + 1 + 4
    // = 13 characters. The lengths keep a path from running into the bytes after it.
    stream += be(13) + "Contents/Info" + be(0);
    stream += be(26) + "Contents/x86_64-linux/D.so" + be(3) + "abc";
    const Fingerprint f = digestOf(module);
    EXPECT_TRUE(f.reason.isEmpty());
    // Counts file content only, 0 + 3, without paths or length fields.
    EXPECT_EQ(f.bytes, 3);
    EXPECT_EQ(f.digest, QCryptographicHash::hash(stream, QCryptographicHash::Sha256).toHex());
}

TEST(ModuleFingerprint, ZamBundleKeepsItsDigestWhenCopiedAndLosesItOnAnyChange)
{
    QTemporaryDir tmp;
    const QString source = kZam + "/ZamComp.vst3";
    const QString copy = tmp.path() + "/elsewhere/ZamComp.vst3";
    ASSERT_TRUE(copyTree(source, copy));
    const Fingerprint original = digestOf(source);
    ASSERT_TRUE(original.ok()) << original.error.toStdString();
    // Only paths relative to the module enter the hash, so another parent folder leaves the digest
    // alone.
    EXPECT_EQ(digestOf(copy).digest, original.digest);

    const QString library = copy + "/Contents/x86_64-linux/ZamComp.so";
    QFile file(library);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(1000);
    const char byte = file.read(1).at(0);
    // Reading moved the position on by one, so it must go back for the write to replace the same
    // byte.
    file.seek(1000);
    // Flipping the lowest bit always gives a different byte while the size stays the same, so only
    // the content can change the digest.
    file.write(QByteArray(1, char(byte ^ 1)));
    // Closing flushes the write; the digest below opens the file by its path and must see the new
    // byte.
    file.close();
    EXPECT_NE(digestOf(copy).digest, original.digest);
    ASSERT_TRUE(QFile::rename(library, copy + "/Contents/x86_64-linux/Other.so"));
    EXPECT_NE(digestOf(copy).digest, original.digest);
}

TEST(ModuleFingerprint, RefusesEmptyLinkedSpecialOrOversizedModules)
{
    QTemporaryDir tmp;
    const QString t = tmp.path();
    // Makes a folder, fills it and returns its path. It runs while the table is built, in row
    // order, so later rows can reuse the folders "n" and "z" by path.
    auto folder = [&](const char *name, std::function<void(const QString &)> fill) {
        const QString path = t + u'/' + name;
        QDir().mkpath(path);
        fill(path);
        return path;
    };
    const QString dirLimit = QStringLiteral("插件目录超过指纹扫描限制");
    std::atomic<bool> cancelled{true};
    // The limits are, in order, total bytes, number of files and number of entries. Entries
    // include folders: a, a/b, a/b/c and a/b/c/f make 4, which fails a limit of 3 and fits a limit
    // of 4.
    struct Case {
        const char *name;
        QString path;
        FingerprintLimits limits;
        const std::atomic<bool> *cancel;
        QDeadlineTimer deadline;
        QString reason;
        QString error;
    } const cases[] = {
        {"empty folders", folder("e", [](const QString &p) { QDir().mkpath(p + "/a/b"); }), {}, nullptr, QDeadlineTimer(15000),
         "fingerprint", QStringLiteral("插件目录为空")},
        {"one empty file", folder("z", [](const QString &p) { writeFile(p + "/f", ""); }), {}, nullptr,
         QDeadlineTimer(15000), "", ""},
        {"inner link", folder("l", [](const QString &p) { writeFile(p + "/f", "x"); QFile::link(p + "/f", p + "/g"); }), {},
         nullptr, QDeadlineTimer(15000), "fingerprint-limit", QStringLiteral("插件目录不允许符号链接或目录联接")},
        {"named pipe", folder("p", [](const QString &p) { ::mkfifo(QFile::encodeName(p + "/fifo").constData(), 0600); }), {},
         nullptr, QDeadlineTimer(15000), "fingerprint-limit", dirLimit},
        {"three files fit", folder("f3", [](const QString &p) { for (char c : {'a', 'b', 'c'}) writeFile(p + u'/' + c, "x"); }),
         {100, 3, 100}, nullptr, QDeadlineTimer(15000), "", ""},
        {"four files", folder("f4", [](const QString &p) { for (char c : {'a', 'b', 'c', 'd'}) writeFile(p + u'/' + c, "x"); }),
         {100, 3, 100}, nullptr, QDeadlineTimer(15000), "fingerprint-limit", dirLimit},
        {"entries", folder("n", [](const QString &p) { QDir().mkpath(p + "/a/b/c"); writeFile(p + "/a/b/c/f", "x"); }),
         {100, 10, 3}, nullptr, QDeadlineTimer(15000), "fingerprint-limit", dirLimit},
        {"entries fit", t + "/n", {100, 10, 4}, nullptr, QDeadlineTimer(15000), "", ""},
        {"bytes", folder("b", [](const QString &p) { writeFile(p + "/f", "123456"); }), {5, 10, 10}, nullptr,
         QDeadlineTimer(15000), "fingerprint-limit", dirLimit},
        {"large single file", [&] { writeFile(t + "/one.vst3", "123456"); return t + "/one.vst3"; }(), {5, 10, 10},
         nullptr, QDeadlineTimer(15000), "fingerprint-limit", QStringLiteral("插件文件超过指纹扫描限制")},
        {"missing", t + "/missing", {}, nullptr, QDeadlineTimer(15000), "fingerprint", QStringLiteral("插件内容不可读")},
        {"cancel before timeout", t + "/z", {}, &cancelled, QDeadlineTimer(0), "cancelled", QStringLiteral("插件扫描已取消")},
        {"timeout", t + "/z", {}, nullptr, QDeadlineTimer(0), "timeout", QStringLiteral("插件指纹扫描超时")},
    };
    for (const Case &c : cases) {
        // Called without the helper, since a row may bring an expired deadline. With the flag set
        // and the time up together, cancellation is the reason reported.
        const Fingerprint f = fingerprint(c.path, c.deadline, c.cancel, c.limits);
        EXPECT_EQ(f.reason, c.reason) << c.name;
        EXPECT_EQ(f.error, c.error) << c.name;
        EXPECT_EQ(f.ok(), c.reason.isEmpty()) << c.name;
    }
}

// The simulated audio server's loader: the built ParvAudio bundle loads through its information file and
// factory; a missing file, another bundle or another factory is refused; unloading returns the driver to
// its load state.

#include "server/DriverBundle.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace parv::platform::server;

namespace {

const QString kBundleId = QStringLiteral("io.parv.audio.driver");

// Both callbacks return 0 and do nothing else, so a requested configuration change is accepted but
// never carried out. The empty braces leave the remaining members null.
AudioServerPlugInHostInterface quietHost()
{
    AudioServerPlugInHostInterface host{};
    host.PropertiesChanged = [](AudioServerPlugInHostRef, AudioObjectID, UInt32,
                                 const AudioObjectPropertyAddress *) -> OSStatus { return 0; };
    host.RequestDeviceConfigurationChange = [](AudioServerPlugInHostRef, AudioObjectID, UInt64, void *) -> OSStatus {
        return 0;
    };
    return host;
}

// Reads 'lcsv' of object 9 straight through the driver's function table, so the driver must be
// loaded.
Float32 volumeOf(const LoadedDriver &loaded)
{
    const AudioObjectPropertyAddress address{parvFourCC("lcsv"), kAudioObjectPropertyScopeGlobal, 0};
    // Starts outside the volumes the tests expect, so a read that writes nothing cannot pass for
    // 1.0 or 0.5.
    Float32 value = -1;
    UInt32 size = sizeof value;
    EXPECT_EQ((*loaded.driver)->GetPropertyData(loaded.driver, 9, 0, &address, 0, nullptr, size, &size, &value), 0);
    return value;
}

// A copy of the built bundle whose information file is edited by replace.
QString editedBundle(const QTemporaryDir &dir, const QByteArray &from, const QByteArray &to)
{
    // Numbers the copies Edited1, Edited2 and so on, so copies in one directory never share files.
    static int n = 0;
    const QString root = dir.path() + QStringLiteral("/Edited%1.driver").arg(++n);
    QDir().mkpath(root + QStringLiteral("/Contents/MacOS"));
    // The binary is linked, not copied; only the information file differs from the built bundle.
    QFile::link(builtDriverBundle() + QStringLiteral("/Contents/MacOS/ParvAudio"),
        root + QStringLiteral("/Contents/MacOS/ParvAudio"));
    QFile in(builtDriverBundle() + QStringLiteral("/Contents/Info.plist"));
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    QFile out(root + QStringLiteral("/Contents/Info.plist"));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    // Text that does not contain the searched string is written unchanged, so it must match the
    // built file exactly. Closing the file on return flushes it before the caller loads the
    // bundle.
    out.write(in.readAll().replace(from, to));
    return root;
}

} // namespace

TEST(DriverBundle, TheBuiltBundleLoadsAndUnloadsToItsLoadState)
{
    const AudioServerPlugInHostInterface host = quietHost();
    LoadedDriver loaded;
    QString error;
    // An assertion, not an expectation, because the following lines dereference the driver.
    ASSERT_TRUE(loadDriverBundle(builtDriverBundle(), kBundleId, &host, loaded, error)) << error.toStdString();
    EXPECT_EQ(volumeOf(loaded), 1.0f);
    const AudioObjectPropertyAddress address{parvFourCC("lcsv"), kAudioObjectPropertyScopeGlobal, 0};
    const Float32 half = 0.5f;
    ASSERT_EQ((*loaded.driver)->SetPropertyData(loaded.driver, 9, 0, &address, 0, nullptr, 4, &half), 0);
    // Shows that the write took effect; otherwise the 1.0 after the reload would prove nothing.
    EXPECT_EQ(volumeOf(loaded), 0.5f);
    unloadDriverBundle(loaded);
    EXPECT_FALSE(loaded);
    ASSERT_TRUE(loadDriverBundle(builtDriverBundle(), kBundleId, &host, loaded, error)) << error.toStdString();
    EXPECT_EQ(volumeOf(loaded), 1.0f) << "a reload starts from the driver's load state";
    unloadDriverBundle(loaded);
}

// Each case spoils one thing and keeps the rest valid, so a refusal points to that one check.
TEST(DriverBundle, RefusesWhatIsNotTheDriver)
{
    const AudioServerPlugInHostInterface host = quietHost();
    // Lives until the test ends, since the edited bundles are loaded from it and it deletes them
    // when destroyed.
    QTemporaryDir dir;
    struct Case {
        const char *what;
        QString path;
        QString bundleId;
    } cases[] = {
        {"missing bundle", dir.path() + QStringLiteral("/None.driver"), kBundleId},
        {"another bundle id", builtDriverBundle(), QStringLiteral("io.parv.other")},
        {"another factory", editedBundle(dir, "<string>ParvAudio_Create</string>", "<string>Other_Create</string>"),
            kBundleId},
        {"another plug-in type",
            editedBundle(dir, "<key>443ABAB8-E7B3-491A-B985-BEB9187030DB</key>",
                "<key>00000000-E7B3-491A-B985-BEB9187030DB</key>"),
            kBundleId},
    };
    for (const Case &c : cases) {
        // Fresh for each case, so an earlier error text or driver cannot satisfy the checks.
        LoadedDriver loaded;
        QString error;
        // Expectations let the remaining cases run after one fails, and the case's label tells
        // which it was.
        EXPECT_FALSE(loadDriverBundle(c.path, c.bundleId, &host, loaded, error)) << c.what;
        EXPECT_FALSE(error.isEmpty()) << c.what;
        EXPECT_FALSE(loaded) << c.what;
    }
}

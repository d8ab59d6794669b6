// "pluginScan" and "pluginScanCancel" on an in-process runtime, and the "plugins" block they fill.

#include "base/DiscoveryMode.h"
#include "base/StorageLocation.h"
#include "plugins/scan/PluginScanner.h"
#include "runtime/Runtime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using parv::engine::PluginScanner;
using parv::engine::Runtime;

namespace {

// Gives the process its one QCoreApplication before the first test, since waitIdle() pumps events
// and that needs an application object.
class ApplicationEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Static because QCoreApplication keeps references to argc and argv, and the object
        // created below outlives this call.
        static int argc = 1;
        static char name[] = "engine_plugins_tests";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }
};
const auto *registered = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

// Points storage and the standard plugin folders at fresh temporary directories for each test, so
// results do not depend on what the machine has installed. Both overrides outlive a single test,
// so TearDown() has to undo them.
class ScanOperation : public ::testing::Test
{
protected:
    QTemporaryDir root;
    QTemporaryDir standard;

    void SetUp() override
    {
        parv::storage::detail::testRoot = root.path();
        const QString folder = standard.path();
        PluginScanner::setStandardFoldersForTesting([folder] { return QStringList{folder}; });
    }
    void TearDown() override
    {
        PluginScanner::setStandardFoldersForTesting({});
        parv::storage::detail::testRoot.clear();
    }

    static QJsonObject scanState(const Runtime &runtime) { return runtime.pluginSnapshot().value("scan").toObject(); }

    // Polls the published state while pumping this thread's events, so queued work can be
    // delivered, and gives up after 20 seconds.
    static bool waitIdle(const Runtime &runtime)
    {
        QElapsedTimer timer;
        timer.start();
        while (scanState(runtime).value("busy").toBool() && timer.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Asks the state again instead of the timer, so a scan that ends right at the limit still
        // counts as finished.
        return !scanState(runtime).value("busy").toBool();
    }
};

} // namespace

TEST_F(ScanOperation, RefusesMalformedRequests)
{
    Runtime runtime{nullptr, false};
    // One entry more than the sixteen directories a request may name.
    QJsonArray seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen.append("/tmp");
    const QString shape = QStringLiteral("扫描需要最多十六个本地插件目录");
    const QString invalid = QStringLiteral("插件扫描目录无效");
    // Two kinds of refusal: `shape` for a missing or non-array list, a non-boolean retry, an
    // unknown key or too many entries; `invalid` for a well-formed list whose entry is relative, a
    // Qt resource path or not a string.
    struct Case {
        const char *op;
        QJsonObject args;
        QString error;
    } const cases[] = {
        {"pluginScan", {}, shape},
        {"pluginScan", {{"directories", "/tmp"}}, shape},
        {"pluginScan", {{"directories", QJsonArray{}}, {"retry", 1}}, shape},
        {"pluginScan", {{"directories", QJsonArray{}}, {"other", true}}, shape},
        {"pluginScan", {{"directories", seventeen}}, shape},
        {"pluginScan", {{"directories", QJsonArray{"relative"}}}, invalid},
        {"pluginScan", {{"directories", QJsonArray{":/resource"}}}, invalid},
        {"pluginScan", {{"directories", QJsonArray{1}}}, invalid},
        {"pluginScanCancel", {{"x", 1}}, QStringLiteral("取消扫描不接受参数")},
    };
    for (const Case &c : cases) {
        const QJsonObject reply = runtime.pluginCommand(c.op, c.args);
        // Compared as a QJsonValue so that a reply lacking "ok" fails too; toBool() would read a
        // missing key as false.
        EXPECT_EQ(reply.value("ok"), QJsonValue(false)) << c.op;
        EXPECT_EQ(reply.value("error").toString(), c.error) << c.op;
    }
    // A refused request must not start a scan or publish any state for one.
    EXPECT_TRUE(scanState(runtime).isEmpty());
    EXPECT_EQ(runtime.pluginCommand("pluginScanCancel", {}).value("ok"), QJsonValue(true)); // nothing running is fine
}

TEST_F(ScanOperation, ScanRunsInTheBackgroundAndIsPublished)
{
    Runtime runtime{nullptr, false};
    const QJsonObject plugins = runtime.pluginSnapshot();
    EXPECT_EQ(plugins.keys(), (QStringList{"available", "captureBusy", "captureOperation", "instances", "scan"}));
    EXPECT_EQ(plugins.value("captureBusy"), QJsonValue(false));
    EXPECT_EQ(plugins.value("captureOperation"), QJsonValue(""));

    ASSERT_EQ(runtime.pluginCommand("pluginScan", {{"directories", QJsonArray{root.path()}}}).value("ok"), QJsonValue(true));
    // While the scan runs there is no "cancelled" key; it appears with the final state checked
    // further down.
    EXPECT_EQ(scanState(runtime), (QJsonObject{{"busy", true}, {"results", QJsonArray()}}));
    EXPECT_EQ(runtime.snapshot().value("plugins").toObject().value("scan"), scanState(runtime));
    const QJsonObject again = runtime.pluginCommand("pluginScan", {{"directories", QJsonArray{}}});
    // The first scan may already be over by now, so both answers are allowed and just the wording
    // of a refusal is checked. If this request was accepted, waitIdle() waits for it instead.
    if (!again.value("ok").toBool()) {
        EXPECT_EQ(again.value("error").toString(), QStringLiteral("插件扫描尚未结束"));
    }
    ASSERT_TRUE(waitIdle(runtime));
    EXPECT_EQ(scanState(runtime), (QJsonObject{{"busy", false}, {"cancelled", false}, {"results", QJsonArray()}}));

    // A cancelled scan says so. The standard folders are asked for on the scan's thread: holding
    // that answer keeps the scan running while the test acts.
    std::atomic<bool> release{false};
    const QString folder = standard.path();
    PluginScanner::setStandardFoldersForTesting([&release, folder] {
        while (!release.load())
            QThread::msleep(5);
        return QStringList{folder};
    });
    ASSERT_EQ(runtime.pluginCommand("pluginScan", {{"directories", QJsonArray{}}, {"retry", true}}).value("ok"),
              QJsonValue(true));
    // With the scan held in the folder callback, this refusal is certain, unlike the one above.
    EXPECT_EQ(runtime.pluginCommand("pluginScan", {{"directories", QJsonArray{}}}).value("error").toString(),
              QStringLiteral("插件扫描尚未结束"));
    // Cancel has to come before the release; the other way round the scan could finish normally
    // first.
    EXPECT_EQ(runtime.pluginCommand("pluginScanCancel", {}).value("ok"), QJsonValue(true));
    release = true;
    ASSERT_TRUE(waitIdle(runtime));
    EXPECT_EQ(scanState(runtime).value("cancelled"), QJsonValue(true));
}

TEST_F(ScanOperation, IsolatedRunsNeverScan)
{
    // The mode is global and is set before the runtime exists; it is put back at the end so that
    // later tests can scan.
    parv::discovery::detail::mode = parv::discovery::detail::Isolated;
    Runtime runtime{nullptr, false};
    EXPECT_EQ(runtime.pluginCommand("pluginScan", {{"directories", QJsonArray{}}}).value("error").toString(),
              QStringLiteral("隔离回归不执行原生插件扫描"));
    parv::discovery::detail::mode = parv::discovery::detail::Unselected;
}

// ZamCompX2's native editor in a worker under Xvfb; without Xvfb the test is skipped, never hung.

#include "TestModule.h"
#include "WorkerDriver.h"
#include "X11Windows.h"

#include <parv/testing/VirtualDisplay.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <cstdlib>
#include <unistd.h>

using namespace parv::plugin::testing;
using parv::testing::VirtualDisplay;
using parv::plugins::protocol::Command;

namespace {

// The worker inherits the environment at its launch: point it at the virtual display (and tell the test
// module's view what to be) for that moment.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(std::vector<std::pair<char const *, std::string>> values)
    {
        for (auto const &[name, value] : values) {
            char const *old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnvironment()
    {
        for (auto const &[name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

private:
    std::vector<std::pair<char const *, std::optional<std::string>>> saved_;
};

std::unique_ptr<WorkerDriver> launchOn(std::string const &display, std::vector<std::pair<char const *, std::string>> more = {})
{
    more.push_back({"DISPLAY", display});
    more.push_back({"QT_QPA_PLATFORM", "xcb"});
    ScopedEnvironment environment(std::move(more));
    return std::make_unique<WorkerDriver>();
}

QByteArray owner(std::uint64_t handle)
{
    return QByteArray(reinterpret_cast<char const *>(&handle), sizeof handle);
}

} // namespace

TEST(Editor, ZamCompX2OpensReusesAndCloses)
{
    VirtualDisplay display;
    if (display.display().empty())
        GTEST_SKIP() << "no virtual display";
    std::unique_ptr<WorkerDriver> worker = launchOn(display.display());
    ASSERT_TRUE(worker->launched());
    Reply r = worker->open(zamModule("ZamCompX2"), zamClassId("ZamCompX2"));
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    EXPECT_TRUE(r.json().value("nativeEditor").toBool());

    EXPECT_EQ(worker->exchange(Command::OpenEditor, owner(42)).text(), "macOS editor requires a Worker-owned window");
    EXPECT_EQ(worker->exchange(Command::OpenEditor, owner(0).left(4)).text(), "插件编辑器窗口归属数据无效，已拒绝打开");

    r = worker->exchange(Command::OpenEditor, owner(0));
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    QJsonObject info = worker->exchange(Command::Info).json();
    EXPECT_TRUE(info.value("editorOpen").toBool());
    EXPECT_EQ(info.value("editorGeneration").toString(), "1");

    // Opening again brings the same window forward.
    ASSERT_TRUE(worker->exchange(Command::OpenEditor, owner(0)).ok);
    EXPECT_EQ(worker->exchange(Command::Info).json().value("editorGeneration").toString(), "1");

    ASSERT_TRUE(worker->exchange(Command::CloseEditor).ok);
    EXPECT_FALSE(worker->exchange(Command::Info).json().value("editorOpen").toBool());
    r = worker->exchange(Command::OpenEditor, owner(0));
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    EXPECT_EQ(worker->exchange(Command::Info).json().value("editorGeneration").toString(), "2");

    ASSERT_TRUE(worker->exchange(Command::PauseAndQuit).ok);
    EXPECT_EQ(worker->waitExit(5000), 0);
}

// Without X11 the editor is refused, and nothing else about the worker changes.
TEST(Editor, OffscreenRefusesTheEditor)
{
    WorkerDriver worker;
    ASSERT_TRUE(worker.launched());
    ASSERT_TRUE(worker.open(zamModule("ZamCompX2"), zamClassId("ZamCompX2")).ok);
    EXPECT_EQ(worker.exchange(Command::OpenEditor, owner(0)).text(), "插件未提供受支持的原生编辑器，可使用参数界面");
    EXPECT_FALSE(worker.exchange(Command::Info).json().value("editorOpen").toBool());
    EXPECT_TRUE(worker.exchange(Command::Info).ok);
}

namespace {

constexpr char EditorTitle[] = "Parv · VST3";

// What the test module's view was told, its calls joined by " | ".
std::string viewLog(QString const &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts).join(" | ").toStdString();
}

bool editorOpen(WorkerDriver &worker)
{
    return worker.exchange(Command::Info).json().value("editorOpen").toBool();
}

} // namespace

// The user's close button only asks; the next poll removes the view and deletes the window, and the next
// open builds a new editor.
TEST(Editor, CloseButtonThenPollRemovesTheView)
{
    VirtualDisplay display;
    if (display.display().empty())
        GTEST_SKIP() << "no virtual display";
    QTemporaryDir dir;
    QString const log = dir.filePath("view.log");
    std::unique_ptr<WorkerDriver> worker
        = launchOn(display.display(), {{"PARV_TEST_VIEW", "400x300"}, {"PARV_TEST_VIEW_LOG", log.toStdString()}});
    ASSERT_TRUE(worker->launched());
    Reply r = worker->open(testModule("ParvTestPlugin"), testClass(0));
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    EXPECT_TRUE(r.json().value("nativeEditor").toBool());
    r = worker->exchange(Command::OpenEditor, owner(0));
    ASSERT_TRUE(r.ok) << r.text().toStdString();

    X11Windows x11(display.display());
    ASSERT_TRUE(x11.connected());
    X11Windows::Window const window = x11.find(EditorTitle);
    ASSERT_NE(window.id, 0u);
    EXPECT_EQ(viewLog(log), "attached");
    ASSERT_TRUE(x11.requestClose(window.id));

    bool open = true;
    for (int waited = 0; open && waited < 5000; waited += 20) {
        open = editorOpen(*worker);
        if (open)
            ::usleep(20000);
    }
    EXPECT_FALSE(open);
    EXPECT_EQ(viewLog(log), "attached | removed");
    EXPECT_EQ(x11.find(EditorTitle, 0).id, 0u);

    r = worker->exchange(Command::OpenEditor, owner(0));
    ASSERT_TRUE(r.ok) << r.text().toStdString();
    QJsonObject const info = worker->exchange(Command::Info).json();
    EXPECT_TRUE(info.value("editorOpen").toBool());
    EXPECT_EQ(info.value("editorGeneration").toString(), "2");
    EXPECT_NE(x11.find(EditorTitle).id, 0u);

    ASSERT_TRUE(worker->exchange(Command::PauseAndQuit).ok);
    EXPECT_EQ(worker->waitExit(5000), 0);
}

// Views of every shape the worker must handle: sizes out of range leave no window; a view that cannot
// resize gets a fixed-size window; a resize asked for from inside onSize is refused and changes nothing.
TEST(Editor, ViewSizesAndResizeRequests)
{
    VirtualDisplay display;
    if (display.display().empty())
        GTEST_SKIP() << "no virtual display";
    X11Windows x11(display.display());
    ASSERT_TRUE(x11.connected());
    struct Case {
        char const *view;
        char const *refusal; // null: opens
        int width;
        int height;
        bool fixedSize;
        char const *log;
    };
    Case const cases[] = {
        {"20x600", "插件原生编辑器尺寸无效，已拒绝打开", 0, 0, false, ""},
        {"9000x600", "插件原生编辑器尺寸无效，已拒绝打开", 0, 0, false, ""},
        {"400x300", nullptr, 400, 300, false, "attached"},
        {"400x300 fixed", nullptr, 400, 300, true, "attached"},
        // kResultFalse (1) inside, the outer request's onSize answer (kResultOk) outside.
        {"400x300 reenter", nullptr, 500, 400, false, "attached | onSize 500x400 | inner 1 | outer 0"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.view);
        QTemporaryDir dir;
        QString const logPath = dir.filePath("view.log");
        std::unique_ptr<WorkerDriver> worker
            = launchOn(display.display(), {{"PARV_TEST_VIEW", c.view}, {"PARV_TEST_VIEW_LOG", logPath.toStdString()}});
        ASSERT_TRUE(worker->launched());
        ASSERT_TRUE(worker->open(testModule("ParvTestPlugin"), testClass(0)).ok);
        Reply const r = worker->exchange(Command::OpenEditor, owner(0));
        if (c.refusal) {
            EXPECT_EQ(r.text(), c.refusal);
            EXPECT_FALSE(editorOpen(*worker));
            EXPECT_EQ(x11.find(EditorTitle, 200).id, 0u);
        } else {
            ASSERT_TRUE(r.ok) << r.text().toStdString();
            EXPECT_TRUE(editorOpen(*worker));
            X11Windows::Window const window = x11.find(EditorTitle);
            EXPECT_EQ(window.width, c.width);
            EXPECT_EQ(window.height, c.height);
            EXPECT_EQ(window.fixedSize, c.fixedSize);
        }
        if (c.refusal) {
            EXPECT_EQ(viewLog(logPath), c.log);
        } else {
            // The window system may still deliver the size the window was shown at after a resize was asked
            // for; what matters is the calls in order and that the view ends told the window's own size.
            std::string const settled = "onSize " + std::to_string(c.width) + "x" + std::to_string(c.height);
            auto const lastSize = [](std::string const &log) {
                std::size_t const at = log.rfind("onSize");
                return at == std::string::npos ? std::string() : log.substr(at, log.find(" | ", at) - at);
            };
            std::string log = viewLog(logPath);
            for (int waited = 0; waited < 3000 && !lastSize(log).empty() && lastSize(log) != settled; waited += 20) {
                ::usleep(20000);
                editorOpen(*worker); // lets the worker's main thread take the window system's events
                log = viewLog(logPath);
            }
            ASSERT_EQ(log.rfind(c.log, 0), 0u) << log;
            std::string const later = log.substr(std::string(c.log).size());
            for (std::size_t at = later.find(" | "); at != std::string::npos; at = later.find(" | ", at + 3))
                EXPECT_EQ(later.compare(at + 3, 7, "onSize "), 0) << log;
            if (!lastSize(log).empty())
                EXPECT_EQ(lastSize(log), settled) << log;
            EXPECT_EQ(log.find("onSize 600x500"), std::string::npos) << log;
        }
        ASSERT_TRUE(worker->exchange(Command::PauseAndQuit).ok);
        EXPECT_EQ(worker->waitExit(5000), 0);
    }
}

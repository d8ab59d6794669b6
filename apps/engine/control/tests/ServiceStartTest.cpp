// How the service claims its socket and store at start, and how it leaves on a termination signal.

#include "EngineProcess.h"

#include "control/SocketLocation.h"
#include "control/StaleStoreLock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace parv::enginetest;
namespace control = parv::engine::control;

namespace {

// Sets or clears one environment variable for the life of the object.
class ScopedVariable
{
public:
    // A null value clears the variable. The name is kept as a pointer, so it must outlive the
    // object; the callers pass literals.
    ScopedVariable(const char *name, const QByteArray *value) : name_(name), had_(qEnvironmentVariableIsSet(name))
    {
        old_ = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedVariable()
    {
        // An unset variable and an empty one both read as empty bytes, so had_ decides whether to
        // restore or to clear.
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    const char *name_;
    bool had_;
    QByteArray old_;
};

QByteArray bytes(const QString &text)
{
    return QFile::encodeName(text);
}

bool makeFolder(const QString &path, mode_t mode)
{
    // mkdir applies the umask, so chmod sets the exact mode: under a umask of 022, 0777 would
    // otherwise become 0755. If the folder already exists, mkdir fails and its mode is left alone.
    return ::mkdir(bytes(path).constData(), mode) == 0 && ::chmod(bytes(path).constData(), mode) == 0;
}

// A socket file nobody listens on any more.
bool makeDeadSocket(const QString &path)
{
    // bind creates the socket file and close leaves it behind; as listen is never called, nobody
    // can be reached there. The path must fit into sun_path with a byte to spare, because the
    // zeroed structure supplies the terminating null.
    const QByteArray encoded = bytes(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

TEST(ServiceSocket, LivesInAPrivateFolderUnlessTheTemporaryFolderIsGiven)
{
    QTemporaryDir scratch;
    const QString shared = scratch.path();
    const QString own = QStringLiteral("parv-%1").arg(::geteuid());
    const QString name = QStringLiteral("Parv.Engine.v1.someone");
    const QByteArray tmpdir = bytes(shared);

    // One row describes the environment and folders before the call, and the path that must come
    // out of it.
    struct Case
    {
        const char *what;
        bool tmpdirSet;
        QString runtimeFolder; // "" unset; else made with runtimeMode
        mode_t runtimeMode;
        std::function<void()> prepare;
        QString expected; // empty: refused
    };
    const QString runtime = shared + "/run";
    const QString fallback = shared + "/" + own + "/" + name;
    // An unsuitable runtime folder is only passed over in favour of our own folder. If our own
    // folder is open to others or a link, there is nothing left to fall back on and the call is
    // refused, even where the link leads to a folder with mode 0700.
    const Case cases[] = {
        {"an explicit TMPDIR keeps the name", true, "", 0, [] {}, name},
        {"a private runtime folder", false, runtime, 0700, [] {}, runtime + "/" + name},
        {"a runtime folder open to others", false, runtime, 0755, [] {}, fallback},
        {"no runtime folder: a folder of our own is made", false, "", 0, [] {}, fallback},
        {"our folder already there and private", false, "", 0, [&] { makeFolder(shared + "/" + own, 0700); }, fallback},
        {"our folder open to others", false, "", 0, [&] { makeFolder(shared + "/" + own, 0777); }, ""},
        {"our folder is a link", false, "", 0,
         [&] {
             makeFolder(shared + "/elsewhere", 0700);
             QFile::link(shared + "/elsewhere", shared + "/" + own);
         },
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both removals are needed: the first clears a real folder, the second an entry that is a
        // link. Their results are ignored, since in the first round there is nothing to remove.
        QDir(shared + "/" + own).removeRecursively();
        QFile::remove(shared + "/" + own);
        QDir(runtime).removeRecursively();
        if (!c.runtimeFolder.isEmpty())
            ASSERT_TRUE(makeFolder(c.runtimeFolder, c.runtimeMode));
        c.prepare();
        const QByteArray runtimeValue = bytes(c.runtimeFolder);
        // Set after the folders are ready and restored at the end of each round, so no row sees
        // the variables of the one before.
        ScopedVariable tmp("TMPDIR", c.tmpdirSet ? &tmpdir : nullptr);
        ScopedVariable xdg("XDG_RUNTIME_DIR", c.runtimeFolder.isEmpty() ? nullptr : &runtimeValue);
        QString error;
        // The shared folder is passed in, so the rows without TMPDIR still work inside the scratch
        // folder.
        const QString path = control::serviceSocketPath(name, error, shared);
        EXPECT_EQ(path, c.expected);
        // Exactly one of the two is filled: a path without an error, or an error without a path.
        EXPECT_EQ(error.isEmpty(), !c.expected.isEmpty()) << qPrintable(error);
        if (c.expected == fallback)
            EXPECT_TRUE(control::isPrivateFolder(shared + "/" + own));
    }
}

// One path goes through the three answers in turn: nothing there, a dead socket, a listening one.
// The order matters, because the last bind fails if the dead socket file is still present.
TEST(ServiceSocket, OnlyADeadSocketIsRemoved)
{
    QTemporaryDir scratch;
    const QString path = scratch.path() + "/s";
    EXPECT_EQ(control::clearDeadSocket(path), control::ExistingSocket::None);

    ASSERT_TRUE(makeDeadSocket(path));
    EXPECT_EQ(control::clearDeadSocket(path), control::ExistingSocket::Removed);
    EXPECT_FALSE(QFileInfo::exists(path));

    const QByteArray encoded = bytes(path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // No connection is ever accepted here; listening alone must be enough to count as serving.
    EXPECT_EQ(control::clearDeadSocket(path), control::ExistingSocket::Serving);
    EXPECT_TRUE(QFileInfo::exists(path));
    ::close(listener);
}

TEST(ServiceSocket, ASecondServiceNeverTakesTheFirstOnesSocket)
{
    // Two normal services of one user with one TMPDIR and socket name, but their own storage each.
    IsolatedRoot place;
    const QString name = "Parv.Engine.v1.steal-test";
    // Separate home folders keep the two stores apart, so a refusal can only be about the socket.
    const auto environmentFor = [&place](const QString &home) { return serviceEnvironment(place, home); };
    QProcess first;
    first.setProcessEnvironment(environmentFor(place.tmp + "/one"));
    first.start(QStringLiteral(PARV_ENGINE_EXE), {"--socket", name});
    const QString path = place.tmp + "/" + name;
    QElapsedTimer clock;
    clock.start();
    // waitForFinished serves as a pause of 20 ms between looks at the path.
    while (!QFileInfo::exists(path) && clock.elapsed() < 10000)
        first.waitForFinished(20);
    ASSERT_TRUE(QFileInfo::exists(path));

    const EngineRun second = runEngine({"--socket", name}, environmentFor(place.tmp + "/two"), 15000);
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_TRUE(second.err.contains("Another Parv engine is serving on")) << second.err.constData();

    // The first one still serves a controller (once the second one's probe has come and gone).
    ControlClient client;
    ASSERT_TRUE(connectAsController(client, path, first));
    ASSERT_TRUE(client.handshake());
    EXPECT_TRUE(client.request("shutdown").value("ok").toBool());
    EXPECT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.exitCode(), 0);

    // What it leaves behind when killed is a dead socket, which the next start removes.
    ASSERT_TRUE(makeDeadSocket(path));
    QProcess third;
    third.setProcessEnvironment(environmentFor(place.tmp + "/two"));
    // Uses the home of the refused run, so that refusal must not have left anything there that
    // stops a later start.
    third.start(QStringLiteral(PARV_ENGINE_EXE), {"--socket", name});
    ControlClient again;
    EXPECT_TRUE(connectAsController(again, path, third));
    ::kill(pid_t(third.processId()), SIGTERM);
    EXPECT_TRUE(third.waitForFinished(10000));
}

TEST(ServiceSignals, TerminationTakesTheShutdownPath)
{
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        IsolatedEngine engine;
        ASSERT_TRUE(engine.start());
        ControlClient client;
        ASSERT_TRUE(client.connectTo(engine.socketPath()));
        ASSERT_TRUE(client.next("state"));
        ASSERT_TRUE(client.handshake());
        // An exit while the first device check still runs skips the normal teardown.
        ASSERT_TRUE(client.awaitDeviceInventory());
        // A changed value that the end of the test can look for in the stored scene.
        ASSERT_TRUE(client.request("set", {{"path", "live.music"}, {"value", 0.25}}).value("ok").toBool());

        ASSERT_EQ(::kill(pid_t(engine.pid()), number), 0);
        ASSERT_TRUE(engine.waitForExit(10000));
        // A signal left to its default action would end the process as CrashExit, so this shows
        // that the engine handled it and left by itself.
        EXPECT_EQ(engine.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(engine.process.exitCode(), 0);
        EXPECT_FALSE(QFileInfo::exists(engine.socketPath()));
        EXPECT_TRUE(QDir(engine.lockFolder()).entryList(QDir::Files).isEmpty());
        // The scene was saved on the way out, as "shutdown" does.
        QFile store(engine.root.root + "/ui/settings-user/Parv/Engine.ini");
        ASSERT_TRUE(store.open(QIODevice::ReadOnly));
        // The scene is JSON inside an INI value, where the quotes are escaped; the file therefore
        // holds backslashes before them.
        EXPECT_TRUE(store.readAll().contains("\\\"music\\\":0.25"));
    }
}

TEST(ServiceStore, ALockFileNobodyHoldsIsRemovedAtStart)
{
    QTemporaryDir scratch;
    const QString store = scratch.path() + "/Engine.ini";
    const QByteArray lock = bytes(store + ".lock");

    // Garbage nobody can read, as a crash or a copy can leave it.
    QFile garbage(store + ".lock");
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write("not a lock");
    garbage.close();
    ::chmod(lock.constData(), 0);
    EXPECT_TRUE(control::removeStaleStoreLock(store));
    EXPECT_FALSE(QFileInfo::exists(store + ".lock"));

    // A lock a live process holds stays.
    const int fd = ::open(lock.constData(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The check runs in a child process while the parent keeps the lock. _exit ends the child
    // without running destructors, so it doesn't delete the scratch folder that the parent still
    // uses.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(control::removeStaleStoreLock(store) ? 1 : 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child turns "removed" into 1 and "kept" into 0.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(QFileInfo::exists(store + ".lock"));
    ::close(fd);
}

TEST(ServiceStore, AnUnreadableLockFileDoesNotHoldBackTheFirstWrite)
{
    IsolatedRoot place;
    const QString home = place.tmp + "/home";
    const QString folder = home + "/config/Parv";
    ASSERT_TRUE(QDir().mkpath(folder));
    // The lock file is in place before the service starts, so the service meets it at its very
    // first use of the store.
    QFile garbage(folder + "/Engine.conf.lock");
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write("\x01\x02");
    garbage.close();
    ::chmod(bytes(folder + "/Engine.conf.lock").constData(), 0);

    const QString name = "Parv.Engine.v1.lock-test";
    QProcess service;
    service.setProcessEnvironment(serviceEnvironment(place, home));
    service.start(QStringLiteral(PARV_ENGINE_EXE), {"--socket", name});
    QElapsedTimer clock;
    // Started before connecting, so the 15 s limit covers start-up, handshake and first write
    // together, and still stays well below the 30 s that waiting for the lock file to age would
    // take.
    clock.start();
    ControlClient client;
    ASSERT_TRUE(connectAsController(client, place.tmp + "/" + name, service));
    ASSERT_TRUE(client.handshake());
    // The first store write comes at once (the lock file's age, about 30 s, would have held it back).
    const QJsonObject ack = client.request("set", {{"path", "micMuted"}, {"value", true}});
    EXPECT_TRUE(ack.value("ok").toBool());
    EXPECT_LT(clock.elapsed(), 15000);
    EXPECT_TRUE(client.request("shutdown").value("ok").toBool());
    EXPECT_TRUE(service.waitForFinished(10000));
}

#pragma once

// Starting the real ParvEngine and talking to its control socket the way the user interface does.

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace parv::enginetest {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARV_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(PARV_ADDRESS_SANITIZER) || defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// How long an engine may take to start serving: an instrumented one starts several times slower, and CI starts
// it beside the other instrumented tests on two cores.
constexpr int kEngineStartMs = kUnderAddressSanitizer ? 30000 : 10000;

// Runs the event loop for a while: an in-process engine and its client share this thread.
inline void pump(int ms = 30)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs the event loop until the condition holds or the time is up; the condition's last answer.
template <class Condition>
bool pumpUntil(Condition condition, int ms = 3000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return condition();
}

struct EngineRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs ParvEngine to completion with the given arguments and extra environment.
EngineRun runEngine(const QStringList &arguments, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                    int timeoutMs = 30000);

// The test's own canonical temporary folder, with an isolated-service root "root/ui" in it.
struct IsolatedRoot
{
    IsolatedRoot();
    QTemporaryDir folder;
    QString tmp;  // canonical folder; TMPDIR of the engine, so its socket lives here
    QString root; // tmp/root, holding only "ui"
    QString socketName() const;
    QString socketPath() const;
    QProcessEnvironment environment() const;
};

// A normal (not isolated) service of this user with its own storage under home, its socket in place.tmp.
QProcessEnvironment serviceEnvironment(const IsolatedRoot &place, const QString &home);

class ControlClient;
// Connects until the engine admits this client as its controller (its first packet is "state").
// firstState, when given, receives that packet's "state".
bool connectAsController(ControlClient &client, const QString &path, QProcess &engine, QJsonObject *firstState = nullptr);

// A ParvEngine running as an isolated service.
class IsolatedEngine
{
public:
    IsolatedEngine();
    ~IsolatedEngine();
    bool start();
    bool waitForExit(int timeoutMs);
    QString socketPath() const { return root.socketPath(); }
    QString lockFolder() const { return root.root + QStringLiteral("/engine/location-9/locks"); }
    qint64 pid() const { return process.processId(); }

    IsolatedRoot root;
    QProcess process;
};

// A blocking client of the control socket with time-outs.
class ControlClient
{
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;

    bool connectTo(const QString &path);
    bool send(const QByteArray &bytes);
    // The next line, or nothing on time-out or end of stream.
    std::optional<QByteArray> readLine(int timeoutMs = 5000);
    // The next packet of the given type, skipping the others.
    std::optional<QJsonObject> next(const QString &type, int timeoutMs = 5000);
    // True when the engine closes the connection within the time-out; received bytes are counted.
    // True when the engine closed the connection; what arrived before (buffered lines included) in received.
    bool waitForClose(int timeoutMs = 5000, qint64 *received = nullptr, QByteArray *data = nullptr);
    void close();
    // Hangs up and waits until the engine has closed its end: by then it has seen the controller go, so the next
    // connection is judged without it. False when the engine kept the connection open.
    bool leave(int timeoutMs = 5000);
    // Closed and as new: for a new engine process, whose inventory and identity are still to be learnt.
    void reset();
    int fd() const { return fd_; }

    // Learns instance and generation from a first refused request (as the user interface does).
    bool handshake();
    QJsonObject request(const QString &op, const QJsonObject &args = {});
    QJsonObject requestLine(const QJsonObject &line); // sends any object, returns its ack
    // Reads state packets until one shows the engine's first complete device inventory, unless one read before
    // did: requests that need it are refused until then, its packet comes whenever the background check ends
    // (on a busy machine well after the handshake), and an exit while the check runs skips the normal teardown.
    // Call it with no request outstanding: other packets read meanwhile are dropped.
    bool awaitDeviceInventory(int timeoutMs = kEngineStartMs);
    // The state of the packet that first showed the complete inventory (before it, the newest one read).
    const QJsonObject &inventoryState() const { return inventoryState_; }
    QByteArray requestBytes(const QString &op, const QJsonObject &args, double id) const;

    QString instance;
    QString generation;
    double nextId = 1;

private:
    void noteState(const QByteArray &line);

    int fd_ = -1;
    QByteArray buffer_;
    QJsonObject inventoryState_;
    bool inventorySeen_ = false;
};

} // namespace parv::enginetest

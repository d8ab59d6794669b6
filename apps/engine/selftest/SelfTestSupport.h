#pragma once

// What every engine self test shares: the check that ends a test at its first failure, the waits that process
// events, and the guards that undo a test's changes on every way out. Main thread only.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include <cstdio>
#include <map>
#include <utility>

namespace parv::engine::selftest {

// Counts the checks evaluated and, for the tests of the self tests, fails the chosen one as if it did not hold.
struct Checks
{
    static inline int evaluated = 0;
    static inline int failAt = 0; // 0: no forced failure; n: the nth check evaluated from the last reset fails

    static void reset(int failingCheck = 0)
    {
        evaluated = 0;
        failAt = failingCheck;
    }
    // The check's own result, unless it is the one chosen to fail.
    static bool holds(bool condition) { return ++evaluated != failAt && condition; }
};

// The self tests may touch only the isolated regression environment's settings and folders.
inline bool isolated()
{
    return QSettings::defaultFormat() == QSettings::IniFormat && QStandardPaths::isTestModeEnabled();
}

// A contract whose checks are not built yet: named, and false, so that no mode passes without having checked it.
inline bool notBuilt(const char *name)
{
    std::fprintf(stderr, "%s: its contract checks are not built yet\n", name);
    return false;
}

// A refusal by the op's own handler: "ok" false with another error than the dispatcher's answer to an unknown op,
// so that a refusal demanded of a missing op cannot pass.
inline bool refusedByHandler(const QJsonObject &reply, const QString &op)
{
    return !reply.value(QStringLiteral("ok")).toBool(false)
           && reply.value(QStringLiteral("error")).toString() != QStringLiteral("不支持的操作：") + op;
}

// Runs the event loop for ms milliseconds: a local loop that a single-shot timer quits.
inline void waitEvents(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Processes events for up to 5 ms a pass and sleeps 1 ms until done() holds or budgetMs have passed; the last
// answer of done(). Giving up is not a failure by itself: the check that follows decides.
template <class Done>
bool waitUntil(Done done, int budgetMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() >= budgetMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Reads telemetry every pass until it holds key, sleeping 1 ms between reads, for at most 5000 ms; the last read.
template <class Read>
QJsonObject pollTelemetry(Read read, const QString &key)
{
    QElapsedTimer clock;
    clock.start();
    QJsonObject telemetry = read();
    while (!telemetry.contains(key) && clock.elapsed() < 5000) {
        QThread::msleep(1);
        telemetry = read();
    }
    return telemetry;
}

// Runs an action when the scope ends, by any path, unless dismissed.
template <class Action>
class ScopeExit
{
public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit()
    {
        if (armed_)
            action_();
    }
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;
    void dismiss() { armed_ = false; }

private:
    Action action_;
    bool armed_ = true;
};

// Saves every key of a settings store and, once armed, puts exactly that content back when the scope ends.
class StoreGuard
{
public:
    explicit StoreGuard(QSettings &store) : store_(store)
    {
        for (const QString &key : store.allKeys())
            saved_.emplace(key, store.value(key));
    }
    ~StoreGuard()
    {
        if (!armed_)
            return;
        store_.clear();
        for (const auto &[key, value] : saved_)
            store_.setValue(key, value);
        store_.sync();
    }
    StoreGuard(const StoreGuard &) = delete;
    StoreGuard &operator=(const StoreGuard &) = delete;
    void arm() { armed_ = true; }

private:
    QSettings &store_;
    std::map<QString, QVariant> saved_;
    bool armed_ = false;
};

} // namespace parv::engine::selftest

// Ends the calling self test with false when condition does not hold, writing format first: its first %d is this
// line, the further conversions take the arguments after format (read only when the check fails).
#define PARV_SELFTEST_CHECK(condition, format, ...)                                                             \
    do {                                                                                                         \
        if (!::parv::engine::selftest::Checks::holds(bool(condition))) {                                        \
            std::fprintf(stderr, format, __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                  \
            return false;                                                                                        \
        }                                                                                                        \
    } while (0)

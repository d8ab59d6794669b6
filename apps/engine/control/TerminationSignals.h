#pragma once

// SIGTERM and SIGINT (how launchd, systemd and a terminal stop a service) handed to the main thread, where
// they take the engine's own shutdown path. Main thread; the handler only writes one byte to a pipe.

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace parv::engine::control {

class TerminationSignals : public QObject
{
public:
    // onSignal runs on the main thread, once per delivered signal.
    explicit TerminationSignals(std::function<void()> onSignal);
    ~TerminationSignals() override; // restores the default dispositions

    bool installed() const { return notifier_ != nullptr; }

private:
    void drain();

    std::function<void()> onSignal_;
    QSocketNotifier *notifier_ = nullptr;
};

} // namespace parv::engine::control

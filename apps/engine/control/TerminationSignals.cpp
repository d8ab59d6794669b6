/*
 * Carries a signal from handler context to the event loop through a static non-blocking pipe. The
 * handler writes, the notifier wakes on the read end, and drain() calls the stored function. The
 * pipe outlives the object and is reused by a later instance.
 */
#include "control/TerminationSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace parv::engine::control {

namespace {

int pipeEnds[2] = {-1, -1};
constexpr int Signals[] = {SIGTERM, SIGINT};

void onSignal(int)
{
    // write() may change errno, which the interrupted code may still be about to read.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1); // a full pipe already wakes the loop
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(std::function<void()> handler) : onSignal_(std::move(handler))
{
    if (pipeEnds[0] < 0 && ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
    struct sigaction action{};
    action.sa_handler = &control::onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : Signals)
        ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    for (int number : Signals)
        ::signal(number, SIG_DFL);
}

void TerminationSignals::drain()
{
    char bytes[64];
    bool any = false;
    // Reads until the pipe is empty, so three signals before the loop runs give one call.
    while (::read(pipeEnds[0], bytes, sizeof bytes) > 0)
        any = true;
    if (any && onSignal_)
        onSignal_();
}

} // namespace parv::engine::control

// A captured source under ThreadSanitizer: start, stop, make-before-break tap replacement and render at once
// (sources/tests/CaptureSoakRun.h). Fails on a restart that never captures, a tap or aggregate left behind,
// nothing rendered, or any race the sanitizer reports. Usage: capture_soak [seconds]

#include "audio/CaptureDeviceHal.h"
#include "sources/tests/CaptureSoakRun.h"

#include <cstdio>
#include <cstdlib>

namespace {

int fail(const char *what)
{
    std::fprintf(stderr, "capture soak: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    QString error;
    if (!parv::platform::sim::loadMachineJson(parv::testing::kCapturePlayerMachine, error))
        return fail(qPrintable(error));
    parv::engine::installLoopbackCapture();
    const parv::testing::CaptureSoakResult run = parv::testing::runCaptureSoak(seconds, parv::testing::kCapturePlayerPid, parv::testing::kCapturePlayerPid + 1);
    parv::platform::LoopbackCapture::setSession(nullptr);
    if (!run.everyStartCaptured)
        return fail("a start never captured");
    if (run.renders == 0 || run.restarts == 0)
        return fail("nothing rendered or restarted");
    if (parv::testing::taps() != 0 || parv::testing::aggregates() != 0)
        return fail("a tap or an aggregate stayed");
    if (parv::platform::LoopbackCapture::restartRequired())
        return fail("a stop went unconfirmed");
    std::printf("capture soak: %llu renders, %d restarts in %.1f s\n", static_cast<unsigned long long>(run.renders),
        run.restarts, seconds);
    return 0;
}

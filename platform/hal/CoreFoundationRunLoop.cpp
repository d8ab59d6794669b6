// The run loop and absolute time of our CoreFoundation subset: they follow the simulator's clock.

#include "hal/CoreFoundation.h"

#include "time/PlatformClock.h"

namespace {

const char runLoopModeName[] = "kCFRunLoopDefaultMode";

} // namespace

extern "C" {

const CFRunLoopMode kCFRunLoopDefaultMode = reinterpret_cast<CFRunLoopMode>(runLoopModeName);

std::int32_t CFRunLoopRunInMode(CFRunLoopMode, CFTimeInterval seconds, unsigned char)
{
    // No sources are attached to the simulated run loop: waiting is all it does (kCFRunLoopRunTimedOut).
    parv::platform::sleepForNanoseconds(std::int64_t(seconds * 1e9));
    return 3;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent()
{
    return double(parv::platform::steadyNanoseconds()) / 1e9;
}

} // extern "C"

/*
 * Pins down when the audio host may, must or must not recover, and the exact text it reports.
 * Table rows feed latches and device fault lists to four predicates at once, so a change to one
 * rule shows its effect on the others. The remaining tests fix the backlog limit, the arrival
 * arithmetic and the log lines. The rules are called with plain values, so no device or clock is
 * needed.
 */
#include "audio/HostRecoveryRules.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace pa = parv::engine::private_audio;
using Failure = parv::engine::BlockFailure;

TEST(HostRecoveryRules, PredicatesOverLatchesAndDeviceFaults)
{
    // In the rows below, a fault with both flags set can be recovered from, while the first flag
    // alone bars device recovery.
    const pa::DeviceFault healthy{false, false};
    const pa::DeviceFault changed{true, true};
    const pa::DeviceFault broken{true, false};
    struct Case {
        const char *name;
        pa::FailureLatches latches;
        std::vector<pa::DeviceFault> inputs, outputs;
        bool control, native, allowed, required;
    };
    // Control recovery needs the unacknowledged code together with both flags. A broken output
    // calls for native recovery, but a broken input only withdraws permission for device recovery.
    // One broken device or hard flag outweighs a changed device beside it.
    const Case cases[] = {
        {"nothing at all", {}, {}, {}, false, false, true, false},
        {"healthy devices", {}, {healthy}, {healthy, healthy}, false, false, true, false},
        {"timeout unacknowledged", {Failure::Unacknowledged, true, true}, {}, {}, true, true, false, false},
        {"timeout after another failure", {Failure::Render, true, true}, {}, {}, false, true, false, false},
        {"unacknowledged, no timeout flag", {Failure::Unacknowledged, true, false}, {}, {}, false, true, false, false},
        {"hard flag with no code", {Failure::None, true, false}, {}, {healthy}, false, false, false, false},
        {"a broken output", {}, {}, {healthy, broken}, false, true, false, false},
        {"a broken input", {}, {broken}, {healthy}, false, false, false, false},
        {"a changed output", {}, {}, {changed}, false, false, true, true},
        {"a changed input", {}, {changed, healthy}, {}, false, false, true, true},
        {"a change beside a broken device", {}, {changed}, {broken}, false, true, false, false},
        {"a change under a hard failure", {Failure::OutputDevice, true, false}, {changed}, {}, false, true, false,
            false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pa::controlRecoveryRequired(c.latches), c.control) << c.name;
        EXPECT_EQ(pa::nativeRecoveryRequired(c.latches, c.outputs), c.native) << c.name;
        EXPECT_EQ(pa::deviceRecoveryAllowed(c.latches, c.inputs, c.outputs), c.allowed) << c.name;
        EXPECT_EQ(pa::deviceRecoveryRequired(c.latches, c.inputs, c.outputs), c.required) << c.name;
    }
}

TEST(HostRecoveryRules, BacklogThresholdAndArrivalFigures)
{
    struct Case {
        std::uint64_t queued, target;
        bool backlogged;
    };
    // The rows fit a limit of 4800 frames or four times the target, whichever is larger, and only
    // going past it counts: target 1000 gives 4800, target 2000 gives 8000. In the UINT64_MAX row
    // a wrapped product would be 2^64-4, just under the queue, and would wrongly report a backlog.
    for (const Case c : {Case{4800, 1000, false}, Case{4801, 1000, true}, Case{8000, 2000, false},
             Case{8001, 2000, true}, Case{UINT64_MAX, UINT64_MAX / 2, false}, Case{4801, 0, true}})
        EXPECT_EQ(pa::outputBacklogged(c.queued, c.target), c.backlogged) << c.queued << "/" << c.target;

    // 48512 - 512 = 48000 frames over one second of nanoseconds. Spans that are empty or negative
    // must give 0, since unsigned subtraction would wrap.
    EXPECT_DOUBLE_EQ(pa::arrivalHzApprox(1'000'000'000, 2'000'000'000, 512, 48512), 48000.0);
    EXPECT_EQ(pa::arrivalHzApprox(5, 5, 0, 100), 0) << "no span";
    EXPECT_EQ(pa::arrivalHzApprox(10, 5, 0, 100), 0) << "times run backwards";
    EXPECT_EQ(pa::arrivalHzApprox(5, 10, 100, 50), 0) << "frames run backwards";

    // 3,500,000 - 1,000,000 ns is 2500 us.
    EXPECT_EQ(pa::lastArrivalAgeUs(1'000'000, 3'500'000), 2500u);
    EXPECT_EQ(pa::lastArrivalAgeUs(0, 3'500'000), 0u) << "never arrived";
    EXPECT_EQ(pa::lastArrivalAgeUs(4'000'000, 3'500'000), 0u) << "in the future";
}

TEST(HostRecoveryRules, ReportLinesAreExact)
{
    // Flags print as 0 or 1, and the newline belongs to the line.
    EXPECT_EQ(pa::nativeFaultLine(1700000000123, -4, true, false, 812),
        "NATIVE_FAULT observedAtMs=1700000000123 failure=-4 hard=1 controlTimeout=0 processWorstUs=812\n");
    EXPECT_EQ(pa::nativeFaultOutputLine({3, "device-change", 960, 480, 12, 2, 1024}),
        "NATIVE_FAULT_OUTPUT index=3 reason=device-change queued=960 target=480 underrunFrames=12 "
        "underrunCallbacks=2 primingFrames=1024\n");
    pa::OutputBacklogReading b;
    b.observedAtMs = 99;
    b.index = 1;
    b.queued = 9000;
    b.target = 2000;
    b.callbacks = 77;
    b.nativeFrames = 39424;
    b.nominalHz = 44100;
    // Half a hertz shows that the rate prints with three decimals.
    b.arrivalHz = 44099.5;
    b.lastArrivalAgeUs = 1500;
    b.reason = "none";
    EXPECT_EQ(pa::outputBacklogLine(b),
        "NATIVE_OUTPUT_BACKLOG observedAtMs=99 index=1 queued=9000 target=2000 callbacks=77 nativeFrames=39424 "
        "nominalHz=44100 arrivalHzApprox=44099.500 lastArrivalAgeUs=1500 reason=none\n");
}

} // namespace

// Runs on the producer thread. The constructor and destructor run outside the render loop; begin and
// finish run on every tick and only make lock-free platform calls.

#include "audio/realtime/MacAudioWorkInterval.h"

#include "time/MachTime.h"

namespace parv::engine::private_audio {

namespace {

// Gives the calling thread a time-constraint policy, joins it to an audio work interval, and
// brackets each tick with an interval start and finish. The constructor works step by step and
// returns at the first refusal, leaving flags that tell how far it got. The other methods act on
// those flags, so an object whose setup stopped early can still be used: begin just answers false.
// A failed start or finish goes through fallback, which ends the membership, so no later begin
// succeeds. Results and counts go to the shared telemetry.
constexpr char intervalName[] = "Parv independent audio producer";

// Statistics and results for the status report: relaxed, nothing is ordered against them.
void put(std::atomic<std::int32_t> &word, std::int32_t value)
{
    word.exchange(value, std::memory_order_relaxed);
}

void count(std::atomic<std::uint64_t> &counter)
{
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Requires computation <= constraint <= period, with computation at least half the constraint. The
// default 2500/1500/2500 passes because 2 * 1500 = 3000 >= 2500; a computation of 1200 would fail
// with 2400. Widening to 64 bits keeps the doubling from wrapping.
bool validPeriod(const MacAudioPeriod &p)
{
    return p.periodUs >= 1000 && p.periodUs <= 20000 && p.computationUs > 0
        && std::uint64_t(p.computationUs) * 2 >= p.constraintUs && p.constraintUs >= p.computationUs
        && p.constraintUs <= p.periodUs;
}

// Microseconds to absolute time units, rounded up; 0 when out of the policy's 32-bit range.
std::uint64_t toUnits(std::uint32_t us, const mach_timebase_info_data_t &base)
{
    // One unit lasts numer / denom nanoseconds. With a timebase of 125/3, 2500 us becomes 2500 *
    // 1000 * 3 / 125 = 60000 units. The divisor must not be zero, which the constructor checks
    // first.
    std::uint64_t const units = (std::uint64_t(us) * 1000u * base.denom + base.numer - 1) / base.numer;
    return units >= 1 && units < (std::uint64_t(1) << 32) ? units : 0;
}

} // namespace

void resetTelemetry(MacAudioWorkTelemetry &t)
{
    // System calls report success as 0, so -1 marks a step that has not produced a result.
    for (auto *result : {&t.policySetResult, &t.policyGetResult, &t.joinResult, &t.lastStartResult,
             &t.lastFinishResult, &t.policyRestoreResult})
        result->store(-1, std::memory_order_relaxed);
    t.kernelPolicyVerified.store(false, std::memory_order_relaxed);
    t.joined.store(false, std::memory_order_relaxed);
    for (auto *counter : {&t.bootstrapAttempts, &t.intervalStarts, &t.intervalFinishes, &t.intervalErrors,
             &t.leaveCount, &t.releaseCount})
        counter->store(0, std::memory_order_relaxed);
}

MacAudioWorkInterval::MacAudioWorkInterval(MacAudioWorkTelemetry &telemetry, MacAudioPeriod period)
    : telemetry(telemetry)
{
    if (!validPeriod(period)) {
        put(telemetry.policySetResult, workIntervalBadArgument);
        return;
    }
    count(telemetry.bootstrapAttempts);

    mach_timebase_info_data_t base{};
    if (mach_timebase_info(&base) != KERN_SUCCESS || base.numer == 0 || base.denom == 0) {
        put(telemetry.policySetResult, workIntervalNoTimebase);
        return;
    }
    std::uint64_t const periodTicks = toUnits(period.periodUs, base);
    std::uint64_t const computationTicks = toUnits(period.computationUs, base);
    std::uint64_t const constraintTicks = toUnits(period.constraintUs, base);
    if (periodTicks == 0 || computationTicks == 0 || constraintTicks == 0) {
        put(telemetry.policySetResult, workIntervalBadArgument);
        return;
    }
    periodUnits = periodTicks;

    // This call hands out a send right to the thread port, which the destructor has to give back.
    thread = mach_thread_self();
    mach_msg_type_number_t words = THREAD_EXTENDED_POLICY_COUNT;
    boolean_t defaults = 0;
    if (thread_policy_get(thread, THREAD_EXTENDED_POLICY, reinterpret_cast<thread_policy_t>(&previousExtended),
            &words, &defaults)
        != KERN_SUCCESS) {
        put(telemetry.policySetResult, workIntervalNoTimebase);
        return;
    }
    words = THREAD_TIME_CONSTRAINT_POLICY_COUNT;
    defaults = 0;
    kern_return_t const constraintRead = thread_policy_get(thread, THREAD_TIME_CONSTRAINT_POLICY,
        reinterpret_cast<thread_policy_t>(&previousConstraint), &words, &defaults);
    // defaults comes back true when the kernel returned default values rather than a policy in
    // force. Only a thread that really ran under a time constraint gets that policy back in
    // fallback; any other gets its extended policy.
    previousWasConstraint = constraintRead == KERN_SUCCESS && !defaults && previousExtended.timeshare == 0;
    previousSaved = true;

    // Created before the policy is changed, so a failure here leaves the thread's scheduling as it
    // was.
    interval = AudioWorkIntervalCreate(intervalName, OS_CLOCK_MACH_ABSOLUTE_TIME, nullptr);
    if (!interval) {
        put(telemetry.joinResult, workIntervalUnavailable);
        return;
    }

    // The narrowing casts lose nothing because toUnits has already refused values of 2^32 and
    // above. The last field makes the thread preemptible.
    thread_time_constraint_policy_data_t asked{std::uint32_t(periodTicks), std::uint32_t(computationTicks),
        std::uint32_t(constraintTicks), 1};
    kern_return_t const set = thread_policy_set(thread, THREAD_TIME_CONSTRAINT_POLICY,
        reinterpret_cast<thread_policy_t>(&asked), THREAD_TIME_CONSTRAINT_POLICY_COUNT);
    put(telemetry.policySetResult, set);
    if (set != KERN_SUCCESS)
        return;
    // From here on fallback has a policy to restore, so the later failure paths must call it.
    constraintSet = true;

    // The kernel may adjust what it grants: only a policy read back unchanged counts as verified.
    thread_time_constraint_policy_data_t granted{};
    words = THREAD_TIME_CONSTRAINT_POLICY_COUNT;
    defaults = 0;
    kern_return_t const got = thread_policy_get(thread, THREAD_TIME_CONSTRAINT_POLICY,
        reinterpret_cast<thread_policy_t>(&granted), &words, &defaults);
    put(telemetry.policyGetResult, got);
    bool const verified = got == KERN_SUCCESS && !defaults && granted.period == asked.period
        && granted.computation == asked.computation && granted.constraint == asked.constraint;
    telemetry.kernelPolicyVerified.exchange(verified, std::memory_order_relaxed);
    if (!verified) {
        // An unverified policy is not worth an interval: the thread goes on as an ordinary one.
        fallback();
        return;
    }

    // The token filled in here is needed again to leave, so it lives in the object as long as the
    // membership does.
    int const joinedResult = os_workgroup_join(interval, &joinToken);
    put(telemetry.joinResult, joinedResult);
    if (joinedResult != 0) {
        fallback();
        return;
    }
    joined = true;
    telemetry.joined.exchange(true, std::memory_order_relaxed);
}

MacAudioWorkInterval::~MacAudioWorkInterval()
{
    // An open period has to end before the thread leaves the workgroup, and the thread has to
    // leave before the interval is released. If finish fails it has already run fallback, and the
    // second call then finds its flags cleared and does nothing.
    finish();
    fallback();
    if (interval) {
        os_release(interval);
        count(telemetry.releaseCount);
    }
    if (thread != 0)
        mach_port_deallocate(mach_task_self(), thread);
}

bool MacAudioWorkInterval::begin()
{
    // A second begin without a finish answers false and leaves the open period running.
    if (!joined || insideInterval)
        return false;
    std::uint64_t const start = mach_absolute_time();
    // The deadline is one period after the actual start, not on a fixed grid, so a late tick does
    // not shorten its own interval.
    int const result = os_workgroup_interval_start(interval, start, start + periodUnits, nullptr);
    put(telemetry.lastStartResult, result);
    if (result != 0) {
        count(telemetry.intervalErrors);
        fallback();
        return false;
    }
    insideInterval = true;
    count(telemetry.intervalStarts);
    return true;
}

void MacAudioWorkInterval::finish()
{
    if (!insideInterval)
        return;
    int const result = os_workgroup_interval_finish(interval, nullptr);
    put(telemetry.lastFinishResult, result);
    // Cleared before the result is examined, so a finish that failed is not tried again by the
    // destructor.
    insideInterval = false;
    if (result != 0) {
        count(telemetry.intervalErrors);
        fallback();
        return;
    }
    count(telemetry.intervalFinishes);
}

void MacAudioWorkInterval::fallback()
{
    if (joined) {
        os_workgroup_leave(interval, &joinToken);
        joined = false;
        telemetry.joined.exchange(false, std::memory_order_relaxed);
        count(telemetry.leaveCount);
    }
    // The saved policy is put back only if the constructor replaced it. The flag drops whatever
    // the result, so repeated calls make one restore attempt.
    if (constraintSet && previousSaved) {
        kern_return_t restored;
        if (previousWasConstraint) {
            restored = thread_policy_set(thread, THREAD_TIME_CONSTRAINT_POLICY,
                reinterpret_cast<thread_policy_t>(&previousConstraint), THREAD_TIME_CONSTRAINT_POLICY_COUNT);
        } else {
            restored = thread_policy_set(thread, THREAD_EXTENDED_POLICY,
                reinterpret_cast<thread_policy_t>(&previousExtended), THREAD_EXTENDED_POLICY_COUNT);
        }
        put(telemetry.policyRestoreResult, restored);
        constraintSet = false;
        telemetry.kernelPolicyVerified.exchange(false, std::memory_order_relaxed);
    }
}

} // namespace parv::engine::private_audio

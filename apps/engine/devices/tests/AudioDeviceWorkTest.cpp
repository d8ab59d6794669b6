// The device-work service: what it refuses, what a cancelled or failed preparation gives back, where and in which
// order leases are destroyed, and how it closes. One service per process: every case below runs in its own
// process (ctest runs each test alone); nothing here creates a service at start-up.

#include "devices/AudioDeviceWork.h"

#include "audio/EndpointTransport.h"
#include "devices/AudioLifecycle.h"
#include "audio/RunSafety.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/tests/StoreFolder.h"

#include <parv/testing/RealtimeGuard.h>

#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace parv::engine;
using parv::audio::AudioLifecycle;
using parv::audio::RunSafety;

namespace {

// Compared in full with what the service reports, so a change of wording there has to be made here
// too.
const QString busyText = "音频设备正在处理其他操作，请等待完成后重试";
const QString invalidText = "音频设备请求无效或超过容量，请检查设备绑定数量";
const QString slotsText = "虚拟输出槽与混音组声明不一致，请检查输出绑定";
const QString cancelledBeforeStart = "音频准备已在设备启动前取消";

// Polls every millisecond and returns false once the time is up, so callers must check the result
// wherever the condition matters. The condition is tested before the clock, so one that already
// holds passes even with a timeout of 0.
template <class Done>
bool eventually(Done done, int milliseconds = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Where and in which order the hooks put into a lease were released.
class Releases {
public:
    // A shared_ptr runs its deleter even when the pointer it holds is null, so the name is noted
    // when the last copy goes, with no object needed. The deleter keeps a plain pointer to this
    // recorder, which must outlive every hook.
    std::shared_ptr<void> hook(const std::string &name)
    {
        return std::shared_ptr<void>(nullptr, [this, name](void *) { note(name); });
    }
    // The same for members that hold a shared_ptr of a particular type. The pointer is null, so
    // the code under test must not dereference it.
    template <class T>
    std::shared_ptr<T> typedHook(const std::string &name)
    {
        return std::shared_ptr<T>(nullptr, [this, name](T *) { note(name); });
    }
    // Returns a copy taken under the lock, since another thread may be adding a name meanwhile.
    std::vector<std::string> order() const
    {
        std::lock_guard lock(mutex);
        return names;
    }
    std::vector<std::thread::id> threads() const
    {
        std::lock_guard lock(mutex);
        return ids;
    }
    std::size_t count() const { return order().size(); }

private:
    // Runs on whichever thread drops the last reference, which is how the tests learn where a
    // lease died. Both lists grow under one lock, so entry i of each belongs to the same release.
    void note(const std::string &name)
    {
        std::lock_guard lock(mutex);
        names.push_back(name);
        ids.push_back(std::this_thread::get_id());
    }
    mutable std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::thread::id> ids;
};

class DeviceWork : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Gives null while the process's single claim is taken.
        work = AudioDeviceWork::create();
        ASSERT_TRUE(work) << "a second service in this process: run each test in a process of its own (as ctest does)";
    }

    // A request the service accepts: the live prepare operation and every shared handle.
    AudioDeviceRequest request()
    {
        AudioDeviceRequest r;
        // Reuses a prepare operation that is still pending, so a test can build several requests
        // without starting a new operation for each.
        r.operation = lifecycle.pending().live() ? lifecycle.pending() : lifecycle.beginPrepare();
        r.runSafety = safety;
        r.stopFlag = std::make_shared<std::atomic<bool>>(false);
        r.stopContext = std::make_shared<AudioStopContext>();
        return r;
    }
    // The flag is set before submission, so the preparation ends without opening a device. That
    // makes it the quick way to get a result and a lease.
    AudioDeviceRequest cancelledRequest()
    {
        AudioDeviceRequest r = request();
        r.stopFlag->store(true);
        return r;
    }
    // Hands ownership to the caller: the lease lives until the returned result is dropped. Null
    // after five seconds without one.
    std::unique_ptr<AudioDeviceWork::Result> awaitResult()
    {
        std::unique_ptr<AudioDeviceWork::Result> result;
        // Assigned inside the condition because taking a result removes it from the service.
        eventually([&] { return (result = work->takeResult()) != nullptr; });
        return result;
    }
    bool awaitIdle() { return eventually([&] { return work->deviceIdle(); }); }

    // Declared before the lifecycle, which is constructed from it. The service comes last and so
    // is the first of the three to be destroyed.
    std::shared_ptr<RunSafety> safety = std::make_shared<RunSafety>();
    AudioLifecycle lifecycle{safety};
    std::shared_ptr<AudioDeviceWork> work;
};

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct EdgeCase {
    const char *name;
    std::function<void(DeviceWork &)> run;
};

// GoogleTest finds this overload by argument lookup and prints the name in place of the object's
// raw bytes.
void PrintTo(const EdgeCase &edge, std::ostream *out)
{
    *out << edge.name;
}

// The using declarations make the fixture's protected members public, since the lambdas in the
// table are not members of it.
class DeviceWorkEdges : public DeviceWork, public ::testing::WithParamInterface<EdgeCase> {
public:
    using DeviceWork::awaitIdle;
    using DeviceWork::awaitResult;
    using DeviceWork::cancelledRequest;
    using DeviceWork::request;
    using DeviceWork::work;
    using DeviceWork::lifecycle;
};

// Valid only because the parameterised test passes itself, which is a DeviceWorkEdges. Any other
// DeviceWork would make the cast undefined.
DeviceWorkEdges &edges(DeviceWork &fixture)
{
    return static_cast<DeviceWorkEdges &>(fixture);
}

// Each entry runs as a test of its own with a new fixture, so no case can count on what another
// left behind.
const EdgeCase kEdgeCases[] = {
    {"OneServicePerProcessEvenAfterItClosed",
     [](DeviceWork &f) {
         auto &t = edges(f);
         // One thread prepares devices and the other retires leases.
         EXPECT_EQ(AudioDeviceWork::activeWorkers(), 2);
         EXPECT_FALSE(AudioDeviceWork::waitForIdle(0)) << "two threads are alive";
         EXPECT_EQ(t.work->counts().workers, 2);
         EXPECT_FALSE(AudioDeviceWork::create());
         t.work->close();
         EXPECT_TRUE(AudioDeviceWork::waitForIdle(2000));
         EXPECT_EQ(t.work->counts().workers, 0) << "a closed service still answers";
         // Closing ends the threads but does not give back the claim; that takes
         // releaseClaimWhenIdle(), as the next case shows.
         EXPECT_FALSE(AudioDeviceWork::create());
     }},
    // What test programs do between tests: the claim goes only once no thread of the old service is alive.
    {"TheClaimIsReleasedOnlyOnceEveryThreadEnded",
     [](DeviceWork &f) {
         auto &t = edges(f);
         EXPECT_FALSE(AudioDeviceWork::releaseClaimWhenIdle()) << "two threads are alive";
         EXPECT_FALSE(AudioDeviceWork::create());
         t.work->close();
         ASSERT_TRUE(AudioDeviceWork::waitForIdle(2000));
         EXPECT_TRUE(AudioDeviceWork::releaseClaimWhenIdle());
         // The fixture still holds the closed service here, so the claim depends on the threads
         // and not on the old object being gone.
         const auto next = AudioDeviceWork::create();
         ASSERT_TRUE(next);
         EXPECT_EQ(AudioDeviceWork::activeWorkers(), 2);
         EXPECT_FALSE(AudioDeviceWork::releaseClaimWhenIdle()) << "the new service's threads are alive";
     }},
    {"RefusesInvalidRequestsAndReservesNothing",
     [](DeviceWork &f) {
         auto &t = edges(f);
         // Each entry spoils an otherwise acceptable request, so the message can be traced to that
         // one change.
         struct Refusal {
             const char *name;
             std::function<void(AudioDeviceRequest &)> spoil;
             QString message;
         };
         // The numbers sit just past what is accepted: a budget of 5000, 64 inputs and 32 outputs
         // pass. There are five slots, bits 0 to 4, so the highest mask is 31 and 32 sets a sixth
         // bit.
         const Refusal refusals[] = {
             {"default request", [](AudioDeviceRequest &r) { r = AudioDeviceRequest(); }, invalidText},
             {"no run-safety word", [](AudioDeviceRequest &r) { r.runSafety.reset(); }, invalidText},
             {"no stop flag", [](AudioDeviceRequest &r) { r.stopFlag.reset(); }, invalidText},
             {"no stop context", [](AudioDeviceRequest &r) { r.stopContext.reset(); }, invalidText},
             {"budget 4999", [](AudioDeviceRequest &r) { r.budgetMs = 4999; }, invalidText},
             {"65 inputs", [](AudioDeviceRequest &r) { r.inputBindings.resize(65); }, invalidText},
             {"33 outputs", [](AudioDeviceRequest &r) { r.outputBindings.resize(33); }, invalidText},
             {"slot mask 32", [](AudioDeviceRequest &r) { r.virtualSlots = 32; }, invalidText},
             {"slot 2 bound without a mix",
              [](AudioDeviceRequest &r) {
                  // 0b101 binds slots 0 and 2, but only slot 0 names a mix (11). The accepted
                  // request further down adds 13 for slot 2.
                  r.virtualSlots = 0b101;
                  r.slotMixes = {11, 0, 0, 0, 0};
              },
              slotsText},
             {"a mix on an unbound slot", [](AudioDeviceRequest &r) { r.slotMixes = {0, 7, 0, 0, 0}; }, slotsText},
         };
         for (const Refusal &refusal : refusals) {
             SCOPED_TRACE(refusal.name);
             AudioDeviceRequest r = t.request();
             // With a routing write attached, a refusal that came after some capacity had been
             // reserved would show in the counts below.
             r.routingWrite = std::make_shared<RoutingSettingsWrite>(QSettings(), SettingsValues{});
             refusal.spoil(r);
             QString error;
             EXPECT_FALSE(t.work->submit(r, error));
             EXPECT_EQ(error, refusal.message);
         }
         // Read after all the refusals together, so even one that kept a reservation would leave a
         // total above zero.
         const AudioDeviceWork::Counts counts = t.work->counts();
         EXPECT_EQ(counts.reserved, 0u);
         EXPECT_EQ(counts.reservedInputs + counts.reservedOutputs + counts.reservedEndpoints, 0);
         EXPECT_EQ(counts.submitted, 0u);

         // At the limits, and with matching slot declarations, it is accepted.
         AudioDeviceRequest r = t.cancelledRequest();
         r.inputBindings.resize(64);
         r.outputBindings.resize(32);
         r.virtualSlots = 0b101;
         r.slotMixes = {11, 0, 13, 0, 0};
         QString error;
         ASSERT_TRUE(t.work->submit(std::move(r), error)) << error.toStdString();
         // The reservations stand even though the request is cancelled: nobody takes the result,
         // so its lease is still held.
         const AudioDeviceWork::Counts held = t.work->counts();
         EXPECT_EQ(held.reservedInputs, 64);
         EXPECT_EQ(held.reservedOutputs, 32);
         EXPECT_EQ(held.reservedEndpoints, 1);
         EXPECT_EQ(held.submitted, 1u);
     }},
    {"ARequestCancelledThroughACopyIsRetiredSilencedOnceReleased",
     [](DeviceWork &f) {
         auto &t = edges(f);
         AudioDeviceRequest submitted = t.request();
         const AudioDeviceRequest copy = submitted;
         copy.stopFlag->store(true); // the copy shares the flag
         QString error;
         // Passed as an lvalue, so the service works on a further copy and the flag set above
         // reaches it only through the shared handle.
         ASSERT_TRUE(t.work->submit(submitted, error)) << error.toStdString();
         auto result = t.awaitResult();
         ASSERT_TRUE(result);
         EXPECT_FALSE(result->prepared);
         EXPECT_FALSE(result->retryable);
         EXPECT_EQ(result->message, cancelledBeforeStart);
         ASSERT_TRUE(result->lease);
         EXPECT_TRUE(result->lease->silenced.load());
         EXPECT_TRUE(copy.stopContext->requested()) << "the session's stop context is asked to stop";
         EXPECT_FALSE(result->lease->audio) << "no device was opened";
         EXPECT_EQ(result->request.operation, copy.operation);

         const AudioDeviceWork::Counts before = t.work->counts();
         EXPECT_EQ(before.completed, 1u);
         // Completion frees nothing by itself; capacity comes back when the lease is destroyed.
         EXPECT_EQ(before.reserved, 1u) << "slot 0 stays reserved while the lease is held";
         EXPECT_FALSE(t.work->retirementPending());
         // Drops the last holder of the lease. It is destroyed on another thread, so the counts
         // are read only after waiting for idle.
         result.reset();
         EXPECT_TRUE(t.awaitIdle());
         const AudioDeviceWork::Counts after = t.work->counts();
         EXPECT_EQ(after.destroyed, 1u);
         EXPECT_EQ(after.reservedEndpoints, 0);
     }},
    {"RefusesASecondRequestWhileAResultWaits",
     [](DeviceWork &f) {
         auto &t = edges(f);
         QString error;
         ASSERT_TRUE(t.work->submit(t.cancelledRequest(), error));
         // Watches the counts and does not take the result, because the untaken result is what
         // keeps the service busy.
         ASSERT_TRUE(eventually([&] { return t.work->counts().result; }));
         EXPECT_FALSE(t.work->deviceIdle());
         EXPECT_FALSE(t.work->submit(t.cancelledRequest(), error));
         EXPECT_EQ(error, busyText);
         EXPECT_EQ(t.work->counts().submitted, 1u);
         // Takes the result and drops it at once, which sends its lease to be retired.
         t.awaitResult().reset();
         ASSERT_TRUE(t.awaitIdle());
         EXPECT_TRUE(t.work->submit(t.cancelledRequest(), error)) << "free again once the first was retired";
     }},
    {"AFailedPreparationKeepsItsMessageAndFinishesTheWriteOnlyWhenItsLastHolderLetsGo",
     [](DeviceWork &f) {
         auto &t = edges(f);
         parv::testing::StoreFolder folder;
         AudioDeviceRequest r = t.request(); // its document is empty: loading it fails
         // A real INI file in a temporary folder lets the end of the case check what reached the
         // store.
         r.routingWrite = std::make_shared<RoutingSettingsWrite>(QSettings(folder.file(), QSettings::IniFormat),
                                                                  SettingsValues{{"devices/audioMode", "shared"}});
         // Copied before the request is moved into the service; the moved-from request no longer
         // holds them.
         const auto write = r.routingWrite;
         const auto stopContext = r.stopContext;
         QString error;
         ASSERT_TRUE(t.work->submit(std::move(r), error)) << error.toStdString();
         auto result = t.awaitResult();
         ASSERT_TRUE(result);
         EXPECT_FALSE(result->prepared);
         EXPECT_FALSE(result->message.isEmpty());
         EXPECT_NE(result->message, cancelledBeforeStart);
         EXPECT_TRUE(result->lease->silenced.load());
         EXPECT_TRUE(stopContext->requested());
         EXPECT_TRUE(result->lease->audio && result->lease->transport && result->lease->plans)
             << "the host is built whatever the graph gave";
         EXPECT_FALSE(write->staged.load()) << "nothing is staged after a failed step";

         // Someone else still holds the routing retirement: the session goes, the write waits.
         std::shared_ptr<AudioSessionLease> routing = result->request.routingRetirement;
         // The request, the session lease and now this test share the routing lease, and the
         // routing lease holds the write. Hence two reservations: one for the session and one for
         // the routing.
         ASSERT_TRUE(routing);
         EXPECT_EQ(result->lease->routingRetirement, routing);
         EXPECT_EQ(routing->routingWrite, write);
         EXPECT_EQ(t.work->counts().reserved, 2u);
         result.reset();
         ASSERT_TRUE(eventually([&] { return t.work->counts().destroyed == 1; }));
         // Leaves time for a premature finish to show. A slow machine could hide such an error but
         // cannot make a correct service fail.
         std::this_thread::sleep_for(std::chrono::milliseconds(60));
         EXPECT_FALSE(write->finished.load());
         EXPECT_EQ(t.work->counts().reserved, 1u);

         // The last holder lets go, so the routing lease is destroyed and the write is finished
         // with it.
         routing.reset();
         ASSERT_TRUE(eventually([&] { return write->finished.load(std::memory_order_acquire); }));
         // Finishing a write that was never staged counts as success.
         EXPECT_TRUE(write->succeeded.load());
         EXPECT_FALSE(folder.storedHas("devices/audioMode")) << "a write never staged leaves the store alone";
         EXPECT_TRUE(t.awaitIdle());
         EXPECT_EQ(t.work->counts().destroyed, 2u);
     }},
    {"BoundsAuxiliaryReservations",
     [](DeviceWork &f) {
         auto &t = edges(f);
         QString error;
         // A source retirement takes 1 to 64 inputs.
         for (int count : {0, 65, -1}) {
             EXPECT_FALSE(t.work->reserveSourceRetirement(count, error)) << count;
             EXPECT_EQ(error, "音源回收数量无效");
         }
         EXPECT_FALSE(t.work->reserveAuxiliaryRetirement(65, error));
         EXPECT_EQ(error, "音源回收请求无效或正在关闭");

         // Twice 64 uses up all 128 inputs. The next request, for a single input, is refused for
         // lack of inputs and not of slots, as the routing reservation below still finds one.
         auto first = t.work->reserveSourceRetirement(64, error);
         auto second = t.work->reserveSourceRetirement(64, error);
         ASSERT_TRUE(first && second);
         EXPECT_FALSE(t.work->reserveSourceRetirement(1, error)) << "more than 128 reserved inputs";
         EXPECT_EQ(error, "音源正在回收，请等待完成后重试");
         EXPECT_EQ(t.work->counts().reserved, 2u) << "the refused slot was given back";
         // Takes the third slot but no inputs, so the input count stays at 128.
         auto third = t.work->reserveRoutingRetirement(error);
         ASSERT_TRUE(third) << error.toStdString();
         EXPECT_FALSE(t.work->reserveRoutingRetirement(error)) << "three auxiliary slots only";
         EXPECT_EQ(error, "音源正在回收，请等待完成后重试");
         EXPECT_EQ(t.work->counts().reservedInputs, 128);
         EXPECT_FALSE(t.work->submit(t.cancelledRequest(), error)) << "a reserved slot keeps the service busy";
         EXPECT_EQ(error, busyText);

         // Dropping the pointer is the whole release; the capacity returns once the retire thread
         // has destroyed the lease.
         first.reset();
         second.reset();
         third.reset();
         ASSERT_TRUE(t.awaitIdle());
         EXPECT_EQ(t.work->counts().reservedInputs, 0);
         EXPECT_EQ(t.work->counts().destroyed, 3u);
     }},
    {"ClosingRetiresAnUntakenResultAndWaitsForEveryReservation",
     [](DeviceWork &f) {
         auto &t = edges(f);
         const auto mainThread = std::this_thread::get_id();
         Releases releases;
         QString error;
         AudioDeviceRequest r = t.cancelledRequest();
         // Tells the test when the result nobody took has been destroyed, which cannot be seen
         // from outside otherwise.
         r.dependencies = releases.typedHook<AudioDeviceDependencies>("dependencies");
         ASSERT_TRUE(t.work->submit(std::move(r), error));
         // The close must meet a finished result. Closing earlier would test the cancelling of a
         // running preparation instead.
         ASSERT_TRUE(eventually([&] { return t.work->counts().result; }));
         auto held = t.work->reserveSourceRetirement(2, error);
         ASSERT_TRUE(held);

         // Has to return while the reservation is still out, since the thread calling it is the
         // one holding it.
         t.work->close();
         ASSERT_TRUE(eventually([&] { return releases.count() == 1; })) << "the untaken result was destroyed";
         EXPECT_NE(releases.threads()[0], mainThread);
         EXPECT_FALSE(t.work->takeResult());
         ASSERT_TRUE(eventually([] { return AudioDeviceWork::activeWorkers() == 1; })) << "the prepare thread ended";
         // A wait that is expected to fail, so it is kept to 50 ms.
         EXPECT_FALSE(AudioDeviceWork::waitForIdle(50)) << "the retire thread waits for the held reservation";
         EXPECT_FALSE(t.work->submit(t.cancelledRequest(), error));
         EXPECT_EQ(error, busyText);
         EXPECT_FALSE(t.work->reserveRoutingRetirement(error));
         EXPECT_EQ(error, "音源回收请求无效或正在关闭");

         held.reset();
         EXPECT_TRUE(AudioDeviceWork::waitForIdle(2000));
         // The untaken result's lease and the held reservation.
         EXPECT_EQ(t.work->counts().destroyed, 2u);
         EXPECT_TRUE(t.work->deviceIdle());
     }},
    {"DestroyingTheServiceClosesIt",
     [](DeviceWork &f) {
         auto &t = edges(f);
         QString error;
         ASSERT_TRUE(t.work->submit(t.request(), error)); // not cancelled: the close cancels it
         // The object is gone afterwards, so the end of its threads is awaited through a static
         // function.
         t.work.reset();
         EXPECT_TRUE(AudioDeviceWork::waitForIdle(5000));
     }},
    {"QueriesAndTakingAResultNeitherLockNorAllocate",
     [](DeviceWork &f) {
         auto &t = edges(f);
         QString error;
         ASSERT_TRUE(t.work->submit(t.cancelledRequest(), error));
         // Without a waiting result, takeResult() would return null and the hand-over would go
         // unmeasured.
         ASSERT_TRUE(eventually([&] { return t.work->counts().result; }));
         std::unique_ptr<AudioDeviceWork::Result> result;
         bool idle = true, pending = true;
         AudioDeviceWork::Counts counts;
         // The counters are copied out and checked after the guard's scope, because the test
         // macros may allocate themselves.
         std::size_t trapped[4] = {};
         {
             parv::testing::RealtimeGuard guard;
             // Both queries run only because deviceIdle() is false while a result waits; a true
             // would skip the second.
             idle = t.work->deviceIdle() || t.work->idle();
             pending = t.work->retirementPending();
             counts = t.work->counts();
             result = t.work->takeResult();
             trapped[0] = guard.allocations();
             trapped[1] = guard.frees();
             trapped[2] = guard.locks();
             trapped[3] = guard.waits();
         }
         EXPECT_EQ(trapped[0] + trapped[1] + trapped[2] + trapped[3], 0u)
             << "allocations " << trapped[0] << " frees " << trapped[1] << " locks " << trapped[2] << " waits "
             << trapped[3];
         EXPECT_FALSE(idle);
         EXPECT_FALSE(pending);
         EXPECT_TRUE(counts.result);
         EXPECT_TRUE(result);
     }},
};

} // namespace

TEST_P(DeviceWorkEdges, Holds)
{
    GetParam().run(*this);
}

// Names each test after its entry in place of an index, so a single case can be picked by name.
INSTANTIATE_TEST_SUITE_P(Service, DeviceWorkEdges, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase> &info) { return std::string(info.param.name); });

// The retire thread, and only it, destroys a lease, in the order that lets devices close before what they use.
TEST_F(DeviceWork, LeasesDieOnTheRetireThreadInTheirOrder)
{
    const auto mainThread = std::this_thread::get_id();
    Releases releases;
    parv::testing::StoreFolder folder;
    // Not cancelled, but its empty document makes the preparation fail. The result still carries a
    // session lease, and the routing write gives it a routing lease as well.
    AudioDeviceRequest r = request();
    r.routingWrite = std::make_shared<RoutingSettingsWrite>(QSettings(folder.file(), QSettings::IniFormat),
                                                             SettingsValues{{"devices/audioMode", "shared"}});
    const auto write = r.routingWrite;
    QString error;
    ASSERT_TRUE(work->submit(std::move(r), error));
    auto result = awaitResult();
    ASSERT_TRUE(result && result->lease);
    // Valid only until the result is dropped below.
    AudioSessionLease &lease = *result->lease;
    // Slots 0 and 63 are the two ends of the captures, so the expected order also shows that they
    // are released from the first upwards.
    lease.captures[0] = releases.hook("capture 0");
    lease.captures[63] = releases.hook("capture 63");
    lease.keepAlive[3] = releases.hook("kept handle");
    lease.sampleBlocks[15] = releases.typedHook<const std::vector<float>>("sample block");
    lease.nativeInstances["effect"].module = releases.typedHook<parv::session::NativeModuleInstance>("native instance");
    // The routing lease goes after the session lease that held it, on the same thread.
    result->request.routingRetirement->keepAlive[1] = releases.hook("routing lease");
    // Independent of the session and still held when the result goes, so its hook must stay silent
    // until it is dropped itself.
    auto sessionRetirement = work->reserveSourceRetirement(1, error);
    ASSERT_TRUE(sessionRetirement);
    sessionRetirement->captures[0] = releases.hook("retired source");

    // Lets go of the session lease and, through it and the request, of the routing lease.
    result.reset();
    // Five hooks in the session lease and one in the routing lease; a seventh would mean that the
    // separate reservation went too.
    ASSERT_TRUE(eventually([&] { return releases.count() == 6; }));
    EXPECT_EQ(releases.order(), (std::vector<std::string>{"capture 0", "capture 63", "kept handle", "sample block",
                                                           "native instance", "routing lease"}));
    EXPECT_TRUE(eventually([&] { return write->finished.load(std::memory_order_acquire); }));
    sessionRetirement.reset();
    ASSERT_TRUE(eventually([&] { return releases.count() == 7; }));
    // Copied once all seven releases are in, so the loop covers the three leases.
    const auto threads = releases.threads();
    for (const auto &id : threads) {
        EXPECT_NE(id, mainThread);
        EXPECT_EQ(id, threads[0]) << "one retire thread";
    }
    EXPECT_TRUE(awaitIdle());
}

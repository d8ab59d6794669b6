// A start's preparation on the simulated default machine, through the device-work service: the prepare thread
// opens the microphone, the speakers and "Parv", builds the host and stages the routing write; releasing the
// committed result closes everything on the retire thread and keeps the staged values. Own process (one service).

#include "devices/AudioDeviceWork.h"

#include "audio/EndpointTransport.h"
#include "devices/AudioLifecycle.h"
#include "devices/DeviceInventory.h"
#include "audio/RunSafety.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/tests/StoreFolder.h"
#include "session/SessionModel.h"
#include "sim/Simulator.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace parv::engine;
namespace sim = parv::platform::sim;

namespace {

std::uint64_t graphId(const char *id)
{
    return SessionModel::graphId(QString::fromLatin1(id));
}

// Calls done() until it returns true or the time is up. The condition is tested before the clock,
// so one that already holds succeeds even with a timeout of 0, and it may have side effects
// because it is not called again after success.
template <class Done>
bool eventually(Done done, int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The default workspace with the default machine's bindings: the built-in microphone, the speakers playing the
// monitor mix, "Parv" the live mix; the start persists the audio mode.
AudioDeviceRequest defaultMachineRequest(parv::audio::AudioLifecycle &lifecycle,
                                         const std::shared_ptr<parv::audio::RunSafety> &safety, const QString &store)
{
    AudioDeviceRequest r;
    r.operation = lifecycle.beginPrepare();
    r.runSafety = safety;
    // Shared pointers, so a test can hold on to the flag and the context and still see or change
    // them after the request was submitted.
    r.stopFlag = std::make_shared<std::atomic<bool>>(false);
    r.stopContext = std::make_shared<AudioStopContext>();
    r.settings.micMuted = false;
    r.settings.emergency = false;
    r.document = SessionModel::defaults();
    QString error;
    // Decoding fills r.config from the document; the request carries both, and they have to
    // describe the same workspace.
    EXPECT_TRUE(SessionModel::decode(r.document, r.config, error)) << error.toStdString();
    r.ports = {graphId("source-mic"), graphId("source-music"), graphId("source-system"),
               graphId("source-effects"), graphId("mix-monitor"), graphId("mix-live")};
    r.inputBindings = {{r.ports.mic, endpointIdForUid("BuiltInMicrophoneDevice"), 0, 0}};
    r.outputBindings = {{endpointIdForUid("BuiltInSpeakerDevice"), r.ports.monitor, 0, 1, true, true},
                        {endpointIdForUid("io.parv.live.v1"), r.ports.live, 0, 1, false, false}};
    // Writes "shared" over the seeded "exclusive-low-latency", so the stored value tells whether
    // the write was applied or undone.
    r.routingWrite = std::make_shared<RoutingSettingsWrite>(QSettings(store, QSettings::IniFormat),
                                                             SettingsValues{{"devices/audioMode", "shared"}});
    return r;
}

// Stores the mode from before the start. sync() puts it into the file at once, ahead of the
// prepare thread's work on the same file.
void seedStore(const QString &file)
{
    QSettings store(file, QSettings::IniFormat);
    store.setValue("devices/audioMode", "exclusive-low-latency");
    store.sync();
}

// The service, a store holding the routing from before, and a start's request for the default machine.
class DeviceWorkOnDefaultMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::loadDefaultMachine();
        sim::setManualClock(false);
        // A second service in the same process is refused with a null pointer, so this fails when
        // several of these tests share a process.
        work = AudioDeviceWork::create();
        ASSERT_TRUE(work) << "one service per process: run this test alone (as ctest does)";
        seedStore(folder.file());
        request = defaultMachineRequest(lifecycle, safety, folder.file());
        // Kept separately because the tests look at the write after the result holding the request
        // has been released.
        write = request.routingWrite;
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp failed to get a service, and then there is nothing to
        // close.
        if (work) {
            EXPECT_TRUE(eventually([&] { return work->deviceIdle(); }, 5000));
            work->close();
            EXPECT_TRUE(AudioDeviceWork::waitForIdle(5000));
        }
        sim::loadDefaultMachine();
    }
    // Submits the fixture's request and waits for its result. The condition itself takes the
    // result and stores it, stopping at the first non-null one. On a timeout it returns null, so
    // callers must check.
    std::unique_ptr<AudioDeviceWork::Result> submitAndTake()
    {
        QString error;
        EXPECT_TRUE(work->submit(request, error)) << error.toStdString();
        std::unique_ptr<AudioDeviceWork::Result> result;
        EXPECT_TRUE(eventually([&] { return (result = work->takeResult()) != nullptr; }, 10000));
        return result;
    }

    std::shared_ptr<AudioDeviceWork> work;
    // Declared before lifecycle, whose initializer uses it.
    std::shared_ptr<parv::audio::RunSafety> safety = std::make_shared<parv::audio::RunSafety>();
    parv::audio::AudioLifecycle lifecycle{safety};
    parv::testing::StoreFolder folder;
    AudioDeviceRequest request;
    std::shared_ptr<RoutingSettingsWrite> write;
};

} // namespace

TEST_F(DeviceWorkOnDefaultMachine, PreparesARealSessionAndRetiresItOnTheRetireThread)
{
    std::unique_ptr<AudioDeviceWork::Result> result = submitAndTake();
    ASSERT_TRUE(result);
    QString error;
    ASSERT_TRUE(result->prepared) << result->message.toStdString();
    EXPECT_TRUE(result->message.isEmpty());
    EXPECT_EQ(result->diagnostic.branch, WasapiAudio::InitialOutputBindingBranch::None);
    // A reference into the result, which is no longer valid once result is reset below.
    AudioSessionLease &lease = *result->lease;
    ASSERT_TRUE(lease.audio && lease.plans && lease.transport);
    EXPECT_TRUE(lease.silenced.load()) << "silent until the main thread activates it";
    // Asking for a second session is used as a probe: the host refuses with this message because
    // it already holds a prepared one.
    EXPECT_TRUE(lease.audio->prepareSession(result->request.settings, error, WasapiAudio::Shared) == false
                && error == "音频准备需要新的会话，请等待当前会话停止")
        << "the host holds a prepared session: " << error.toStdString();
    EXPECT_TRUE(write->staged.load());
    EXPECT_EQ(folder.stored("devices/audioMode").toString(), "shared");
    EXPECT_TRUE(folder.storedHas("devices/routingWritePendingV1")) << "staged: the marker stays until finished";

    // The start is committed and later stopped: the lease goes to the retire thread.
    const auto mainThread = std::this_thread::get_id();
    // A plain variable is enough: it is written before the release store to destroyed and read
    // after the acquire load, which orders the two threads.
    std::thread::id destroyedOn;
    std::atomic<bool> destroyed{false};
    // A shared_ptr runs its deleter even for a null pointer, so this empty entry records when and
    // on which thread the lease lets go of what it keeps alive.
    lease.keepAlive[1] = std::shared_ptr<void>(nullptr, [&](void *) {
        destroyedOn = std::this_thread::get_id();
        destroyed.store(true, std::memory_order_release);
    });
    // Must be set before the result is released, as it decides whether the staged values stay. The
    // failure tests below leave it unset and get the old mode back.
    write->committed.store(true, std::memory_order_release);
    result.reset();
    ASSERT_TRUE(eventually([&] { return write->finished.load(std::memory_order_acquire); }, 10000));
    // Checked without waiting: by the time the write is finished, the lease's contents must
    // already be gone.
    ASSERT_TRUE(destroyed.load(std::memory_order_acquire));
    EXPECT_NE(destroyedOn, mainThread);
    EXPECT_TRUE(write->succeeded.load());
    EXPECT_EQ(folder.stored("devices/audioMode").toString(), "shared");
    // The marker seen while the write was staged is removed when it finishes, and the new mode
    // stays.
    EXPECT_FALSE(folder.storedHas("devices/routingWritePendingV1"));
    EXPECT_TRUE(eventually([&] { return work->deviceIdle(); }, 5000));
    EXPECT_EQ(work->counts().destroyed, 2u);
}

namespace {

// staged tells how far the preparation got, that is, whether the routing write had reached the
// store before the failure.
struct Failure {
    const char *name;
    // Spoils the request; the write is the request's, the flag its stop flag.
    void (*spoil)(AudioDeviceRequest &);
    QString message;
    bool staged;
};

// GoogleTest finds this through the argument's namespace and uses it to print the parameter;
// otherwise it would dump the struct's raw bytes.
void PrintTo(const Failure &failure, std::ostream *out)
{
    *out << failure.name;
}

const Failure kFailures[] = {
    // This platform has no virtual endpoint service: the transport refuses, nothing is staged.
    {"VirtualSlotsRefusedByTheTransport",
     [](AudioDeviceRequest &r) {
         r.virtualSlots = 1;
         r.slotMixes = {r.ports.live, 0, 0, 0, 0};
     },
     "当前平台不支持 Windows 虚拟端点服务", false},
    // The start is cancelled while the prepare thread stages its routing write.
    {"CancelledWhileStaging",
     [](AudioDeviceRequest &r) {
         // Copies the shared pointer because the hook runs later on the prepare thread, when the
         // reference r may no longer be valid. The flag goes up during the staging, so the write
         // counts as staged although the start is cancelled.
         const auto stop = r.stopFlag;
         r.routingWrite->beforeSync = [stop](unsigned) { stop->store(true); };
     },
     "音频准备已在启动确认前取消，输出保持静音", true},
};

class DeviceWorkFailures : public DeviceWorkOnDefaultMachine, public ::testing::WithParamInterface<Failure> {};

} // namespace

// Whether or not anything was staged, a failed start must end the same way: silent lease, stop
// requested, the write finished successfully, the old mode in the store and no marker left.
TEST_P(DeviceWorkFailures, LeaveTheOutputsSilentAndTheStoreAsItWas)
{
    // The request has to be spoiled before submitAndTake() hands it to the service.
    GetParam().spoil(request);
    const auto stopContext = request.stopContext;
    std::unique_ptr<AudioDeviceWork::Result> result = submitAndTake();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->prepared);
    EXPECT_EQ(result->message, GetParam().message);
    EXPECT_EQ(result->diagnostic.branch, WasapiAudio::InitialOutputBindingBranch::None);
    EXPECT_TRUE(result->lease->silenced.load());
    EXPECT_TRUE(stopContext->requested()) << "the opened session is asked to stop";
    EXPECT_EQ(write->staged.load(), GetParam().staged);

    // Released without being committed, so finishing the write means going back: a staged "shared"
    // becomes "exclusive-low-latency" again.
    result.reset();
    ASSERT_TRUE(eventually([&] { return write->finished.load(std::memory_order_acquire); }, 10000));
    EXPECT_TRUE(write->succeeded.load());
    EXPECT_EQ(folder.stored("devices/audioMode").toString(), "exclusive-low-latency");
    EXPECT_FALSE(folder.storedHas("devices/routingWritePendingV1"));
}

// The row names become part of the test names, where GoogleTest accepts letters, digits and
// underscores and needs them to be unique.
INSTANTIATE_TEST_SUITE_P(Start, DeviceWorkFailures, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure> &info) { return std::string(info.param.name); });

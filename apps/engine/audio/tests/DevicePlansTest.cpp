/*
 * Checks how a session's input and output bindings become device plans in the audio host:
 * validation, sharing of one device by several bindings, reuse of running devices, resampling
 * filters, clean-up after failure and flush requests. The fixture works on the host's private data
 * directly. A test prepares a plan, installs it as the current one, then prepares another and
 * compares the paths of the two. Installing in between is required, because a device is carried
 * over only from a registered plan whose path is active and leased. Counted IOProc creations show
 * which devices were really opened.
 */
#include "audio/realtime/WasapiAudioData.h"

#include "HalRig.h"
#include "audio/EndpointTransport.h"
#include "devices/DeviceInventory.h"
#include "audio/NativeResourceSafety.h"
#include "session/SessionConfig.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

using namespace parv::engine;
using parv::audio::NativeResourceSafety;
using Binding = WasapiAudio::OutputBinding;
using InputBinding = WasapiAudio::InputBinding;
namespace sim = parv::platform::sim;

namespace {

// Node ids that the bindings refer to. The values only need to be distinct; 99 is used in the
// tests as an id the configuration does not know.
constexpr std::uint64_t MixA = 10, MixB = 11, Mic = 20, Guitar = 21;

// A binding names its device by an encoded form of the UID, not by the UID itself; passing the
// bare text is one of the refused cases below.
QString endpoint(const char *uid)
{
    return endpointIdForUid(QByteArray(uid));
}

// Builds a binding for two neighbouring channels, so left = 2 means channels 2 and 3. The monitor
// argument fills both trailing flags.
Binding out(const char *uid, int left, std::uint64_t mix = MixA, bool monitor = false)
{
    return {endpoint(uid), mix, left, left + 1, monitor, monitor};
}

// Unlike an output, an input may name the same channel twice, which makes it a mono source.
InputBinding in(std::uint64_t source, const char *uid, int left, int right)
{
    return {source, endpoint(uid), left, right};
}

// Holds the two sources and two mixes that validation accepts; a binding to another id is refused.
parv::session::Config sessionConfig()
{
    parv::session::Config config;
    config.sources = {{Mic, true}, {Guitar, false}};
    config.mixes.resize(2);
    config.mixes[0].nodeId = MixA;
    config.mixes[1].nodeId = MixB;
    return config;
}

// The magnitude response in dB of one filter row, its taps spaced at the native rate.
double responseDb(const float *row, double frequency, double rate)
{
    // Sums the 64 taps as a Fourier transform at one frequency, tap k being delayed by k / rate
    // seconds. A gain of 1 gives 0 dB.
    std::complex<double> h;
    for (int k = 0; k < 64; ++k)
        h += double(row[k]) * std::polar(1.0, -2 * M_PI * frequency * k / rate);
    // The tiny offset keeps the logarithm finite when the response is exactly zero.
    return 20 * std::log10(std::abs(h) + 1e-30);
}

} // namespace

// A host's private state with its run-safety word, lease record and stop context, on a simulated machine
// under the manual clock; opens of each device are counted.
class DevicePlans : public parv::testing::HalRig {
protected:
    void SetUp() override
    {
        HalRig::SetUp();
        // Both outputs get four channels, out2 included, so each offers the pairs 0-1 and 2-3.
        for (const char *uid : {"out4", "out2"})
            sim::addDevice(parv::testing::simpleDevice(QString::fromLatin1(uid), false, {4}));
        // The std::string on the right makes this a comparison of text; two const char pointers
        // would compare addresses.
        for (const char *uid : {"in2", "in44k"})
            sim::addDevice(parv::testing::simpleDevice(QString::fromLatin1(uid), true, {2},
                uid == std::string("in44k") ? 44100 : 48000));
        sim::addDevice(parv::testing::simpleDevice(QStringLiteral("in96k"), true, {4}, 96000));
        for (const char *uid : {"out4", "out2", "in2", "in44k", "in96k"}) {
            // The fault mechanism serves as a probe here: with status 0 the open is not made to
            // fail and only the action runs. A test that calls clearFaults loses these counters
            // too.
            sim::Fault counter;
            counter.call = sim::Call::CreateIOProc;
            counter.object = sim::deviceId(QString::fromLatin1(uid));
            counter.nth = 0; // every open
            counter.status = 0;
            counter.action = [this, uid] { ++opens[uid]; };
            sim::injectFault(counter);
        }
        host = std::make_unique<WasapiAudio::Data>(emergency);
        host->safety = safety;
        host->stopContext = std::make_shared<AudioStopContext>();
        host->lease = std::make_unique<NativeResourceSafety>();
        // Path lease records must repeat this session id, which the lane-sharing test checks.
        host->lease->sessionId = 9;
        host->lease->resourceId = 1;
    }

    // Builds a plan through one of the two preparations; null (with the message in error, or a test
    // failure when no error is asked for) when it is refused.
    template <class Plan, class Bindings>
    std::shared_ptr<Plan> build(bool (WasapiAudio::Data::*prepare)(std::shared_ptr<Plan> &, const Bindings &,
                                    const parv::session::Config &, QString &, std::uint64_t &),
        const Bindings &bindings, QString *error)
    {
        std::shared_ptr<Plan> plan;
        QString message;
        // The preparation gets a local copy to update, and the copy is dropped on return. The
        // host's own counter is read separately where a test needs it.
        std::uint64_t generation = host->deviceGeneration;
        const bool ok = (host.get()->*prepare)(plan, bindings, config, message, generation);
        if (error)
            *error = message;
        else
            EXPECT_TRUE(ok) << message.toStdString();
        // A refused preparation gives null whatever the plan pointer holds by then, so a test
        // cannot go on with half a plan.
        return ok ? plan : nullptr;
    }
    auto outputs(const std::vector<Binding> &bindings, QString *error = nullptr)
    {
        return build(&WasapiAudio::Data::prepareHalOutputs, bindings, error);
    }
    auto inputs(const std::vector<InputBinding> &bindings, QString *error = nullptr)
    {
        return build(&WasapiAudio::Data::prepareHalInputs, bindings, error);
    }

    // Makes the plan current as the control side and the producer would: registered, every path active,
    // every device witnessed and leased under the live token.
    template <class Plan>
    void install(const std::shared_ptr<Plan> &plan)
    {
        // The two maps hold different plan types, so the choice has to be made at compile time; an
        // ordinary if would not compile for either type.
        if constexpr (std::is_same_v<Plan, WasapiAudio::Data::OutputPlan>) {
            // One counter serves both maps, and the plan is stored before its serial is made
            // current, so the current serial finds an entry.
            host->outputPlans[++serial] = plan;
            host->outputPlanSerial = serial;
        } else {
            host->inputPlans[++serial] = plan;
            host->inputPlanSerial = serial;
        }
        for (const auto &path : plan->paths) {
            path->active = true;
            // The cycle lets the device be witnessed before activatePrepared leases it. Paths that
            // share a device repeat both steps, so a second activation under the same token must
            // succeed as well.
            sim::runCycle(sim::deviceId(path->device->capability().uid), 512);
            EXPECT_TRUE(path->device->activatePrepared(token));
        }
    }

    // Declared before the host, which is constructed from it, so it is destroyed after the host.
    std::atomic<bool> emergency{false};
    std::unique_ptr<WasapiAudio::Data> host;
    parv::session::Config config = sessionConfig();
    // Indexing a UID that was never opened yields 0, so tests can compare against zero without a
    // lookup first.
    std::map<std::string, int> opens;
    std::uint64_t serial = 0;
};

TEST_F(DevicePlans, OutputBindingsAreValidatedBeforeAnyDeviceOpens)
{
    // The 33 copies also claim the same channels, but the expected message is the one for the
    // plan's size, so the count is checked before the overlap.
    const std::vector<Binding> tooMany(33, out("out4", 0));
    Binding sameChannel = out("out4", 0);
    sameChannel.right = 0;
    Binding channel64 = out("out4", 62);
    // Left is within range, so the refusal must come from the right channel alone.
    channel64.right = 64;
    Binding noPadding = out("out4", 0);
    noPadding.endpointId.chop(1);
    Binding nul = out("out4", 0);
    // The explicit length keeps the zero byte inside the UID; without it the array would end after
    // the first letter.
    nul.endpointId = endpointIdForUid(QByteArray("a\0b", 3));
    Binding badUtf8 = out("out4", 0);
    // The bytes FF and FE never occur in valid UTF-8, so this id decodes but its content is
    // refused.
    badUtf8.endpointId = endpointIdForUid(QByteArray("\xff\xfe"));
    struct Case {
        const char *name;
        std::vector<Binding> bindings;
        const char *error; // null: accepted
    };
    // Channels are claimed per device and regardless of mix: pairs 0-1 and 1-2 on out4 collide on
    // channel 1, while pair 0-1 on out4 and on out2 can stand together.
    const Case cases[] = {
        {"33 bindings", tooMany, "Core Audio 输出计划无效"},
        {"left equals right", {sameChannel}, "Core Audio 输出混音组或声道无效"},
        {"channel 64", {channel64}, "Core Audio 输出混音组或声道无效"},
        {"unknown mix", {out("out4", 0, 99)}, "Core Audio 输出混音组或声道无效"},
        {"two monitors", {out("out4", 0, MixA, true), out("out4", 2, MixB, true)}, "主监听只能绑定一个输出声道对"},
        {"overlapping pairs", {out("out4", 0), out("out4", 1, MixB)}, "同一物理输出声道不得被重复声明"},
        {"id without padding", {noPadding}, "Core Audio 设备标识无效，请重新选择原设备"},
        {"id with a zero byte", {nul}, "Core Audio 设备标识无效，请重新选择原设备"},
        {"id not UTF-8", {badUtf8}, "Core Audio 设备标识无效，请重新选择原设备"},
        {"empty id", {Binding{QString(), MixA, 0, 1}}, "Core Audio 设备标识无效，请重新选择原设备"},
        {"same pair on two devices", {out("out4", 0), out("out2", 0)}, nullptr},
        {"no bindings", {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(private_audio::validateHalOutputs(c.bindings, config, error), c.error == nullptr);
        // An accepted list must leave the message empty, not merely return true.
        EXPECT_EQ(error, c.error ? QString::fromUtf8(c.error) : QString());
    }
    QString error;
    // The same overlap goes through the full preparation, to show that validation comes before the
    // first open there too.
    EXPECT_FALSE(outputs({out("out4", 0), out("out4", 1, MixB)}, &error));
    EXPECT_EQ(opens["out4"], 0);
}

TEST_F(DevicePlans, InputBindingsAreValidatedBeforeAnyDeviceOpens)
{
    const std::vector<InputBinding> tooMany(65, in(Mic, "in2", 0, 1));
    struct Case {
        const char *name;
        std::vector<InputBinding> bindings;
        const char *error;
    };
    // A source may have one physical input only, even across devices. In the shared-channel row
    // Mic reads channel 0 as mono and Guitar reads 1 and 0, so they meet on channel 0; moving
    // Guitar to channel 1 alone makes the list valid.
    const Case cases[] = {
        {"65 bindings", tooMany, "Core Audio 输入计划无效"},
        {"unknown source", {in(99, "in2", 0, 1)}, "Core Audio 输入音源或声道无效"},
        {"channel 64", {in(Mic, "in2", 0, 64)}, "Core Audio 输入音源或声道无效"},
        {"bad id", {InputBinding{Mic, QStringLiteral("in2"), 0, 1}}, "Core Audio 设备标识无效，请重新选择原设备"},
        {"one source twice", {in(Mic, "in2", 0, 1), in(Mic, "in44k", 0, 1)},
            "同一音源不能绑定多个物理输入，请复用已有音源进行发送"},
        {"shared channel", {in(Mic, "in2", 0, 0), in(Guitar, "in2", 1, 0)},
            "同一物理输入声道不得被重复声明，请复用已有音源进行发送"},
        {"mono input", {in(Mic, "in2", 0, 0)}, nullptr},
        {"two sources on one device", {in(Mic, "in2", 0, 0), in(Guitar, "in2", 1, 1)}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(private_audio::validateHalInputs(c.bindings, config, error), c.error == nullptr);
        EXPECT_EQ(error, c.error ? QString::fromUtf8(c.error) : QString());
    }
}

// Pairs on one device share it, one lane each in binding order; every path gets its own lease record.
TEST_F(DevicePlans, PairsOfOneDeviceShareItsLanes)
{
    // Lanes follow binding order within a device, not channel numbers: pair 2-3 of out4 comes
    // first and gets lane 0, pair 0-1 gets lane 1, and the single pair of out2 starts again at
    // lane 0.
    const auto plan = outputs({out("out4", 2, MixB), out("out2", 0), out("out4", 0, MixA, true)});
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->paths.size(), 3u);
    EXPECT_EQ(plan->paths[0]->device, plan->paths[2]->device);
    EXPECT_NE(plan->paths[0]->device, plan->paths[1]->device);
    EXPECT_EQ(plan->paths[0]->lane, 0u);
    EXPECT_EQ(plan->paths[2]->lane, 1u);
    EXPECT_EQ(plan->paths[1]->lane, 0u);
    EXPECT_EQ(opens["out4"], 1);
    EXPECT_EQ(opens["out2"], 1);
    for (std::size_t i = 0; i < 3; ++i) {
        // Preparation starts the device but leaves the path inactive and its lease state at 0;
        // activation is a separate step, which install() performs for other tests.
        EXPECT_TRUE(plan->paths[i]->started.load());
        EXPECT_FALSE(plan->paths[i]->active.load());
        // Routes and paths are parallel lists in binding order, and a route points at the path its
        // plan owns.
        EXPECT_EQ(plan->routes[i].path, plan->paths[i].get());
        EXPECT_EQ(plan->paths[i]->lease->state.load(), 0u);
        EXPECT_EQ(plan->paths[i]->lease->sessionId, 9u);
    }
    EXPECT_TRUE(plan->routes[2].monitor);
    EXPECT_EQ(plan->routes[0].mixId, MixB);
    // Three path records, then the lanes of two devices.
    EXPECT_EQ(host->deviceGeneration, 1u + 3 + 3);
}

// A rebuilt plan keeps a device only when all of its lanes carry on unchanged on a healthy, active path.
TEST_F(DevicePlans, UnchangedBindingsKeepTheirDevice)
{
    enum class Spoil { None, Inactive, Revoked };
    struct Case {
        const char *name;
        std::vector<Binding> first, second;
        Spoil spoil;
        std::vector<int> reused; // per binding of the second plan: the first plan's path it keeps, or -1
        int out4Opens, out2Opens;
    };
    // Reuse is decided for a whole device. Adding or removing a pair changes its set of lanes, so
    // even the untouched pair 0-1 is opened again and out4 counts two opens. The mix belongs to
    // the route, so changing it keeps the device. In the first row the order is swapped, hence the
    // indices 1, 0.
    const Case cases[] = {
        {"same bindings", {out("out4", 0), out("out4", 2, MixB)}, {out("out4", 2, MixB), out("out4", 0)}, Spoil::None,
            {1, 0}, 1, 0},
        {"another mix on the same pair", {out("out4", 0)}, {out("out4", 0, MixB)}, Spoil::None, {0}, 1, 0},
        {"a pair added on the device", {out("out4", 0)}, {out("out4", 0), out("out4", 2)}, Spoil::None, {-1, -1}, 2, 0},
        {"a pair removed from the device", {out("out4", 0), out("out4", 2)}, {out("out4", 0)}, Spoil::None, {-1}, 2,
            0},
        {"another device added", {out("out4", 0)}, {out("out4", 0), out("out2", 0)}, Spoil::None, {0, -1}, 1, 1},
        {"path not active", {out("out4", 0)}, {out("out4", 0)}, Spoil::Inactive, {-1}, 2, 0},
        {"lease withdrawn", {out("out4", 0)}, {out("out4", 0)}, Spoil::Revoked, {-1}, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The host lives through all rows, so the counts must restart for each one.
        opens.clear();
        const auto first = outputs(c.first);
        ASSERT_TRUE(first);
        install(first);
        // Spoiling happens after install(), so the first plan was fully usable and only the one
        // spoiled condition can prevent reuse.
        for (const auto &path : first->paths) {
            if (c.spoil == Spoil::Inactive)
                path->active = false;
            if (c.spoil == Spoil::Revoked)
                path->device->revoke();
        }
        const auto second = outputs(c.second);
        ASSERT_TRUE(second);
        for (std::size_t i = 0; i < c.reused.size(); ++i) {
            if (c.reused[i] >= 0)
                EXPECT_EQ(second->paths[i], first->paths[std::size_t(c.reused[i])]) << i;
            else
                EXPECT_TRUE(std::find(first->paths.begin(), first->paths.end(), second->paths[i]) == first->paths.end())
                    << i;
        }
        EXPECT_EQ(opens["out4"], c.out4Opens);
        EXPECT_EQ(opens["out2"], c.out2Opens);
        // Drops this row's plans from the host; a device left registered and active could
        // otherwise be reused by the next row and its open would not be counted.
        host->outputPlans.clear();
    }
}

TEST_F(DevicePlans, UnchangedInputDevicesKeepTheirPath)
{
    const auto first = inputs({in(Mic, "in2", 0, 1), in(Guitar, "in44k", 0, 0)});
    ASSERT_TRUE(first);
    install(first);
    // The bindings come in reverse order, so path 0 of the new plan must be path 1 of the first.
    const auto same = inputs({in(Guitar, "in44k", 0, 0), in(Mic, "in2", 0, 1)});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->paths[0], first->paths[1]);
    EXPECT_EQ(same->paths[1], first->paths[0]);
    EXPECT_NE(same->groups[0].get(), first->groups[1].get()); // a fresh group; the producer may swap it in
    // Only Mic's channels change, from 0 and 1 to 1 and 1. That rebuilds in2, while in44k keeps
    // its path.
    const auto moved = inputs({in(Mic, "in2", 1, 1), in(Guitar, "in44k", 0, 0)});
    ASSERT_TRUE(moved);
    EXPECT_NE(moved->paths[0], first->paths[0]);
    EXPECT_EQ(moved->paths[1], first->paths[1]);
    // One open for the first plan and one for the moved channels; the reordered plan added none.
    EXPECT_EQ(opens["in2"], 2);
    EXPECT_EQ(opens["in44k"], 1);
}

// The interpolation filter of every lane is designed for the device's native rate: each row passes a
// constant unchanged, the band up to 18 kHz is flat, and a faster device is band-limited below 24 kHz.
TEST_F(DevicePlans, InputLanesResampleTheirDevicesNativeRate)
{
    struct Case {
        const char *uid;
        std::uint32_t rate, channels;
        double step;
        double stopHz; // 0: nothing above the engine's Nyquist rate to remove
        std::vector<InputBinding> bindings;
    };
    // The step is the number of device frames per engine frame at 48 kHz: 44100 / 48000 = 0.91875
    // and 96000 / 48000 = 2. The slower device has nothing above 22.05 kHz, so only the faster one
    // has a stop band to check.
    const Case cases[] = {
        {"in44k", 44100, 2, 0.91875, 0, {in(Mic, "in44k", 0, 0), in(Guitar, "in44k", 1, 1)}},
        {"in96k", 96000, 4, 2.0, 26000, {in(Mic, "in96k", 0, 1), in(Guitar, "in96k", 2, 3)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uid);
        const auto plan = inputs(c.bindings);
        ASSERT_TRUE(plan);
        ASSERT_EQ(plan->groups.size(), 1u);
        const auto &group = *plan->groups[0];
        // Room for 1024 engine frames at the device's rate, with 0.2 % spare and two extra frames,
        // for all device channels. At 44.1 kHz: 940.8 * 1.002 rounds up to 943, plus 2 is 945
        // frames, times 2 channels is 1890 samples.
        EXPECT_EQ(group.frames.size(), c.channels * (std::size_t(std::ceil(c.rate * 1024.0 / 48000 * 1.002)) + 2));
        ASSERT_EQ(group.lanes.size(), 2u);
        for (const auto &lane : group.lanes) {
            EXPECT_DOUBLE_EQ(lane.converter.step, c.step);
            EXPECT_DOUBLE_EQ(lane.converter.phase, 1.0);
            for (const auto &row : lane.converter.table) {
                double sum = 0;
                for (float v : row)
                    sum += v;
                // Taps that sum to 1 give unit gain at 0 Hz, so a steady level does not ripple as
                // the read position moves from row to row.
                ASSERT_NEAR(sum, 1.0, 1e-6);
            }
            for (int phase : {0, 128, 256}) {
                for (double f : {1000.0, 10000.0, 18000.0})
                    EXPECT_NEAR(responseDb(lane.converter.table[phase], f, c.rate), 0.0, 0.05) << phase << " " << f;
                if (c.stopHz > 0) {
                    // At 48 kHz a 26 kHz tone would fold back to 22 kHz. The limit of -45 dB
                    // leaves about 0.6 % of its amplitude.
                    EXPECT_LT(responseDb(lane.converter.table[phase], c.stopHz, c.rate), -45) << phase;
                }
            }
        }
    }
}

// A stop request, a device the HAL calls missing, and a device that does not start: no plan, the
// device-missing flag telling the first two apart from a configuration error.
TEST_F(DevicePlans, FailedOrCancelledPreparationLeavesNothingRunning)
{
    QString error;
    host->stopContext->request();
    EXPECT_FALSE(outputs({out("out4", 0)}, &error));
    EXPECT_EQ(error, QStringLiteral("Core Audio 输出准备已取消，设备保持静音"));
    EXPECT_FALSE(inputs({in(Mic, "in2", 0, 1)}, &error));
    EXPECT_EQ(error, QStringLiteral("Core Audio 输入准备已取消，设备保持静音"));
    // Cancellation must be noticed before the first open, so neither device was touched.
    EXPECT_EQ(opens["out4"] + opens["in2"], 0);

    // A new context replaces the one whose stop was requested, so the following failures come from
    // the devices and not from the cancellation.
    host->stopContext = std::make_shared<AudioStopContext>();
    sim::clearFaults();
    sim::Fault missing;
    missing.call = sim::Call::CreateIOProc;
    missing.object = sim::deviceId(QStringLiteral("out2"));
    missing.status = kAudioHardwareBadDeviceError;
    sim::injectFault(missing);
    // The healthy out4 is listed before the failing out2, so the check below covers stopping a
    // device after another one's failure.
    EXPECT_FALSE(outputs({out("out4", 0), out("out2", 0)}, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(host->deviceMissing.load());
    EXPECT_EQ(sim::startedIoProcCount(sim::deviceId(QStringLiteral("out4"))), 0u);

    sim::Fault refused;
    // This failure comes one step later, when the IOProc already exists, so the preparation has to
    // destroy it as well; the count of 0 at the end checks that.
    refused.call = sim::Call::Start;
    refused.object = sim::deviceId(QStringLiteral("in2"));
    refused.status = kAudioHardwareUnspecifiedError;
    sim::injectFault(refused);
    EXPECT_FALSE(inputs({in(Mic, "in2", 0, 1)}, &error));
    EXPECT_FALSE(error.isEmpty());
    // The flag was true after the previous failure, so a new preparation must clear it and not
    // merely leave it unset.
    EXPECT_FALSE(host->deviceMissing.load());
    EXPECT_EQ(sim::ioProcCount(sim::deviceId(QStringLiteral("in2"))), 0u);
}

// A flush is issued once per requested generation and noted complete when the device confirmed it; a
// flush due at the hand-over generation waits while the hand-over's cross-fade still has frames to go.
TEST_F(DevicePlans, FlushRequestsReachTheDeviceOnceEach)
{
    const auto plan = outputs({out("out4", 0)});
    ASSERT_TRUE(plan);
    install(plan);
    auto &path = *plan->paths[0];
    const auto device = sim::deviceId(QStringLiteral("out4"));
    // One round as the producer and the device would run it: the flush state is synchronized, a
    // batch is written, then the device runs its cycle. The guard is read before runCycle, so the
    // simulator's own work is not held against the real-time path.
    const auto cycle = [&] {
        parv::testing::RealtimeGuard guard;
        path.synchronizeFlush();
        const float *lanes[1] = {nullptr};
        path.device->writeOutputBatch(lanes, 1, 512);
        EXPECT_TRUE(guard.clean());
        sim::runCycle(device, 512);
    };
    path.flushRequested = 1;
    cycle();
    EXPECT_EQ(path.flushIssued.load(), 1u);
    const std::uint64_t token = path.flushToken;
    EXPECT_NE(token, 0u);
    // Completion needs the device to run and a later synchronizeFlush to notice it, so up to four
    // more rounds are allowed instead of expecting it at once.
    for (int i = 0; i < 4 && path.flushCompleted.load() < 1; ++i)
        cycle();
    EXPECT_EQ(path.flushCompleted.load(), 1u);
    EXPECT_EQ(path.flushToken, token); // nothing new asked, nothing issued

    path.flushRequested = 2;
    // The request and the hand-over carry the same generation, so flush 2 is held back while
    // handoverFrames is above zero.
    path.handoverGeneration = 2;
    path.handoverFrames = 240;
    cycle();
    EXPECT_EQ(path.flushIssued.load(), 1u) << "the hand-over waits for its cross-fade";
    // The test ends the cross-fade by hand; the very next round must issue the waiting flush.
    path.handoverFrames = 0;
    cycle();
    EXPECT_EQ(path.flushIssued.load(), 2u);
    // The second flush gets a larger token than the first, so its confirmation cannot be mistaken
    // for the earlier one.
    EXPECT_GT(path.flushToken, token);
}

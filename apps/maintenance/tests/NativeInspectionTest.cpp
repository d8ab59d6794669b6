// "--inspect-native" on described machines: the driver's plug-in and its live device checked in order,
// the caller checked again before the result, and the watchdog's exit when the audio server stalls.

#include "ConsoleUser.h"

#include "parv/Identifiers.h"
#include "sim/Simulator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <thread>

using namespace parv::maintenance;
using namespace parv::maintenance::testing;
namespace sim = parv::platform::sim;

namespace {

// The live device as the driver publishes it, plus what a case changes.
QJsonObject liveDevice(QJsonObject changes = {})
{
    // These defaults pass each check of the inspection, so a case needs to name only the one value
    // it spoils.
    QJsonObject device{{"uid", parv::ids::LiveDeviceUid}, {"name", "Parv"}, {"plugin", parv::ids::DriverBundleId},
        {"transport", "virt"}, {"input", QJsonObject{{"channels", 2}}}, {"output", QJsonObject{{"channels", 2}}}};
    // A change replaces the whole top-level value and is not merged into it: an "output" that
    // lists only "streams" loses the default "channels" of 2.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        device[it.key()] = it.value();
    return device;
}

// Replaces the whole simulated machine, so it has to come before a case's faults and overrides,
// and before plugIn() or live() is asked for an id. It runs inside the child process; a
// description that does not parse ends that child with 120, a code the tests never expect, so a
// broken case cannot pass as a failed check.
void load(const QJsonArray &devices, const QJsonArray &plugins = {})
{
    QString error;
    sim::reset();
    if (!sim::loadMachineJson(QJsonDocument(QJsonObject{{"devices", devices}, {"plugins", plugins}}).toJson(), error))
        ::_exit(120);
}

// Looks the plug-in up by bundle ID, as a client of the audio server would, and gives 0 when the
// lookup writes no id. Call it before injecting a fault on this same translation, or the lookup
// itself meets the fault.
AudioObjectID plugIn()
{
    AudioObjectID id = 0;
    CFStringRef bundle = CFStringCreateWithCString(nullptr, parv::ids::DriverBundleId, kCFStringEncodingUTF8);
    const AudioObjectPropertyAddress a = sim::global(kAudioHardwarePropertyTranslateBundleIDToPlugIn);
    UInt32 size = sizeof id;
    // The qualifier is the CFStringRef itself, passed by address, so its size is that of the
    // reference and not of the text.
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof bundle, &bundle, &size, &id);
    CFRelease(bundle);
    return id;
}

AudioObjectID live()
{
    return sim::deviceId(parv::ids::LiveDeviceUid);
}

// Makes one property call on one object fail. The status keeps the default of sim::Fault, while
// the stall cases below set it to 0 and add an action instead.
void fail(sim::Call call, AudioObjectID object, AudioObjectPropertySelector selector)
{
    sim::Fault f;
    f.call = call;
    f.object = object;
    f.selector = selector;
    sim::injectFault(f);
}

struct Check {
    const char *status;
    std::function<void()> machine;
};

} // namespace

// The inspection stops at the first check that fails, so each machine here leaves the earlier
// checks passing and the reported status names the check that was reached. The cases follow that
// order: plug-in, its identity, device, its identity, the plug-in's devices, alive, input, output.
TEST(NativeInspection, EachCheckFailsAloneAndTheDriverIsReadyOtherwise)
{
    // One channel serves both ways: two mono streams add up to 1 + 1 = 2 and are accepted, while a
    // single one leaves an input or output with 1 and is refused, as 3 and 0 are for the output.
    const QJsonObject mono{{"channels", 1}};
    const Check checks[] = {
        {"native_ready", [] { load({liveDevice()}); }},
        {"native_ready", [mono] { load({liveDevice({{"output", QJsonObject{{"streams", QJsonArray{mono, mono}}}}})}); }},
        {"native_plugin_unreadable",
            [] {
                load({liveDevice()});
                fail(sim::Call::Get, kAudioObjectSystemObject, kAudioHardwarePropertyTranslateBundleIDToPlugIn);
            }},
        {"native_plugin_missing", [] { load({liveDevice({{"plugin", ""}})}); }},
        {"native_plugin_identity_unreadable",
            [] {
                load({liveDevice()});
                fail(sim::Call::Get, plugIn(), kAudioPlugInPropertyBundleID);
            }},
        {"native_plugin_identity_mismatch",
            [] {
                load({liveDevice()});
                // The id is taken while the lookup still works, then pinned as the translation's
                // answer. The lookup therefore still lands on this plug-in after the renaming, and
                // only the bundle ID read back from it differs.
                const AudioObjectID p = plugIn();
                sim::setU32(kAudioObjectSystemObject, sim::global(kAudioHardwarePropertyTranslateBundleIDToPlugIn), p);
                sim::setString(p, sim::global(kAudioPlugInPropertyBundleID), "io.parv.audio.driver.old");
            }},
        {"native_device_unreadable",
            [] {
                load({liveDevice()});
                fail(sim::Call::Get, kAudioObjectSystemObject, kAudioHardwarePropertyTranslateUIDToDevice);
            }},
        {"native_device_missing", [] { load({}, {QJsonObject{{"bundleId", parv::ids::DriverBundleId}}}); }},
        {"native_device_identity_unreadable",
            [] {
                load({liveDevice()});
                fail(sim::Call::Get, live(), kAudioDevicePropertyDeviceUID);
            }},
        {"native_device_identity_mismatch",
            [] {
                load({liveDevice()});
                // Same order as for the plug-in: take the id, pin the translation to it, then
                // change the UID. Without the pin the renamed device could be reported missing
                // instead of mismatched.
                const AudioObjectID d = live();
                sim::setU32(kAudioObjectSystemObject, sim::global(kAudioHardwarePropertyTranslateUIDToDevice), d);
                sim::setString(d, sim::global(kAudioDevicePropertyDeviceUID), "io.parv.live.v2");
            }},
        {"native_plugin_devices_invalid",
            [] { load({liveDevice(), liveDevice({{"uid", "io.parv.live.second"}})}); }},
        {"native_plugin_device_mismatch",
            [] {
                load({liveDevice()});
                // The plug-in's own translation now answers 999 while the system object still
                // gives the live device's id, so the two disagree about the same UID.
                sim::setU32(plugIn(), sim::global(kAudioPlugInPropertyTranslateUIDToDevice), 999);
            }},
        {"native_device_alive_unreadable",
            [] {
                load({liveDevice()});
                fail(sim::Call::Get, live(), kAudioDevicePropertyDeviceIsAlive);
            }},
        {"native_device_not_alive", [] { load({liveDevice({{"alive", false}})}); }},
        {"native_input_configuration_invalid", [mono] { load({liveDevice({{"input", mono}})}); }},
        {"native_output_configuration_invalid",
            [] { load({liveDevice({{"output", QJsonObject{{"channels", 3}}}})}); }},
        {"native_output_configuration_invalid", [mono] { load({liveDevice({{"output", mono}})}); }},
        {"native_output_configuration_invalid", [] { load({liveDevice({{"output", QJsonObject{{"channels", 0}}}})}); }},
    };
    ConsoleUser console;
    for (const Check &c : checks) {
        // Each run arms its own watchdog, so each has a child of its own.
        const ChildResult r = runInChild([&] {
            // The machine is built in the child, so its faults and overrides end with it and
            // cannot reach the next case.
            c.machine();
            return runMaintenance({"--inspect-native"}, console.seams);
        });
        const bool ready = std::string(c.status) == "native_ready";
        // The whole line is compared, so key order and the final newline are part of the protocol.
        // "affected" stays 0 because an inspection stops nothing.
        EXPECT_EQ(r.out, std::string("{\"affected\":0,\"command\":\"--inspect-native\",\"ok\":") + (ready ? "true" : "false")
                + ",\"protocol\":\"io.parv.maintenance.v1\",\"status\":\"" + c.status + "\"}\n");
        EXPECT_EQ(r.exitCode, ready ? 0 : 1) << c.status;
        EXPECT_EQ(r.err, "") << c.status;
    }
}

TEST(NativeInspection, AConsoleUserWhoLeftDuringTheChecksIsRefused)
{
    ConsoleUser console;
    const ChildResult r = runInChild([&] {
        load({liveDevice()});
        sim::Fault stall;
        stall.call = sim::Call::Get;
        // live() needs the loaded machine, so this comes after load().
        stall.object = live();
        stall.selector = kAudioDevicePropertyDeviceIsAlive;
        // With status 0 the property call itself does not fail, which leaves the missing console
        // as the sole reason for the refusal.
        stall.status = 0;
        // The console goes away while the checks run.
        stall.action = [&] { ::unlink(console.console.c_str()); };
        sim::injectFault(stall);
        return runMaintenance({"--inspect-native"}, console.seams);
    });
    EXPECT_EQ(statusOf(r.out), "console_user_changed");
    // A refused caller exits with 2, apart from the 1 of a failed check.
    EXPECT_EQ(r.exitCode, 2);
}

TEST(NativeInspection, TheWatchdogEndsAStalledInspection)
{
    ConsoleUser console;
    // The child may run for 10 s, longer than the 8 s stall, so neither that limit nor the
    // server's late answer can be mistaken for the watchdog.
    const ChildResult r = runInChild([&] {
        load({liveDevice()});
        sim::Fault stall;
        stall.call = sim::Call::Get;
        stall.object = kAudioObjectSystemObject;
        stall.selector = kAudioHardwarePropertyTranslateBundleIDToPlugIn;
        stall.status = 0;
        // An audio server that does not answer for 8 s.
        stall.action = [] { std::this_thread::sleep_for(std::chrono::seconds(8)); };
        sim::injectFault(stall);
        return runMaintenance({"--inspect-native"}, console.seams);
    }, 10000);
    EXPECT_EQ(r.exitCode, 3);
    // The watchdog ends the process without a result line; a caller has only the exit code and the
    // message on stderr.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Parv: native endpoint inspection timed out\n");
    EXPECT_GE(r.seconds, 3.0);
    EXPECT_LT(r.seconds, 5.0) << "the watchdog, not the audio server, ended it";
}

TEST(NativeInspection, NoCheckRunsWithoutItsWatchdog)
{
    ConsoleUser console;
    const ChildResult r = runInChild([&] {
        // No new thread for this user: the watchdog cannot start.
        if (::getuid() == 0 && !becomeUser(console.user))
            return 125;
        // Linux does not hold root to this limit, which is why the child becomes the console user
        // first. Setup failures leave with 125 or 124, so they cannot be taken for the expected
        // exit code 1.
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0)
            return 124;
        load({liveDevice()});
        return runMaintenance({"--inspect-native"}, console.seams);
    });
    EXPECT_EQ(r.out, "{\"affected\":0,\"command\":\"--inspect-native\",\"ok\":false,\"protocol\":"
                     "\"io.parv.maintenance.v1\",\"status\":\"native_watchdog_unavailable\"}\n");
    EXPECT_EQ(r.exitCode, 1);
}

// The legacy aggregate live device on the simulated HAL: which compositions are the product's own, the
// removal with its rechecks and confirmation, and every HAL call of the scan failing once.

#include "ConsoleUser.h"
#include "RemoveLegacy.h"

#include "sim/Simulator.h"
#include "time/PlatformClock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>


using namespace parv::maintenance;
using namespace parv::maintenance::testing;
namespace sim = parv::platform::sim;

namespace {

// The UIDs come from the constants of the removal code, so the simulated devices follow when those
// change. The length is passed along, so no terminating zero is needed.
const QString legacyUid = QString::fromLatin1(LegacyUid.data(), qsizetype(LegacyUid.size()));
const QString vbCable = QString::fromLatin1(VendorUid.data(), qsizetype(VendorUid.size()));

QJsonObject cableDevice()
{
    return {{"uid", vbCable}, {"plugin", "com.vbaudio.vbcable"}, {"transport", "virt"},
        {"input", QJsonObject{{"channels", 2}}}, {"output", QJsonObject{{"channels", 2}}}};
}

// The aggregate the engine once built: public, over VB-Cable alone.
QJsonObject ownedLegacyDevice()
{
    // The composition has no "private", "stacked", "clock" or tap keys: a missing key counts as
    // acceptable, and the variants below add them one by one.
    return {{"uid", legacyUid}, {"class", "aagg"}, {"transport", "grup"},
        {"composition", QJsonObject{{"master", vbCable}, {"subdevices", QJsonArray{vbCable}}}}};
}

// For use in a child only: a machine that does not load ends the process with 120, so that no
// later command runs on the wrong devices.
void load(const QJsonArray &devices)
{
    QString error;
    sim::reset();
    if (!sim::loadMachineJson(QJsonDocument(QJsonObject{{"devices", devices}}).toJson(), error))
        ::_exit(120);
}

// nth picks which matching call is hit, 1 being the first. The status keeps its default, which
// makes the call fail; a test that wants the call to succeed sets it to 0 itself.
sim::Fault fault(sim::Call call, AudioObjectID object, AudioObjectPropertySelector selector, unsigned nth)
{
    sim::Fault f;
    f.call = call;
    f.object = object;
    f.selector = selector;
    f.nth = nth;
    return f;
}

using Edit = std::function<void(QJsonObject &legacy, QJsonObject &composition, QJsonArray &devices)>;

// The two expected words go together: "owned_legacy" with "removed", "composition_rejected" with
// "legacy_composition_rejected", and "absent" with "already_absent".
struct Variant {
    const char *name;
    Edit edit;
    const char *inspected; // "legacy" of --inspect
    const char *removal;   // status of --remove-legacy
};

} // namespace

TEST(LegacyDevice, OnlyTheProductsOwnCompositionIsRemoved)
{
    const Variant variants[] = {
        {"owned", [](QJsonObject &, QJsonObject &, QJsonArray &) {}, "owned_legacy", "removed"},
        {"stacked 0, clock VB-Cable, empty taps and tap list",
            [](QJsonObject &, QJsonObject &c, QJsonArray &) {
                // Written out, these values mean the same as leaving the keys away: a zero, an
                // empty list, or a clock that is the one sub-device itself.
                c["stacked"] = 0;
                c["clock"] = vbCable;
                c["taps"] = QJsonArray{};
                c["tapList"] = QJsonArray{};
                c["private"] = 0;
            },
            "owned_legacy", "removed"},
        {"an empty clock", [](QJsonObject &, QJsonObject &c, QJsonArray &) { c["clock"] = ""; }, "owned_legacy", "removed"},
        {"private", [](QJsonObject &, QJsonObject &c, QJsonArray &) { c["private"] = true; }, "composition_rejected",
            "legacy_composition_rejected"},
        {"private not a number", [](QJsonObject &, QJsonObject &c, QJsonArray &) { c["private"] = "no"; },
            "composition_rejected", "legacy_composition_rejected"},
        {"a tap in the composition", [](QJsonObject &, QJsonObject &c, QJsonArray &) { c["taps"] = QJsonArray{"t"}; },
            "composition_rejected", "legacy_composition_rejected"},
        {"a tap on the device", [](QJsonObject &, QJsonObject &c, QJsonArray &) { c["tapList"] = QJsonArray{"t"}; },
            "composition_rejected", "legacy_composition_rejected"},
        {"stacked 1", [](QJsonObject &, QJsonObject &c, QJsonArray &) { c["stacked"] = 1; }, "composition_rejected",
            "legacy_composition_rejected"},
        {"a foreign clock", [](QJsonObject &, QJsonObject &c, QJsonArray &) { c["clock"] = "BuiltInSpeakerDevice"; },
            "composition_rejected", "legacy_composition_rejected"},
        {"two sub-devices",
            [](QJsonObject &, QJsonObject &c, QJsonArray &) {
                c["subdevices"] = QJsonArray{vbCable, "BuiltInSpeakerDevice"};
            },
            "composition_rejected", "legacy_composition_rejected"},
        {"a foreign master", [](QJsonObject &, QJsonObject &c, QJsonArray &) { c["master"] = "BuiltInSpeakerDevice"; },
            "composition_rejected", "legacy_composition_rejected"},
        {"not an aggregate", [](QJsonObject &l, QJsonObject &, QJsonArray &) { l["class"] = "adev"; },
            "composition_rejected", "legacy_composition_rejected"},
        {"two devices with the legacy UID",
            [](QJsonObject &, QJsonObject &, QJsonArray &d) { d.append(ownedLegacyDevice()); }, "composition_rejected",
            "legacy_composition_rejected"},
        {"private to another process: found, not listed",
            [](QJsonObject &l, QJsonObject &c, QJsonArray &) {
                // Missing from the device list does not make the device absent. The scan also asks
                // the system to translate the legacy UID into a device, which is how this one is
                // found and then rejected instead of being reported as "absent".
                l["listed"] = false;
                c["private"] = 1;
            },
            "composition_rejected", "legacy_composition_rejected"},
        {"no legacy device", [](QJsonObject &l, QJsonObject &, QJsonArray &) { l = {}; }, "absent", "already_absent"},
    };
    ConsoleUser console;
    // One child serves all the variants. When the test runs as root, the first command turns the
    // child into the console user, and the later commands have to work from that identity.
    const ChildResult r = runInChild([&] {
        for (const Variant &v : variants) {
            QJsonObject legacy = ownedLegacyDevice();
            // This is a copy, so what an edit does to it reaches the device only when it is put
            // back below.
            QJsonObject composition = legacy["composition"].toObject();
            QJsonArray devices{cableDevice()};
            v.edit(legacy, composition, devices);
            // The variant without a legacy device empties the object. Putting the composition back
            // would fill it again and add a device that has no UID.
            if (!legacy.isEmpty()) {
                legacy["composition"] = composition;
                devices.append(legacy);
            }
            load(devices);
            // The inspections before and after the removal show what it changed. Every variant
            // prints six lines: a result and an "exit N" for each of the three commands.
            console.run("--inspect");
            console.run("--remove-legacy");
            console.run("--inspect");
        }
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), std::size(variants) * 6) << r.out;
    for (std::size_t i = 0; i < std::size(variants); ++i) {
        const Variant &v = variants[i];
        const bool removed = std::string(v.removal) == "removed";
        // Finding nothing to remove is a success as well, with "affected" 0 and exit code 0.
        const bool ok = removed || std::string(v.removal) == "already_absent";
        const std::string *out = &lines[i * 6];
        // --inspect is not ok here only for the missing installation paths' folder... which is safe: all ok.
        EXPECT_NE(out[0].find(std::string("\"legacy\":\"") + v.inspected + "\",\"ok\":true"), std::string::npos)
            << v.name << ": " << out[0];
        EXPECT_EQ(out[1], "exit 0") << v.name;
        EXPECT_EQ(statusOf(out[2]), v.removal) << v.name;
        EXPECT_NE(out[2].find(removed ? "\"affected\":1" : "\"affected\":0"), std::string::npos) << v.name;
        EXPECT_EQ(out[3], ok ? "exit 0" : "exit 1") << v.name;
        // A rejected device must be seen after the attempt just as before it; only a removed one
        // turns into "absent".
        const char *after = removed ? "absent" : v.inspected;
        EXPECT_NE(out[4].find(std::string("\"legacy\":\"") + after + "\""), std::string::npos) << v.name << ": " << out[4];
    }
}

TEST(LegacyDevice, RechecksAndConfirmationAfterTheFirstScan)
{
    ConsoleUser console;
    const ChildResult r = runInChild([&] {
        const QJsonArray owned{cableDevice(), ownedLegacyDevice()};
        // The id is looked up when a fault is injected, on the machine loaded last, and not kept
        // from one load to the next.
        const auto legacy = [] { return sim::deviceId(legacyUid); };
        // A scan asks for the size of the device list once, so nth on this call chooses the scan
        // that is hit: 1 the first, 2 the recheck, 4 the confirmation.
        sim::Fault devicesSize;
        devicesSize.call = sim::Call::GetSize;
        devicesSize.object = kAudioObjectSystemObject;
        devicesSize.selector = kAudioHardwarePropertyDevices;

        // The device goes away while the recheck asks for the device list.
        load(owned);
        sim::Fault vanish = devicesSize;
        vanish.nth = 2;
        // With status 0 the query itself succeeds, and the action removes the device during it.
        // The recheck then completes without finding the device, which ends as "already_absent"
        // and exit code 0, not as a failed scan.
        vanish.status = 0;
        vanish.action = [] { sim::removeDevice(legacyUid); };
        sim::injectFault(vanish);
        console.run("--remove-legacy");

        // The recheck fails.
        load(owned);
        sim::Fault recheck = devicesSize;
        recheck.nth = 2;
        sim::injectFault(recheck);
        console.run("--remove-legacy");

        // The recheck sees another composition: the class read fails the second time.
        load(owned);
        // The first scan reads the class and accepts the device, and the failure hits the
        // recheck's read. The scan as a whole still succeeds, but the device no longer passes as
        // the product's own, hence "legacy_identity_changed" and not "audio_recheck_failed".
        sim::injectFault(fault(sim::Call::Get, legacy(), kAudioObjectPropertyClass, 2));
        console.run("--remove-legacy");

        // The audio server refuses the destruction.
        load(owned);
        // Destroying an aggregate involves no property, so the fault carries the wildcard as its
        // selector.
        sim::injectFault(fault(sim::Call::DestroyAggregate, legacy(), kAudioObjectPropertySelectorWildcard, 1));
        console.run("--remove-legacy");

        // The confirmation scan fails (scans: first, recheck, the destruction's own, then the confirmation).
        load(owned);
        sim::Fault confirmation = devicesSize;
        confirmation.nth = 4;
        sim::injectFault(confirmation);
        console.run("--remove-legacy");

        // The audio server acknowledges the destruction but keeps the device: 21 confirmation scans with
        // 20 run-loop waits of 50 ms between them.
        load(owned);
        sim::setAggregateDestroyIgnored(true);
        // On the manual clock the waits move simulated time forward instead of sleeping, so the
        // full second costs no real time and can be compared exactly.
        sim::setManualClock(true);
        // The count then covers this one command and none of the five before it.
        sim::resetCallCounts();
        const std::int64_t before = parv::platform::steadyNanoseconds();
        console.run("--remove-legacy");
        // The expected 24 scans are the first, the recheck, the one inside the destruction and 21
        // confirmations; the 20 waits of 50 ms add up to 1000 ms.
        const std::string counts = "scans " + std::to_string(sim::callCount(sim::Call::GetSize, kAudioObjectSystemObject,
                                                  kAudioHardwarePropertyDevices))
            + " waited " + std::to_string((parv::platform::steadyNanoseconds() - before) / 1000000) + "\n";
        (void)!::write(1, counts.data(), counts.size());
        return 0;
    });
    const auto lines = linesOf(r.out);
    // Six commands with two lines each, and the line with the counts.
    ASSERT_EQ(lines.size(), 13u) << r.out << r.err;
    const char *expected[] = {"already_absent", "audio_recheck_failed", "legacy_identity_changed",
        "legacy_destroy_failed", "audio_confirmation_failed", "legacy_still_present"};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(statusOf(lines[2 * i]), expected[i]);
        EXPECT_EQ(lines[2 * i + 1], i == 0 ? "exit 0" : "exit 1") << expected[i];
    }
    EXPECT_EQ(lines[12], "scans 24 waited 1000");
}

TEST(LegacyDevice, AnyFailingCallOfTheScanFailsTheRemovalAndLeaksNothing)
{
    // A wrong size is one the caller did not ask for: short for a read (a read never reports more than its
    // buffer), uneven or too long for the device list's size query (a short one just reads a shorter list,
    // as after a removal).
    using Sizes = std::vector<std::optional<UInt32>>;
    // No value stands for a call that fails with its status. The other entry makes a call report 2
    // bytes, fewer than the 4 of an object id or a class code.
    const Sizes shortRead{std::nullopt, 2u};
    struct Target {
        sim::Call call;
        const char *object; // "system", "cable" or "legacy"
        AudioObjectPropertySelector selector;
        const char *status; // of --remove-legacy
        Sizes sizes;
    };
    // An AudioObjectID takes 4 bytes, so 6 is one and a half ids, and 12 is three where the
    // machine has two devices. A failure while looking for the legacy device fails the scan, since
    // the device could be missed. Once it is found, an unreadable class, composition or tap list
    // means it cannot be shown to be the product's own, so it is rejected.
    const Target targets[] = {
        {sim::Call::GetSize, "system", kAudioHardwarePropertyDevices, "audio_scan_failed", {std::nullopt, 6u, 12u}},
        {sim::Call::Get, "system", kAudioHardwarePropertyDevices, "audio_scan_failed", shortRead},
        {sim::Call::Get, "system", kAudioHardwarePropertyTranslateUIDToDevice, "audio_scan_failed", shortRead},
        {sim::Call::Get, "cable", kAudioDevicePropertyDeviceUID, "audio_scan_failed", shortRead},
        {sim::Call::Get, "legacy", kAudioDevicePropertyDeviceUID, "audio_scan_failed", shortRead},
        {sim::Call::Get, "legacy", kAudioObjectPropertyClass, "legacy_composition_rejected", shortRead},
        {sim::Call::Get, "legacy", kAudioAggregateDevicePropertyComposition, "legacy_composition_rejected", shortRead},
        {sim::Call::Get, "legacy", kAudioAggregateDevicePropertyTapList, "legacy_composition_rejected", shortRead},
    };
    std::size_t runs = 0;
    // The first target has three sizes and the other seven have two each, which makes 17 runs.
    for (const Target &t : targets)
        runs += t.sizes.size();
    ConsoleUser console;
    const ChildResult r = runInChild([&] {
        QJsonObject legacy = ownedLegacyDevice();
        QJsonObject composition = legacy["composition"].toObject();
        // An empty tap list leaves the device acceptable, as the variants above show, so a
        // rejection here comes from the injected fault.
        composition["tapList"] = QJsonArray{};
        legacy["composition"] = composition;
        for (const Target &t : targets) {
            for (const auto &size : t.sizes) {
                load({cableDevice(), legacy});
                const std::string name = t.object;
                const AudioObjectID object = name == "system" ? kAudioObjectSystemObject
                    : name == "cable"                         ? sim::deviceId(vbCable)
                                                              : sim::deviceId(legacyUid);
                // The first matching call belongs to the first scan, so every run has to stop
                // before anything is destroyed.
                sim::Fault f = fault(t.call, object, t.selector, 1);
                f.size = size;
                sim::injectFault(f);
                // Taken after the machine is loaded and the fault is set, so the difference holds
                // only what the command itself left behind.
                const long objects = sim::liveCFObjects();
                console.run("--remove-legacy");
                // deviceId gives 0 for a UID no device has, so "present" proves that the failed
                // removal left the device alone.
                const std::string tail = std::string(sim::deviceId(legacyUid) ? "present" : "gone") + " leaked "
                    + std::to_string(sim::liveCFObjects() - objects) + "\n";
                (void)!::write(1, tail.data(), tail.size());
            }
        }
        // A device whose UID cannot be read: the scan cannot tell whether it is the legacy one.
        load({cableDevice(), legacy});
        sim::injectFault(fault(sim::Call::Get, sim::deviceId(vbCable), kAudioDevicePropertyDeviceUID, 0));
        // "--inspect" reports the failed scan as "audio_unavailable" with ok false, and must not
        // take the unreadable device for an absent one.
        console.run("--inspect");
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto lines = linesOf(r.out);
    // Each run prints its result, its exit code and the "present leaked" line; the last inspection
    // adds two. With 17 runs that makes 53.
    ASSERT_EQ(lines.size(), runs * 3 + 2) << r.out;
    std::size_t at = 0;
    for (const Target &t : targets) {
        for (const auto &size : t.sizes) {
            const std::string what = std::string(t.object) + " selector " + std::to_string(t.selector) + " size "
                + (size ? std::to_string(*size) : "status");
            EXPECT_EQ(statusOf(lines[at]), t.status) << what;
            EXPECT_EQ(lines[at + 1], "exit 1") << what;
            EXPECT_EQ(lines[at + 2], "present leaked 0") << what;
            at += 3;
        }
    }
    EXPECT_NE(lines[at].find("\"legacy\":\"audio_unavailable\",\"ok\":false"), std::string::npos) << lines[at];
}

TEST(LegacyDevice, RemovalDecisionsOnAScriptedAudioServer)
{
    // What the removal does with each answer, without the HAL: the target is fixed after the recheck.
    struct Scripted final : AudioControl {
        // The answers to scan() in order: the first scan, the recheck, then the confirmations. The
        // destruction makes no scan of its own here, unlike on the HAL, so the confirmations start
        // at the third entry.
        std::vector<AggregateScan> scans;
        std::size_t next = 0;
        bool destroyed = false;
        std::vector<std::uint32_t> waits;
        // Past the end of the script the last answer repeats, so a device that stays needs no 21
        // entries. A script must hold at least one scan.
        AggregateScan scan() override { return next < scans.size() ? scans[next++] : scans.back(); }
        // This only records the request and reports success. Whether the device is gone is up to
        // the scans that follow in the script.
        bool destroy(const Aggregate &) override { return destroyed = true; }
        void waitMs(std::uint32_t ms) override { waits.push_back(ms); }
    };
    // The values are given by position, so the list has to follow the order of the members of
    // Aggregate; several neighbours are plain flags that the compiler cannot tell apart.
    Aggregate owned{7, std::string(LegacyUid), std::string(LegacyUid), std::string(VendorUid), true, true, true, false,
        true, false, {std::string(VendorUid)}};
    EXPECT_TRUE(ownedLegacy(owned));
    Aggregate renumbered = owned;
    // Another id does not change whose device it is, so the renumbered one still passes; only the
    // comparison between the scans turns it down.
    renumbered.id = 8;
    EXPECT_TRUE(ownedLegacy(renumbered));
    Aggregate zero = owned;
    // Zero is the HAL's id for an unknown object, so it cannot name a device to destroy, even when
    // all else matches.
    zero.id = 0;
    EXPECT_FALSE(ownedLegacy(zero));
    Aggregate otherUid = owned;
    // The UID inside the composition has to match too; the device's own UID alone is not enough.
    otherUid.compositionUid = "io.parv.live.v1";
    EXPECT_FALSE(ownedLegacy(otherUid));

    const AggregateScan one{true, {owned}};
    const AggregateScan none{true, {}};
    struct Case {
        const char *name;
        std::vector<AggregateScan> scans;
        const char *status;
        bool destroyed;
        std::size_t waits;
    };
    // In the first case the scans go first, recheck, confirmation, wait, confirmation, wait, and
    // the fifth finds nothing: two waits. In the second the recheck sees id 8 where the first scan
    // saw 7, and nothing is destroyed although both pass ownedLegacy. In the third the first
    // confirmation finds two devices and stops without a wait. In the last the third answer
    // repeats for all 21 confirmations, with 20 waits between them.
    const Case cases[] = {
        {"removed after two waits", {one, one, one, one, none}, "removed", true, 2},
        {"renumbered between the scans", {one, {true, {renumbered}}}, "legacy_identity_changed", false, 0},
        {"a second device after the destruction", {one, one, {true, {owned, renumbered}}}, "legacy_identity_changed",
            true, 0},
        {"still present", {one, one, one}, "legacy_still_present", true, 20},
    };
    for (const Case &c : cases) {
        Scripted audio;
        audio.scans = c.scans;
        const Result r = removeLegacy(audio);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(audio.destroyed, c.destroyed) << c.name;
        // Comparing whole lists checks the number of waits and also that each one lasts 50 ms.
        EXPECT_EQ(audio.waits, std::vector<std::uint32_t>(c.waits, 50)) << c.name;
    }
}

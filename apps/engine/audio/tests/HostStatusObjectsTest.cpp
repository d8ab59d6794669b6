/*
 * Checks the JSON that the audio host reports about its devices, safety state and processing
 * times. Most tests fill a plain reading struct, build the object from it, then compare its keys
 * and types with the tables in HostStatusShape.h and selected values with literals. The device
 * test instead runs on simulated hardware from HalRig, because connection state and period figures
 * come from a live device.
 */
#include "HalRig.h"
#include "HostStatusShape.h"

#include "audio/HostStatusObjects.h"

#include <QJsonArray>

namespace {

using namespace parv::testing;
namespace pa = parv::engine::private_audio;

// Percentiles come from a histogram with 50 us buckets, so the answer is the upper edge of the
// bucket that holds the wanted rank: bucket 0 gives 50 and bucket 3 gives 200. Bucket 200 has no
// upper edge, so the worst time seen stands in for it.
TEST(HostStatusPercentiles, BucketUpperEdgesAndTheOpenLastBucket)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::size_t, std::uint64_t>> counts; // bucket, count
        std::uint64_t p99, p999;
    };
    const std::uint64_t worst = 12345;
    // With 1000 blocks, rank 990 lies among the 995 in bucket 1 and gives 100, while rank 999 lies
    // in the open bucket. With 100 blocks, rank 99 is still in bucket 3, but 99.9 rounds up to
    // rank 100 in bucket 10, giving 550. In the last row the total is 2^63, and a plain 64-bit
    // product with 990 would wrap to 0 and pick too low a bucket.
    const Case cases[] = {
        {"nothing counted", {}, 0, 0},
        {"one block in bucket 0", {{0, 1}}, 50, 50},
        {"995 in 50-99 us, 5 from 10 ms", {{1, 995}, {200, 5}}, 100, worst},
        {"everything in the open bucket", {{200, 7}}, worst, worst},
        {"99 fast, 1 slow: ceil(0.99 n) lands on the fast bucket", {{3, 99}, {10, 1}}, 200, 550},
        {"counts near 2^63 do not overflow", {{0, std::uint64_t(1) << 62}, {5, std::uint64_t(1) << 62}}, 300, 300},
    };
    for (const Case &c : cases) {
        std::uint64_t counts[pa::kProcessTimeBuckets] = {};
        for (auto [bucket, n] : c.counts)
            counts[bucket] = n;
        // The percentile is passed in thousandths, so 990 is p99 and 999 is p99.9.
        EXPECT_EQ(pa::processPercentileUpperUs(counts, 990, worst), c.p99) << c.name;
        EXPECT_EQ(pa::processPercentileUpperUs(counts, 999, worst), c.p999) << c.name;
    }
}

// A JSON number read as a double cannot hold 2^53 + 1 and would round it to 9007199254740992, so
// wide counters and ids travel as decimal strings.
TEST(HostStatusObjects, DecimalTextKeepsCountersBeyondDoublePrecision)
{
    const std::uint64_t values[] = {0, (std::uint64_t(1) << 53) + 1, UINT64_MAX};
    const char *texts[] = {"0", "9007199254740993", "18446744073709551615"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pa::decimalText(values[i]).toString(), QString::fromLatin1(texts[i]));

    pa::OutputElementSource s;
    s.mixId = (std::uint64_t(1) << 53) + 1;
    EXPECT_EQ(pa::outputElement(s, true).value("mix").toString(), QStringLiteral("9007199254740993"));
}

TEST(HostStatusObjects, ElementsWithoutADeviceHaveOnlyConnectedAndReportNothingCaptured)
{
    // Eligible and running are both true here, so only the absent device can make connected false.
    // The configured endpoint and channels must still be reported.
    pa::OutputElementSource out;
    out.eligible = true;
    out.endpointId = QStringLiteral("c3Br");
    out.left = 2;
    out.right = 3;
    out.monitor = true;
    out.monitorBinding = true;
    const QJsonObject o = pa::outputElement(out, true);
    expectOutputElementShape(o, false, "output");
    EXPECT_FALSE(o.value("connected").toBool());
    EXPECT_EQ(o.value("nativeFailureReason").toString(), QStringLiteral("none"));
    EXPECT_EQ(o.value("deviceId").toString(), QStringLiteral("c3Br"));
    EXPECT_EQ(o.value("left").toInt(), 2);
    EXPECT_EQ(o.value("right").toInt(), 3);
    EXPECT_TRUE(o.value("monitor").toBool());
    EXPECT_TRUE(o.value("localMonitor").toBool());
    EXPECT_EQ(o.value("outputCounterScope").toString(),
        QStringLiteral("physical-device-UID; same-UID lanes share counters; not additive"));

    // With no device behind it, an input reports itself as muted and as a capture failure, so a
    // reader cannot take its silence for a working microphone.
    pa::InputElementSource in;
    in.eligible = true;
    in.sourceId = 77;
    in.pathStatus = -3;
    in.peakLeft = 0.25f;
    in.peakRight = 0.5f;
    in.group.correctionPpm = -12.5;
    // 2500 ns must come out as 2.5 us, so the conversion has to keep the fraction.
    in.group.shortageArrivalAgeNs = 2500;
    in.group.shortageAtEngineFrame = UINT64_MAX;
    const QJsonObject i = pa::inputElement(in, true);
    expectInputElementShape(i, false, "input");
    EXPECT_FALSE(i.value("connected").toBool());
    EXPECT_TRUE(i.value("privacyMuted").toBool());
    EXPECT_TRUE(i.value("captureFailure").toBool());
    EXPECT_TRUE(i.value("privacySensitive").toBool());
    EXPECT_EQ(i.value("hresult").toDouble(), -3);
    EXPECT_EQ(i.value("source").toString(), QStringLiteral("77"));
    EXPECT_EQ(i.value("capturePath").toString(), QStringLiteral("coreaudio-input-plan"));
    EXPECT_EQ(i.value("peak").toArray(), (QJsonArray{0.25, 0.5}));
    EXPECT_EQ(i.value("correctionPpm").toDouble(), -12.5);
    EXPECT_EQ(i.value("inputPhaseAllowanceMs").toDouble(), 0) << "no rate: no division by zero";
    const QJsonObject shortage = i.value("lastShortage").toObject();
    EXPECT_EQ(shortage.value("arrivalAgeUs").toDouble(), 2.5);
    EXPECT_EQ(shortage.value("atEngineFrame").toString(), QStringLiteral("18446744073709551615"));
}

TEST_F(HalRig, DeviceBlockIsConnectedOnlyWhenEligibleRunningAndHealthy)
{
    // 441 frames at 44100 Hz is a 10 ms period. A rate other than 48000 exposes code that assumes
    // the engine's rate.
    sim::DeviceSpec spec = simpleDevice(QStringLiteral("spk"), false, {2}, 44100);
    spec.bufferFrames = 441;
    sim::addDevice(spec);
    sim::addDevice(simpleDevice(QStringLiteral("mic"), true));
    auto speaker = live(QStringLiteral("spk"), 1);
    auto mic = live(QStringLiteral("mic"), 0);
    ASSERT_TRUE(speaker && mic);

    const QJsonObject block = pa::deviceBlock(speaker.get(), true, true);
    expectShape(block, deviceBlockKeys(), "device");
    EXPECT_TRUE(block.value("connected").toBool());
    EXPECT_EQ(block.value("sampleRate").toInt(), 44100);
    EXPECT_EQ(block.value("channels").toInt(), 2);
    EXPECT_EQ(block.value("periodFrames").toInt(), int(speaker->capability().periodFrames));
    EXPECT_DOUBLE_EQ(block.value("periodMs").toDouble(), speaker->capability().periodFrames * 1000.0 / 44100.0);
    EXPECT_EQ(block.value("maximumFrames").toInt(), int(speaker->capability().maximumFrames));

    // Eligible and running together gave connected above. These rows show that losing either one,
    // or both, is enough to clear it.
    struct Case {
        bool eligible, running;
        bool connected;
    };
    for (const Case c : {Case{false, true, false}, Case{true, false, false}, Case{false, false, false}})
        EXPECT_EQ(pa::deviceBlock(speaker.get(), c.eligible, c.running).value("connected").toBool(), c.connected)
            << c.eligible << c.running;

    // The source structs hold raw pointers, so speaker and mic must outlive each element built
    // from them.
    pa::OutputElementSource out{speaker.get(), true};
    expectOutputElementShape(pa::outputElement(out, true), true, "output");
    pa::InputElementSource in;
    in.device = mic.get();
    in.eligible = true;
    const QJsonObject i = pa::inputElement(in, true);
    expectInputElementShape(i, true, "input");
    EXPECT_TRUE(i.value("connected").toBool());
    EXPECT_FALSE(i.value("captureFailure").toBool());
    // The allowance is half a period rounded up by integer division: a period of 441 would give
    // 221, and 480 gives 240, which is 5 ms at 48000 Hz.
    const double allowance = (mic->capability().periodFrames + 1) / 2;
    EXPECT_EQ(i.value("inputPhaseAllowanceFrames").toDouble(), allowance);
    EXPECT_DOUBLE_EQ(i.value("inputPhaseAllowanceMs").toDouble(), allowance * 1000 / 48000);

    // A device that failed is never connected, and says why.
    sim::setStreamFormat(sim::deviceId(QStringLiteral("spk")) + 1, {2, 0, sim::SampleFormat::Int16});
    // The failure has to be latched before the element is rebuilt. The same source struct is used
    // again, so the changed result comes from the device's own state.
    ASSERT_TRUE(speaker->failed());
    const QJsonObject failed = pa::outputElement(out, true);
    EXPECT_FALSE(failed.value("connected").toBool());
    EXPECT_EQ(failed.value("nativeFailureReason").toString(), QStringLiteral("device-change"));
}

TEST(HostStatusObjects, NativeSafetyDecodesTheLeaseWordAndAdmission)
{
    // Both words carry the gate token from bit 8 up. In the lease word bit 0 means leased, the
    // value 2 means revoked, and a failure code starts at bit 2, so a leased word here is
    // 0x123401. The run word keeps safety flags in its low byte and the fault epoch from bit 32.
    const std::uint64_t gate = 0x1234;
    const std::uint32_t leased = std::uint32_t(gate << 8) | 1;
    struct Case {
        const char *name;
        std::uint64_t runWord;
        std::uint32_t lease;
        bool active, healthy, admission;
    };
    // Admission needs an active, healthy lease, no run-safety flag and equal tokens. A foreign
    // token or a flag closes admission but leaves active and healthy alone, and a revoked lease is
    // inactive yet still healthy.
    const Case cases[] = {
        {"leased on the live gate", gate << 8, leased, true, true, true},
        {"a run-safety flag closes admission", (gate << 8) | 0x02, leased, true, true, false},
        {"another gate token", (gate + 1) << 8, leased, true, true, false},
        {"a recorded failure", gate << 8, leased | (1u << 2), true, false, false},
        {"prepared, not leased", gate << 8, std::uint32_t(gate << 8), false, true, false},
        {"revoked", gate << 8, std::uint32_t(gate << 8) | 2, false, true, false},
        {"the fault epoch does not matter", (std::uint64_t(5) << 32) | (gate << 8), leased, true, true, true},
    };
    for (const Case &c : cases) {
        pa::NativeSafetyReading r;
        r.runSafetyWord = c.runWord;
        // Both lease readings are set equal, as for a lease that did not change while it was read.
        r.leaseWord = r.leaseWordAgain = c.lease;
        r.instance = 42;
        r.generation = 1;
        r.appliedGeneration = 3;
        r.appliedSequence = (std::uint64_t(1) << 60);
        const QJsonObject o = pa::nativeSafetyObject(r);
        expectShape(o, nativeSafetyKeys(), c.name);
        EXPECT_EQ(o.value("active").toBool(), c.active) << c.name;
        EXPECT_EQ(o.value("healthy").toBool(), c.healthy) << c.name;
        EXPECT_EQ(o.value("admissionOpen").toBool(), c.admission) << c.name;
        EXPECT_EQ(o.value("token").toDouble(), double(c.lease >> 8)) << c.name;
        // The names shift between struct and JSON: the reading's instance appears as session, and
        // its generation as instance.
        EXPECT_EQ(o.value("session").toString(), QStringLiteral("42"));
        EXPECT_EQ(o.value("instance").toString(), QStringLiteral("1"));
        EXPECT_EQ(o.value("appliedSequence").toString(), QStringLiteral("1152921504606846976"));
    }
}

TEST(HostStatusObjects, MonitorSafetyPolicyAndBlockedFlags)
{
    struct Case {
        bool allowed, copy, preview, additional;
        const char *policy;
        bool blocked, copyPresent;
    };
    // Any of the three kinds of copy sets copyPresent, but blocked also needs copying to be
    // disallowed. The second row has a copy that is allowed, so it is present and not blocked.
    const Case cases[] = {
        {true, false, false, false, "allow-copy", false, false},
        {true, true, false, false, "allow-copy", false, true},
        {false, true, true, false, "protect", true, true},
        {false, false, false, true, "protect", true, true},
    };
    for (const Case &c : cases) {
        const QJsonObject o = pa::monitorSafetyObject({c.allowed, c.copy, c.preview, c.additional, true});
        expectShape(o, monitorSafetyKeys(), "monitorSafety");
        EXPECT_EQ(o.value("policy").toString(), QString::fromLatin1(c.policy));
        EXPECT_EQ(o.value("blocked").toBool(), c.blocked);
        EXPECT_EQ(o.value("copyPresent").toBool(), c.copyPresent);
        EXPECT_TRUE(o.value("originalPlaybackManaged").toBool());
    }
}

} // namespace

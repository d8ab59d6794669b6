// Every property of the plug-in, the device, the streams and the controls: presence, settable, size and
// value; unlisted addresses; status codes; short buffers; the writes and their notices.

#include "DriverFixture.h"

#include <cmath>
#include <cstring>
#include <limits>

using namespace parv::driver_test;

namespace {

// Checks the property interface object by object: 1 is the plug-in, 3 the device, 4 and 8 its
// input and output streams, 9 and 10 the volume and mute controls. rows() holds the expected
// answers of a fresh driver, and one test walks it through the presence, settable, size and data
// calls. The others cover single values, refusals, short buffers and writes. Writing a new rate
// leaves a request, and PerformDeviceConfigurationChange makes the change with IO stopped; volume,
// mute and stream switches take effect at once and send notices. The last test loads the built
// bundle and checks its factory.
constexpr UInt32 G = kAudioObjectPropertyScopeGlobal;
constexpr UInt32 In = kAudioObjectPropertyScopeInput;
constexpr UInt32 Out = kAudioObjectPropertyScopeOutput;

// One address and what it must answer. size is in bytes and is compared with both
// GetPropertyDataSize and the count a read returns. For a string it is the 8 bytes of the
// CFStringRef, not the length of the text; for an empty list it is 0.
struct Row {
    AudioObjectID object;
    const char *selector;
    UInt32 scope;
    UInt32 element;
    UInt32 size;
    bool settable;
    std::vector<UInt32> words; // the value as 32-bit words (empty: not compared here)
    // Null means that the value is not compared as a string. Rows with a text leave words empty,
    // since the pointer cannot be known in advance.
    const char *text = nullptr; // a string value
};

// Takes the literal as an array of five characters, four plus the terminator, so a code of another
// length does not compile.
UInt32 F(const char (&c)[5]) { return fcc(c); }

// The values hold for the state a test starts in: 48 kHz, both streams active, volume 1.0 and mute
// off. If that state changes, the rows must change with it.
const std::vector<Row> &rows()
{
    // Built on first use. Structured values are spelled out as words: 0x3f800000 is 1.0f, and the
    // 52 bytes of srnd are a 12-byte header (0, 0, 2 channels) and two 20-byte descriptions
    // labelled 1 and 2. Two 16-byte ranges make the 32 bytes of nsr#, and two 56-byte ranged
    // formats the 112 of sfma.
    static const std::vector<Row> r = {
        {1, "bcls", G, 0, 4, false, {F("aobj")}},
        {1, "clas", G, 0, 4, false, {F("aplg")}},
        {1, "stdv", G, 0, 4, false, {0}},
        {1, "lmak", G, 0, 8, false, {}, "Parv"},
        {1, "ownd", G, 0, 4, false, {3}},
        {1, "dev#", G, 0, 4, false, {3}},
        {1, "rsrc", G, 0, 8, false, {}, ""},
        {3, "bcls", Out, 0, 4, false, {F("aobj")}},
        {3, "clas", In, 0, 4, false, {F("adev")}},
        {3, "stdv", G, 0, 4, false, {1}},
        {3, "lnam", G, 0, 8, false, {}, "Parv"},
        {3, "lmak", In, 0, 8, false, {}, "Parv"},
        {3, "lchn", G, 0, 8, false, {}, "Main"},
        {3, "lchn", Out, 1, 8, false, {}, "Left"},
        {3, "lchn", In, 2, 8, false, {}, "Right"},
        {3, "uid ", G, 0, 8, false, {}, "io.parv.live.v1"},
        {3, "muid", G, 0, 8, false, {}, "io.parv.model.v1"},
        {3, "tran", G, 0, 4, false, {F("virt")}},
        {3, "akin", G, 0, 4, false, {3}},
        {3, "clkd", G, 0, 4, false, {0}},
        {3, "livn", G, 0, 4, false, {1}},
        {3, "goin", G, 0, 4, false, {0}},
        {3, "hidn", G, 0, 4, false, {0}},
        {3, "nsr#", G, 0, 32, false, {}},
        {3, "nsrt", G, 0, 8, true, {}},
        {3, "ring", G, 0, 4, false, {16384}},
        {3, "stm#", G, 0, 8, false, {4, 8}},
        {3, "stm#", In, 0, 4, false, {4}},
        {3, "stm#", Out, 0, 4, false, {8}},
        {3, "ownd", G, 0, 16, false, {4, 8, 9, 10}},
        {3, "ownd", In, 0, 4, false, {4}},
        {3, "ownd", Out, 0, 12, false, {8, 9, 10}},
        {3, "ctrl", G, 0, 8, false, {9, 10}},
        {3, "ctrl", Out, 0, 8, false, {9, 10}},
        {3, "ctrl", In, 0, 0, false, {}},
        {3, "dflt", In, 0, 4, false, {1}},
        {3, "sflt", Out, 0, 4, false, {1}},
        {3, "ltnc", In, 0, 4, false, {2048}},
        {3, "ltnc", Out, 0, 4, false, {0}},
        {3, "saft", Out, 0, 4, false, {0}},
        {3, "dch2", In, 0, 8, false, {1, 2}},
        {3, "srnd", Out, 0, 52, false, {0, 0, 2, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0}},
        {4, "bcls", G, 0, 4, false, {F("aobj")}},
        {4, "clas", G, 0, 4, false, {F("astr")}},
        {4, "stdv", G, 0, 4, false, {3}},
        {4, "lnam", G, 0, 8, false, {}, "Parv Input"},
        {8, "lnam", G, 0, 8, false, {}, "Parv Output"},
        {4, "ownd", G, 0, 0, false, {}},
        {4, "sact", G, 0, 4, true, {1}},
        {8, "sact", G, 0, 4, true, {1}},
        {4, "sdir", G, 0, 4, false, {1}},
        {8, "sdir", G, 0, 4, false, {0}},
        {4, "term", G, 0, 4, false, {F("micr")}},
        {8, "term", G, 0, 4, false, {F("spkr")}},
        {8, "schn", G, 0, 4, false, {1}},
        {4, "ltnc", G, 0, 4, false, {0}},
        {4, "sfmt", G, 0, 40, true, {}},
        {8, "pft ", G, 0, 40, true, {}},
        {4, "sfma", G, 0, 112, false, {}},
        {8, "pfta", G, 0, 112, false, {}},
        {9, "bcls", G, 0, 4, false, {F("levl")}},
        {10, "bcls", G, 0, 4, false, {F("togl")}},
        {9, "clas", G, 0, 4, false, {F("vlme")}},
        {10, "clas", G, 0, 4, false, {F("mute")}},
        {9, "stdv", G, 0, 4, false, {3}},
        {9, "lnam", G, 0, 8, false, {}, "Monitor Volume"},
        {10, "lnam", G, 0, 8, false, {}, "Monitor Mute"},
        {10, "ownd", G, 0, 0, false, {}},
        {9, "cscp", G, 0, 4, false, {F("outp")}},
        {10, "celm", G, 0, 4, false, {0}},
        {9, "lcsv", G, 0, 4, true, {0x3f800000}},
        {9, "lcdv", G, 0, 4, true, {0}},
        {9, "lcdr", G, 0, 16, false, {}},
        {9, "lcsd", G, 0, 4, false, {}},
        {9, "lcds", G, 0, 4, false, {}},
        {10, "bcvl", G, 0, 4, true, {0}},
    };
    return r;
}

} // namespace

TEST_F(DriverFixture, EveryListedPropertyAnswersItsSizeSettableAndValue)
{
    for (const Row &row : rows()) {
        SCOPED_TRACE(std::to_string(row.object) + " " + row.selector + " element " + std::to_string(row.element));
        // F wants an array reference but the row holds a plain pointer. The cast works because the
        // selectors in rows() are four characters plus the terminator; a shorter one would be read
        // past its end.
        const AudioObjectPropertyAddress address{F(*reinterpret_cast<const char(*)[5]>(row.selector)), row.scope,
            row.element};
        EXPECT_TRUE(table->HasProperty(driver, row.object, 0, &address));
        // Neither 0 nor 1, so an answer that was not written cannot match.
        Boolean settable = 2;
        EXPECT_EQ(table->IsPropertySettable(driver, row.object, 0, &address, &settable), 0);
        EXPECT_EQ(settable, row.settable ? 1 : 0);
        UInt32 size = 0;
        EXPECT_EQ(table->GetPropertyDataSize(driver, row.object, 0, &address, 0, nullptr, &size), 0);
        EXPECT_EQ(size, row.size);
        // Must hold the largest row, which is 112 bytes.
        std::uint8_t data[128] = {};
        // Capacity on the way in, size of the returned value on the way out.
        UInt32 got = sizeof data;
        ASSERT_EQ(get(row.object, address.mSelector, data, got, row.scope, row.element), 0);
        EXPECT_EQ(got, row.size);
        if (row.text) {
            CFStringRef s;
            // The data is a reference, not text, so its 8 bytes are copied into s before Core
            // Foundation can use it.
            std::memcpy(&s, data, 8);
            char text[64] = {};
            ASSERT_TRUE(CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8));
            EXPECT_STREQ(text, row.text);
            CFRelease(s); // callers release; the constant survives it
            EXPECT_TRUE(CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8));
        }
        if (!row.words.empty()) {
            // The comparison below reads row.size bytes from words, so a row with too few words
            // has to stop here.
            ASSERT_EQ(row.words.size() * 4, row.size);
            EXPECT_EQ(std::memcmp(data, row.words.data(), row.size), 0);
        }
    }
}

TEST_F(DriverFixture, RatesFormatsAndDecibelRangeCarryTheirValues)
{
    EXPECT_EQ(value<Float64>(3, F("nsrt")), 48000.0);
    // Both rates are single values written as ranges with equal ends.
    AudioValueRange rates[2];
    UInt32 size = sizeof rates;
    ASSERT_EQ(get(3, F("nsr#"), rates, size), 0);
    EXPECT_EQ(rates[0].mMinimum, 44100.0);
    EXPECT_EQ(rates[0].mMaximum, 44100.0);
    EXPECT_EQ(rates[1].mMinimum, 48000.0);
    EXPECT_EQ(rates[1].mMaximum, 48000.0);
    const auto format = value<AudioStreamBasicDescription>(8, F("sfmt"));
    EXPECT_EQ(format.mSampleRate, 48000.0);
    EXPECT_EQ(format.mFormatID, F("lpcm"));
    // 9 is the float flag (1) plus the packed flag (8). Two channels of 32 bits give the 8 bytes
    // per frame.
    EXPECT_EQ(format.mFormatFlags, 9u);
    EXPECT_EQ(format.mBytesPerFrame, 8u);
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
    EXPECT_EQ(format.mBitsPerChannel, 32u);
    std::uint8_t ranged[112];
    // The earlier read stored its result size here, so the new capacity has to be set again.
    size = sizeof ranged;
    ASSERT_EQ(get(4, F("sfma"), ranged, size), 0);
    AudioStreamBasicDescription second;
    AudioValueRange secondRange;
    // An entry is a 40-byte format followed by a 16-byte rate range, 56 bytes in all. The second
    // entry therefore starts at 56 and its range at 96.
    std::memcpy(&second, ranged + 56, 40);
    std::memcpy(&secondRange, ranged + 96, 16);
    EXPECT_EQ(second.mSampleRate, 48000.0);
    EXPECT_EQ(secondRange.mMinimum, 48000.0);
    const auto range = value<AudioValueRange>(9, F("lcdr"));
    EXPECT_EQ(range.mMinimum, -96.0);
    EXPECT_EQ(range.mMaximum, 0.0);
}

TEST_F(DriverFixture, UnlistedAddressesAreAbsent)
{
    // Apart from zzzz, these selectors do exist in rows(), so what is absent is their combination
    // with the object, scope or element. The last case shows that a wildcard scope does not match
    // a listed one.
    struct Case {
        AudioObjectID object;
        UInt32 selector, scope, element;
    } cases[] = {
        {3, F("dflt"), G, 0},     // input or output only
        {3, F("lnam"), G, 1},     // main element only
        {3, F("lchn"), G, 3},     // elements 0 to 2
        {4, F("sact"), In, 0},    // streams: global only
        {9, F("bcvl"), G, 0},     // the mute's value, not the volume's
        {10, F("lcsv"), G, 0},
        {1, F("nsrt"), G, 0},
        {2, F("clas"), G, 0},     // no such object
        {11, F("clas"), G, 0},
        {3, F("zzzz"), G, 0},
        {3, F("clas"), F("****"), 0},
    };
    for (const Case &c : cases) {
        const AudioObjectPropertyAddress address{c.selector, c.scope, c.element};
        EXPECT_FALSE(table->HasProperty(driver, c.object, 0, &address)) << c.object << " " << c.selector;
    }
}

TEST_F(DriverFixture, EachEntryAnswersItsStatusCodes)
{
    const AudioObjectPropertyAddress name{F("lnam"), G, 0};
    const AudioObjectPropertyAddress unknown{F("zzzz"), G, 0};
    UInt32 size = 0;
    Boolean settable;
    CFStringRef s;
    // Points at the test's own table pointer. The functions behind it are the real ones but the
    // address is not the driver's, so the entries have to compare the reference itself to refuse
    // it.
    auto other = reinterpret_cast<AudioServerPlugInDriverRef>(&table);
    EXPECT_EQ(table->GetPropertyDataSize(other, 3, 0, &name, 0, nullptr, &size), kAudioHardwareBadObjectError);
    EXPECT_EQ(table->GetPropertyDataSize(driver, 7, 0, &name, 0, nullptr, &size), kAudioHardwareBadObjectError);
    EXPECT_EQ(table->GetPropertyDataSize(driver, 3, 0, nullptr, 0, nullptr, &size),
        kAudioHardwareIllegalOperationError);
    EXPECT_EQ(table->GetPropertyDataSize(driver, 3, 0, &unknown, 0, nullptr, &size),
        kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(table->GetPropertyDataSize(driver, 3, 0, &name, 0, nullptr, nullptr),
        kAudioHardwareIllegalOperationError);
    EXPECT_EQ(table->IsPropertySettable(driver, 3, 0, &name, nullptr), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(table->IsPropertySettable(driver, 3, 0, &unknown, &settable), kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(table->GetPropertyData(driver, 3, 0, &name, 0, nullptr, 8, &size, nullptr),
        kAudioHardwareIllegalOperationError);
    // One byte short of the 8-byte CFStringRef.
    EXPECT_EQ(table->GetPropertyData(driver, 3, 0, &name, 0, nullptr, 7, &size, &s), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(table->CreateDevice(driver, nullptr, nullptr, nullptr), kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(table->DestroyDevice(driver, 3), kAudioHardwareUnsupportedOperationError);
    // Null client info is accepted, but the object must be the device: stream 4 is refused.
    EXPECT_EQ(table->AddDeviceClient(driver, 3, nullptr), 0);
    EXPECT_EQ(table->AddDeviceClient(driver, 4, nullptr), kAudioHardwareBadObjectError);
    EXPECT_EQ(table->StartIO(other, 3, 1), kAudioHardwareBadObjectError);
    EXPECT_EQ(table->StartIO(driver, 8, 1), kAudioHardwareBadObjectError);
    // AddRef returns a count and no status, so a foreign reference is answered with 0.
    EXPECT_EQ(table->AddRef(other), 0u);
    void *found = nullptr;
    CFUUIDBytes elsewhere{};
    EXPECT_EQ(table->QueryInterface(driver, elsewhere, &found), E_NOINTERFACE);
    EXPECT_EQ(table->QueryInterface(driver, IUnknownUUID, nullptr), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(table->QueryInterface(driver, IUnknownUUID, &found), 0);
    EXPECT_EQ(found, driver);
    // The refused QueryInterface calls and the AddRef on other must not have raised the count, or
    // this would be above 3.
    EXPECT_EQ(table->AddRef(driver), 3u); // QueryInterface twice, then this
    EXPECT_EQ(table->Release(driver), 2u);

    // Writes.
    const Float64 rate = 44100;
    const UInt32 word = 1;
    const AudioObjectPropertyAddress uidd{F("uidd"), G, 0};
    EXPECT_EQ(table->SetPropertyData(driver, 1, 0, &uidd, 0, nullptr, 4, &word), kAudioHardwareUnknownPropertyError);
    const AudioObjectPropertyAddress clas{F("clas"), G, 0};
    EXPECT_EQ(table->SetPropertyData(driver, 3, 0, &clas, 0, nullptr, 4, &word), kAudioHardwareUnknownPropertyError);
    // The same write gets another status here: the device reports clas as unknown, the volume
    // control as an illegal operation.
    EXPECT_EQ(table->SetPropertyData(driver, 9, 0, &clas, 0, nullptr, 4, &word), kAudioHardwareIllegalOperationError);
    // The size is checked against the property's type: a Float32 brings 4 bytes where the rate
    // needs 8.
    EXPECT_EQ(set(3, F("nsrt"), Float32(44100)), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(set(3, F("nsrt"), rate + 1), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(set(4, F("sact"), Float64(0)), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(set(10, F("bcvl"), std::uint8_t(1)), kAudioHardwareBadPropertySizeError);
    AudioStreamBasicDescription format{44100, F("lpcm"), 9, 8, 1, 8, 2, 32, 0};
    // One wrong field is enough to refuse a format. With the channel count back at 2 the same
    // structure is accepted.
    format.mChannelsPerFrame = 1;
    EXPECT_EQ(set(4, F("sfmt"), format), kAudioDeviceUnsupportedFormatError);
    format.mChannelsPerFrame = 2;
    EXPECT_EQ(set(4, F("sfmt"), format), 0);
    format.mSampleRate = 96000;
    // Here the layout is right and the rate is not supported, which gives a different status from
    // a wrong layout.
    EXPECT_EQ(set(8, F("pft "), format), kAudioHardwareIllegalOperationError);
    // The accepted format write at 44100 left this one request and the refused writes left none.
    // The number in the request is the rate itself.
    EXPECT_EQ(requests(), std::vector<UInt64>{44100});
}

TEST_F(DriverFixture, ObjectListsReturnWholeEntriesThatFitOtherShortReadsFail)
{
    AudioObjectID ids[4] = {};
    UInt32 size = 11; // two whole ids fit
    ASSERT_EQ(get(3, F("ownd"), ids, size), 0);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(ids[0], 4u);
    EXPECT_EQ(ids[1], 8u);
    // Less than one id is still a success, with zero entries returned.
    size = 3;
    ASSERT_EQ(get(3, F("stm#"), ids, size), 0);
    EXPECT_EQ(size, 0u);
    Float64 rate;
    size = 4;
    EXPECT_EQ(get(3, F("nsrt"), &rate, size), kAudioHardwareBadPropertySizeError);
    AudioValueRange ranges[2];
    // One whole 16-byte range would fit into 31 bytes, but cutting to whole entries applies to
    // object lists and not to ranges.
    size = 31;
    EXPECT_EQ(get(3, F("nsr#"), ranges, size), kAudioHardwareBadPropertySizeError);
}

TEST_F(DriverFixture, EdgeCasesOfTheObjectModel)
{
    // UID translation.
    for (auto [uid, expected] : {std::pair{"io.parv.live.v1", 3u}, std::pair{"io.parv.live.v2", 0u}}) {
        CFStringRef s = CFStringCreateWithCString(nullptr, uid, kCFStringEncodingUTF8);
        // Neither expected result is 99, so a match shows that the call wrote the id, including
        // the 0 for an unknown UID.
        AudioObjectID id = 99;
        UInt32 size = 4;
        // The qualifier is the address of the CFStringRef, so its size is the 8 bytes of the
        // reference; the second call passes 4 and is refused.
        EXPECT_EQ(get(1, F("uidd"), &id, size, G, 0, 8, &s), 0);
        EXPECT_EQ(id, expected) << uid;
        size = 4;
        EXPECT_EQ(get(1, F("uidd"), &id, size, G, 0, 4, &s), kAudioHardwareBadPropertySizeError);
        // Balances CFStringCreateWithCString, which gives the caller ownership.
        CFRelease(s);
    }
    // The same rate: no request; an unsupported one: refused.
    EXPECT_EQ(set(3, F("nsrt"), Float64(48000)), 0);
    EXPECT_EQ(set(3, F("nsrt"), Float64(96000)), kAudioHardwareIllegalOperationError);
    EXPECT_TRUE(requests().empty());
    // Volume: clamped, floored at -96 dB, not-a-number refused.
    EXPECT_EQ(set(9, F("lcsv"), Float32(2.0f)), 0);
    EXPECT_EQ(value<Float32>(9, F("lcsv")), 1.0f);
    EXPECT_TRUE(notices().empty()) << "1.0 was already stored";
    // -120 dB lies under the floor, so the scalar becomes 0 and the decibel value reads back as
    // -96, not as -120.
    EXPECT_EQ(set(9, F("lcdv"), Float32(-120.0f)), 0);
    EXPECT_EQ(value<Float32>(9, F("lcsv")), 0.0f);
    EXPECT_EQ(value<Float32>(9, F("lcdv")), -96.0f);
    EXPECT_EQ(set(9, F("lcsv"), std::numeric_limits<Float32>::quiet_NaN()), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(set(9, F("lcdv"), Float32(-6.0f)), 0);
    // -6 dB is 10^(-0.3), about 0.501.
    EXPECT_NEAR(value<Float32>(9, F("lcsv")), std::pow(10.0f, -6.0f / 20.0f), 1e-6);
    // Two writes changed the volume, to 0 and to -6 dB, and each change sends two notices, for the
    // scalar and the decibel value. The clamped and the refused write add none.
    ASSERT_EQ(notices().size(), 4u);
    EXPECT_EQ(notices()[0].object, 9u);
    EXPECT_EQ(notices()[0].selector, F("lcsv"));
    EXPECT_EQ(notices()[1].selector, F("lcdv"));
    // Conversions in place.
    Float32 v = 0.5f;
    UInt32 size = 4;
    ASSERT_EQ(get(9, F("lcsd"), &v, size), 0);
    EXPECT_NEAR(v, 20 * std::log10(0.5f), 1e-5);
    // Below the floor the result is exactly 0, not the 10^-10 that the formula would give for -200
    // dB.
    v = -200;
    size = 4;
    ASSERT_EQ(get(9, F("lcds"), &v, size), 0);
    EXPECT_EQ(v, 0.0f);
    v = std::numeric_limits<Float32>::infinity();
    size = 4;
    EXPECT_EQ(get(9, F("lcds"), &v, size), kAudioHardwareIllegalOperationError);
    // Mute: the same value sends no notice.
    EXPECT_EQ(set(10, F("bcvl"), UInt32(0)), 0);
    EXPECT_EQ(notices().size(), 4u);
    // A non-zero word is stored as 1, so 7 reads back as 1. Unlike the volume, the change sends a
    // single notice.
    EXPECT_EQ(set(10, F("bcvl"), UInt32(7)), 0);
    EXPECT_EQ(value<UInt32>(10, F("bcvl")), 1u);
    EXPECT_EQ(notices().size(), 5u);
    // Owned objects by class.
    AudioObjectID ids[4];
    // The qualifier is a list of class ids that filters the result. The output scope owns 8, 9 and
    // 10, and the stream class leaves 8.
    const UInt32 streams = F("astr");
    size = sizeof ids;
    ASSERT_EQ(get(3, F("ownd"), ids, size, Out, 0, 4, &streams), 0);
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(ids[0], 8u);
    // These are the controls' base classes (bcls), not their own classes vlme and mute, so the
    // filter has to match on the base class.
    const UInt32 controls[2] = {F("levl"), F("togl")};
    size = sizeof ids;
    ASSERT_EQ(get(3, F("ownd"), ids, size, G, 0, 8, controls), 0);
    ASSERT_EQ(size, 8u);
    EXPECT_EQ(ids[0], 9u);
    EXPECT_EQ(ids[1], 10u);
    size = sizeof ids;
    // Six bytes are not a whole number of 4-byte class ids.
    EXPECT_EQ(get(3, F("ownd"), ids, size, G, 0, 6, controls), kAudioHardwareBadPropertySizeError);
    // A configuration change while a client runs IO.
    ASSERT_EQ(table->StartIO(driver, 3, 7), 0);
    EXPECT_EQ(value<UInt32>(3, F("goin")), 1u);
    EXPECT_EQ(table->PerformDeviceConfigurationChange(driver, 3, 44100, nullptr), kAudioHardwareIllegalOperationError);
    ASSERT_EQ(table->StopIO(driver, 3, 7), 0);
    EXPECT_EQ(table->PerformDeviceConfigurationChange(driver, 3, 96000, nullptr), kAudioHardwareBadObjectError);
    // The action number is the new rate in Hz. The device's rate and the stream's format both
    // follow it and must stay in step.
    EXPECT_EQ(table->PerformDeviceConfigurationChange(driver, 3, 44100, nullptr), 0);
    EXPECT_EQ(value<Float64>(3, F("nsrt")), 44100.0);
    EXPECT_EQ(value<AudioStreamBasicDescription>(4, F("sfmt")).mSampleRate, 44100.0);
}

TEST_F(DriverFixture, AStreamSwitchIsReportedOutsideTheDriversLock)
{
    // The listener reads the stream's format back, which takes the driver's state lock: reporting under
    // that lock would deadlock here.
    Float64 seenRate = 0;
    // Has to run before set() returns, as seenRate is checked right after it. The lambda holds
    // seenRate by reference, so it must not be called once the test body has ended.
    onNotice = [&](AudioObjectID object) { seenRate = value<AudioStreamBasicDescription>(object, F("sfmt")).mSampleRate; };
    ASSERT_EQ(set(4, F("sact"), UInt32(0)), 0);
    // The format stays readable while the stream is switched off.
    EXPECT_EQ(seenRate, 48000.0);
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].object, 4u);
    EXPECT_EQ(notices()[0].selector, F("sact"));
    EXPECT_EQ(set(4, F("sact"), UInt32(0)), 0);
    EXPECT_EQ(notices().size(), 1u) << "no change, no notice";
    EXPECT_EQ(value<UInt32>(4, F("sact")), 0u);
}

TEST(ParvAudioBundle, FactoryAnswersOnlyTheServerPlugInType)
{
    // RTLD_LOCAL keeps the module's symbols out of the global lookup, so the factory is found
    // through the handle.
    void *module = dlopen(PARV_AUDIO_DRIVER_BUNDLE "/Contents/MacOS/ParvAudio", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto factory = reinterpret_cast<AudioServerPlugInFactory>(dlsym(module, "ParvAudio_Create"));
    ASSERT_NE(factory, nullptr);
    // The factory expects a plug-in type, so the UUID of the driver interface is refused just like
    // null.
    EXPECT_EQ(factory(nullptr, &kAudioServerPlugInDriverInterfaceUUID), nullptr);
    EXPECT_EQ(factory(nullptr, nullptr), nullptr);
    EXPECT_NE(factory(nullptr, &kAudioServerPlugInTypeUUID), nullptr);
    // dlsym takes the mangled symbol name; this one is parv::audiodriver::gParvRing.
    EXPECT_EQ(dlsym(module, "_ZN4parv11audiodriver9gParvRingE"), nullptr) << "only the factory is exported";
    dlclose(module);
}

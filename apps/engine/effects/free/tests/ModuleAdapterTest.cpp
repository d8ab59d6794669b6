// The free effects as native modules: manifest defaults against the adapter's tables, block and event
// checks with their statuses, sample-accurate events, the delay's reported tail, mono, the state's JSON
// round trip and its refusals, and the real-time rule for every kind.

#include "effects/free/ModuleAdapter.h"

#include <parv/testing/RealtimeGuard.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using parv::freefx::ModuleAdapter;
using parv::modules::Block;
using parv::modules::Events;
using parv::modules::Format;
using parv::modules::ParameterEvent;
using Kind = ModuleAdapter::Kind;

// Q_INIT_RESOURCE can't be used inside a namespace, so the wrapper stands outside the anonymous
// one below.
static void initManifestResources() { Q_INIT_RESOURCE(parv_module_manifests); }

namespace {

constexpr Kind kKinds[] = {Kind::Input, Kind::StereoPosition, Kind::Equalizer8, Kind::VoiceDelay};

std::vector<std::uint8_t> bytes(const std::string &s)
{
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

std::string text(const std::vector<std::uint8_t> &b)
{
    return std::string(b.begin(), b.end());
}

// A prepared adapter with a block's buffers.
struct Rig {
    // A constructor can't use ASSERT_TRUE, which returns from the function, so a failed prepare is
    // recorded and the test goes on. The output starts at 7.0, a value that processing 0.5 isn't
    // expected to give, to reveal a block that was never written.
    explicit Rig(Kind kind, Format format = {48000, 2, 256}) : adapter(kind), format(format)
    {
        std::string error;
        EXPECT_TRUE(adapter.prepare(format, error)) << error;
        in.assign(format.maxFrames * format.channels, 0.5f);
        out.assign(format.maxFrames * format.channels, 7.0f);
    }
    // The frame count is passed on unchecked, so a test can ask for 0 or more than the buffers
    // hold and expect a refusal. The position stays at 1000 from call to call.
    Block block(std::uint64_t frames)
    {
        return Block{in.data(), nullptr, out.data(), frames, format.maxFrames, position};
    }
    // An empty list is passed as a null pointer with a count of 0, which the adapter has to
    // accept.
    bool run(std::vector<ParameterEvent> events, std::uint64_t frames = 256)
    {
        return adapter.process(block(frames), Events{events.empty() ? nullptr : events.data(), events.size()});
    }
    ModuleAdapter adapter;
    Format format;
    std::vector<float> in, out;
    std::uint64_t position = 1000;
};

// valuesText goes in as it is, so a test can supply a malformed array. extra follows the values
// and has to bring its own leading comma.
std::string stateWith(Kind kind, const std::string &valuesText, const std::string &extra = "")
{
    return std::string("{\"schemaVersion\":1,\"typeId\":\"") + ModuleAdapter::typeId(kind) + "\",\"values\":"
           + valuesText + extra + "}";
}

std::string numbers(int count, double value = 0.0)
{
    std::string s = "[";
    for (int i = 0; i < count; ++i)
        s += (i ? "," : "") + std::to_string(value);
    return s + "]";
}

} // namespace

TEST(ModuleAdapter, DefaultsPlacedByTheManifestsEventIdsEqualTheTables)
{
    // The manifest is compiled in as a Qt resource, and it has to be registered before QFile can
    // open the path.
    initManifestResources();
    QFile file(QStringLiteral(":/parv/modules/effects/free/manifest.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray effects = QJsonDocument::fromJson(file.readAll()).object().value("effects").toArray();
    ASSERT_EQ(effects.size(), 4);
    for (Kind kind : kKinds) {
        QJsonObject effect;
        for (const QJsonValue &e : effects)
            if (e.toObject().value("typeId").toString() == QString::fromLatin1(ModuleAdapter::typeId(kind)))
                effect = e.toObject();
        ASSERT_FALSE(effect.isEmpty()) << ModuleAdapter::typeId(kind);
        // Starts at zero, so a slot that the manifest doesn't mention must also be 0 in the
        // adapter's table.
        ModuleAdapter::Values placed{};
        const QJsonObject params = effect.value("parameters").toObject();
        // A parameter comes in one of two shapes: a single slot named by eventId, or an array of
        // defaults whose entry i lands in slot eventIdBase + i * eventStride.
        for (const QString &key : params.keys()) {
            const QJsonObject p = params.value(key).toObject();
            auto number = [](const QJsonValue &v) { return v.isBool() ? (v.toBool() ? 1.0 : 0.0) : v.toDouble(); };
            if (p.contains("eventId")) {
                // at() throws for an id outside the slots, so a wrong manifest entry fails the
                // test and can't write past the table.
                placed.at(p.value("eventId").toInt()) = number(p.value("default"));
            } else {
                const QJsonArray values = p.value("default").toArray();
                for (int i = 0; i < values.size(); ++i)
                    placed.at(p.value("eventIdBase").toInt() + i * p.value("eventStride").toInt()) = number(values[i]);
            }
        }
        const ModuleAdapter::Values table = ModuleAdapter::defaults(kind);
        for (std::size_t i = 0; i < ModuleAdapter::kSlots; ++i)
            EXPECT_EQ(placed[i], table[i]) << ModuleAdapter::typeId(kind) << " slot " << i;
        for (int rate : {44100, 48000, 96000})
            EXPECT_TRUE(ModuleAdapter::validValues(kind, Format{rate, 2, 512}, table));
    }
    // A value that names no kind gets an empty id, a zeroed table and a plain false, with no
    // exception.
    EXPECT_STREQ(ModuleAdapter::typeId(Kind(7)), "");
    EXPECT_EQ(ModuleAdapter::defaults(Kind(7)), ModuleAdapter::Values{});
    EXPECT_FALSE(ModuleAdapter::validValues(Kind(7), Format{48000, 2, 512}, ModuleAdapter::Values{}));
}

TEST(ModuleAdapter, BlocksAndEventListsAreRefusedWithTheirStatusAndNothingApplied)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Status 2 stands for a block or list of the wrong shape, status 3 for events with bad
    // contents.
    struct Case {
        const char *name;
        std::vector<ParameterEvent> events;
        std::uint64_t frames;
        std::int32_t status;
    };
    // The list of 65 events also carries serial 1, below the 10 already applied, yet expects
    // status 2: the count is judged before the serials. In the row with a later group, the change
    // at frame 4 is valid by itself but must not stick when frame 5 asks for 25 dB, so the whole
    // list has to be checked before any of it is applied.
    const std::vector<Case> cases = {
        {"no frames", {}, 0, 2},
        {"beyond max frames", {}, 257, 2},
        {"65 events", std::vector<ParameterEvent>(65, ParameterEvent{2, 0, 0.0, 1}), 256, 2},
        {"frame equal to frames", {{2, 256, -6.0, 1}}, 256, 3},
        {"frames going back", {{2, 10, -6.0, 1}, {2, 9, -6.0, 2}}, 256, 3},
        {"unknown id", {{6, 0, 1.0, 1}}, 256, 3},
        {"id 0", {{0, 0, 1.0, 1}}, 256, 3},
        {"NaN value", {{2, 0, nan, 1}}, 256, 3},
        {"serials going down", {{2, 0, -6.0, 5}, {2, 3, -3.0, 4}}, 256, 3},
        {"first serial below the last applied", {{2, 0, -6.0, 1}}, 256, 3},
        {"a group left invalid", {{2, 4, -6.0, 11}, {5, 4, 30.0, 11}}, 256, 3},
        {"a later group invalid", {{2, 4, -6.0, 11}, {2, 5, 25.0, 12}}, 256, 3},
        {"flag 0.5", {{1, 0, 0.5, 11}}, 256, 3},
    };
    for (const Case &c : cases) {
        Rig rig(Kind::Input);
        // Gives the adapter a last serial of 10, which the refused lists must leave in place.
        ASSERT_TRUE(rig.run({{2, 0, 0.0, 10}})) << "serial 10 applied";
        const ModuleAdapter::Values before = rig.adapter.values();
        // The setup block has overwritten the output, so the marker value is put back before the
        // refused call.
        std::fill(rig.out.begin(), rig.out.end(), 7.0f);
        EXPECT_FALSE(rig.run(c.events, c.frames)) << c.name;
        EXPECT_EQ(rig.adapter.snapshot().status, c.status) << c.name;
        EXPECT_EQ(rig.adapter.values(), before) << c.name;
        EXPECT_EQ(rig.out[0], 7.0f) << c.name << ": output untouched";
        EXPECT_EQ(rig.adapter.snapshot().lastSerial, 10u) << c.name;
        // A block without events is enough to clear the status; a refusal doesn't block the calls
        // after it.
        ASSERT_TRUE(rig.run({})) << c.name;
        EXPECT_EQ(rig.adapter.snapshot().status, 0) << c.name << ": a good block clears the status";
    }

    Rig rig(Kind::Input);
    std::vector<float> in(256);
    // In turn: no input, no output, a block of 16 frames against a stated maximum of 15, and a
    // null event list that claims one entry.
    EXPECT_FALSE(rig.adapter.process(Block{nullptr, nullptr, rig.out.data(), 16, 256, 0}, Events{}));
    EXPECT_FALSE(rig.adapter.process(Block{in.data(), nullptr, nullptr, 16, 256, 0}, Events{}));
    EXPECT_FALSE(rig.adapter.process(Block{in.data(), nullptr, rig.out.data(), 16, 15, 0}, Events{}));
    EXPECT_FALSE(rig.adapter.process(Block{in.data(), nullptr, rig.out.data(), 16, 256, 0}, Events{nullptr, 1}));
    EXPECT_EQ(rig.adapter.snapshot().status, 2);

    // The block itself is well formed, with input and output sharing one buffer, so the missing
    // prepare is what gets it refused.
    ModuleAdapter unprepared(Kind::Input);
    EXPECT_FALSE(unprepared.process(Block{in.data(), nullptr, in.data(), 16, 256, 0}, Events{}));
    EXPECT_EQ(unprepared.snapshot().status, 2);
}

TEST(ModuleAdapter, EventsApplyAtTheirFrameInListOrder)
{
    Rig rig(Kind::Input);
    // An out-of-range value followed by a good one at the same frame: the group is checked as a whole.
    ASSERT_TRUE(rig.run({{2, 100, 40.0, 1}, {2, 100, -20.0, 2}, {4, 100, 80.0, 3}}));
    // 40 dB would be refused as a final gain, but the second event at frame 100 replaces it before
    // the group is judged.
    EXPECT_EQ(rig.adapter.values()[2], -20.0);
    EXPECT_EQ(rig.adapter.snapshot().lastSerial, 3u) << "also for an event that changed nothing";
    // Samples are interleaved, so the left sample of frame n sits at index 2 * n.
    EXPECT_EQ(rig.out[2 * 99], 0.5f) << "unity before the event's frame";
    EXPECT_LT(rig.out[2 * 100], 0.5f) << "the gain starts gliding at the event's frame";
    // The block started at position 1000 and held 256 frames.
    EXPECT_EQ(rig.adapter.snapshot().endPosition, 1256u);
    EXPECT_EQ(rig.adapter.snapshot().inputPeak, 0.5f);
    EXPECT_EQ(rig.adapter.snapshot().status, 0);

    // An equal value changes nothing but the serial.
    ASSERT_TRUE(rig.run({{2, 0, -20.0, 9}}));
    EXPECT_EQ(rig.adapter.snapshot().lastSerial, 9u);
}

TEST(ModuleAdapter, DelayReportsItsTailOnlyWhileEnabled)
{
    Rig rig(Kind::VoiceDelay);
    EXPECT_EQ(rig.adapter.snapshot().tailFrames, 0u);
    // Two events may share a serial. Slot 3 is the delay time in milliseconds and slot 5 the
    // feedback.
    ASSERT_TRUE(rig.run({{3, 0, 1500.0, 1}, {5, 0, 0.85, 1}}));
    EXPECT_EQ(rig.adapter.snapshot().tailFrames, 0u) << "disabled";
    ASSERT_TRUE(rig.run({{1, 0, 1.0, 2}}));
    // 1500 ms is 72,000 frames at 48 kHz; times 87, plus 4800, that gives 6,268,800 frames.
    const std::uint32_t tail = 4800 + 1500 * 48 * 87;
    EXPECT_EQ(rig.adapter.snapshot().tailFrames, tail);
    // The tail follows from the settings, which survive both a reset and a new prepare, so the
    // figure must not change.
    rig.adapter.reset();
    EXPECT_EQ(rig.adapter.snapshot().tailFrames, tail);
    std::string error;
    ASSERT_TRUE(rig.adapter.prepare(Format{48000, 2, 256}, error));
    EXPECT_EQ(rig.adapter.snapshot().tailFrames, tail);
    EXPECT_EQ(rig.adapter.snapshot().latencyFrames, 0u);
    // Feedback is checked in single precision: 0.850000023841858 passes, 0.8500001 does not.
    EXPECT_TRUE(rig.run({{5, 0, 0.850000023841858, 3}}));
    EXPECT_FALSE(rig.run({{5, 0, 0.8500001, 4}}));
}

TEST(ModuleAdapter, FormatAndRateLimitsAtPrepare)
{
    struct Case {
        const char *name;
        Format format;
        const char *error;
    };
    const Case cases[] = {
        {"32 kHz", {32000, 2, 256}, "unsupported free-effect format"},
        {"3 channels", {48000, 3, 256}, "unsupported free-effect format"},
        {"0 frames", {48000, 2, 0}, "unsupported free-effect format"},
        {"1025 frames", {48000, 2, 1025}, "unsupported free-effect format"},
    };
    for (const Case &c : cases) {
        // A new adapter for each row, so that no earlier prepare can affect the result.
        ModuleAdapter a(Kind::Equalizer8);
        std::string error;
        EXPECT_FALSE(a.prepare(c.format, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }

    // A band at 19900 Hz: valid at 48 kHz, not at 44.1 kHz; a delay low-pass at 21000 Hz valid at 48 kHz.
    ModuleAdapter::Values eq = ModuleAdapter::defaults(Kind::Equalizer8);
    eq[172] = 19900.0;
    EXPECT_TRUE(ModuleAdapter::validValues(Kind::Equalizer8, Format{48000, 2, 256}, eq));
    EXPECT_FALSE(ModuleAdapter::validValues(Kind::Equalizer8, Format{44100, 2, 256}, eq));
    ModuleAdapter a(Kind::Equalizer8);
    std::string error;
    // Restore runs on an adapter that has no format yet, so it can't turn down a band for being
    // too high at 44.1 kHz. That check falls to prepare, which is why the same state is refused
    // there with a different text.
    ASSERT_TRUE(a.restore(bytes(stateWith(Kind::Equalizer8, [&] {
        QJsonArray v;
        for (double x : eq)
            v.append(x);
        return QJsonDocument(v).toJson(QJsonDocument::Compact).toStdString();
    }())), error)) << error;
    EXPECT_FALSE(a.prepare(Format{44100, 2, 256}, error));
    EXPECT_EQ(error, "invalid free-effect state");
    EXPECT_FALSE(a.process(Block{}, Events{}));
    EXPECT_EQ(a.snapshot().status, 2) << "a failed prepare refuses every block";
    // The failure isn't final: the same adapter can still be prepared at a rate that suits its
    // state.
    EXPECT_TRUE(a.prepare(Format{48000, 2, 256}, error)) << error;

    ModuleAdapter::Values delay = ModuleAdapter::defaults(Kind::VoiceDelay);
    delay[7] = 21000.0;
    EXPECT_TRUE(ModuleAdapter::validValues(Kind::VoiceDelay, Format{48000, 2, 256}, delay));
    delay[6] = 21000.0; // not below the low-pass
    EXPECT_FALSE(ModuleAdapter::validValues(Kind::VoiceDelay, Format{48000, 2, 256}, delay));
    delay = ModuleAdapter::defaults(Kind::VoiceDelay);
    delay[150] = std::numeric_limits<double>::infinity(); // unused slots must still be finite
    EXPECT_FALSE(ModuleAdapter::validValues(Kind::VoiceDelay, Format{48000, 2, 256}, delay));
}

TEST(ModuleAdapter, MonoFeedsBothChannelsAndWritesOnlyTheLeft)
{
    Rig rig(Kind::StereoPosition, Format{48000, 1, 64});
    ASSERT_TRUE(rig.run({{2, 0, 1.0, 1}}, 64)); // balance fully right
    // Makes the balance gains jump to 0 on the left and 1 on the right, so no glide blurs the
    // values checked below.
    rig.adapter.reset();
    // One float more than the 64 mono frames need, to catch a write that assumes two channels.
    std::vector<float> in(64, 0.25f), out(65, 9.0f);
    in[3] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(rig.adapter.process(Block{in.data(), nullptr, out.data(), 64, 64, 0}, Events{}));
    EXPECT_EQ(out[10], 0.0f) << "left gain 0";
    EXPECT_EQ(out[64], 9.0f) << "nothing beyond one channel per frame";
    // The left result is 0 throughout, so a peak of 0.25 can come from nowhere but the right
    // channel, which is computed though it isn't written.
    EXPECT_EQ(rig.adapter.snapshot().outputPeak, 0.25f) << "the right result counts";
    EXPECT_EQ(rig.adapter.snapshot().inputPeak, 0.25f) << "NaN counts as 0";
}

TEST(ModuleAdapter, StateRoundTripsAsCompactJson)
{
    for (Kind kind : kKinds) {
        Rig rig(kind);
        // The values added below, such as 1/3 and 0.1, have no exact binary form, so the state
        // must print enough digits to bring back the same double.
        std::vector<ParameterEvent> events = {{1, 0, 0.0, 1}};
        if (kind == Kind::Equalizer8)
            events.push_back({103, 5, 1.0 / 3.0, 2}), events.push_back({174, 5, 0.1, 3});
        else
            events.push_back({2, 5, kind == Kind::VoiceDelay ? 2.0 : -0.1 / 3.0, 2});
        ASSERT_TRUE(rig.run(events));
        const std::vector<std::uint8_t> state = rig.adapter.serialize();
        const std::string s = text(state);
        // rfind with position 0 tests for a prefix, which also fixes the order of the fields in
        // the text.
        EXPECT_EQ(s.rfind(std::string("{\"schemaVersion\":1,\"typeId\":\"") + ModuleAdapter::typeId(kind)
                              + "\",\"values\":[",
                          0),
                  0u)
            << s.substr(0, 80);
        EXPECT_EQ(s.find(' '), std::string::npos);
        // 16384 bytes is the most that restore takes; the refusal test below sends one byte more.
        EXPECT_LE(state.size(), 16384u);

        ModuleAdapter copy(kind);
        std::string error;
        ASSERT_TRUE(copy.restore(state, error)) << error;
        // Comparing bits is stricter than ==, which would treat 0.0 and -0.0 as equal.
        for (std::size_t i = 0; i < ModuleAdapter::kSlots; ++i)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(copy.values()[i]), std::bit_cast<std::uint64_t>(rig.adapter.values()[i]))
                << ModuleAdapter::typeId(kind) << " slot " << i;
        // The source had reached serial 2 or 3. The state doesn't carry it, and a restored adapter
        // starts again at 1.
        EXPECT_EQ(copy.snapshot().lastSerial, 1u);
        EXPECT_EQ(copy.serialize(), state);
    }
}

TEST(ModuleAdapter, RestoreRefusesWithItsTextsAndChangesNothing)
{
    const Kind k = Kind::Input;
    struct Case {
        std::string state, error;
    };
    // The rows follow the order of the checks. 16385 spaces aren't JSON either, but the size is
    // judged first. An array is valid JSON and still refused, as the top level has to be an
    // object. In the non-numeric row, the opening bracket of 175 numbers is swapped for a comma
    // and put behind "[true", giving 176 entries, so the shape passes and the type check is
    // reached.
    const Case cases[] = {
        {std::string(16385, ' '), "free-effect state too large"},
        {"{\"schemaVersion\":1", "invalid free-effect state JSON"},
        {"[1,2]", "invalid free-effect state JSON"},
        {stateWith(k, numbers(176), ",\"extra\":1"), "free-effect state version/type/shape mismatch"},
        {stateWith(k, numbers(175)), "free-effect state version/type/shape mismatch"},
        {stateWith(Kind::VoiceDelay, numbers(176)), "free-effect state version/type/shape mismatch"},
        {"{\"schemaVersion\":2,\"typeId\":\"free.input\",\"values\":" + numbers(176) + "}",
         "free-effect state version/type/shape mismatch"},
        {stateWith(k, "[true" + numbers(175).replace(0, 1, ",")), "non-numeric free-effect state"},
        {stateWith(k, numbers(176)), "invalid free-effect parameter state"}, // slope 0
    };
    for (const Case &c : cases) {
        Rig rig(k);
        ASSERT_TRUE(rig.run({{2, 0, -6.0, 4}}));
        const ModuleAdapter::Values before = rig.adapter.values();
        // Filled beforehand to show that a refusal replaces old text and doesn't append to it.
        std::string error = "stale";
        EXPECT_FALSE(rig.adapter.restore(bytes(c.state), error)) << c.error;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(rig.adapter.values(), before);
        EXPECT_EQ(rig.adapter.snapshot().lastSerial, 4u);
    }

    // After a restore the serial reads 1, so an event with serial 0 is refused.
    Rig rig(k);
    std::string error;
    // The source adapter was never prepared: serialize works on the default values without a
    // format.
    ASSERT_TRUE(rig.adapter.restore(ModuleAdapter(k).serialize(), error)) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(rig.run({{2, 0, -6.0, 0}}));
    EXPECT_EQ(rig.adapter.snapshot().status, 3);
    // A serial equal to the last one is accepted; only a lower one is refused.
    EXPECT_TRUE(rig.run({{2, 0, -6.0, 1}}));
}

TEST(ModuleAdapter, ProcessWithEventsIsRealtimeSafeForEveryKind)
{
    struct Case {
        Kind kind;
        std::uint32_t id;
        double a, b; // two values in range for that slot
    };
    // Both values are valid for their slot, and the events switch between them, so no event is a
    // repeat that changes nothing.
    const Case cases[] = {
        {Kind::Input, 2, -6.0, 3.0},
        {Kind::StereoPosition, 2, -0.5, 0.5},
        {Kind::Equalizer8, 103, -6.0, 6.0},
        {Kind::VoiceDelay, 3, 100.0, 400.0},
    };
    for (const Case &c : cases) {
        Rig rig(c.kind);
        // Serial 1 is used up here, so the loop below starts at 2. For the delay, slot 1 is the
        // switch that turns it on.
        ASSERT_TRUE(rig.run({{1, 0, 1.0, 1}}));
        // The list is allocated before the guard starts and refilled in place. Rig::run would
        // build a new vector for each call and trip the guard.
        std::vector<ParameterEvent> events(3);
        bool ran = true;
        parv::testing::RealtimeGuard guard;
        for (std::uint64_t b = 0; b < 40; ++b) {
            // The events fall at frames 0, 60 and 120. Serials run on without a gap, 2 to 4 in the
            // first block and 5 to 7 in the second, since a falling serial would be refused.
            for (std::size_t e = 0; e < events.size(); ++e)
                events[e] = ParameterEvent{c.id, std::uint32_t(60 * e), (b + e) % 2 ? c.a : c.b, 2 + b * 3 + e};
            // process stands left of &&, so it still runs after an earlier block has failed.
            ran = rig.adapter.process(rig.block(256), Events{events.data(), events.size()}) && ran;
            (void)rig.adapter.snapshot();
        }
        rig.adapter.reset();
        // Read before the assertions, so that nothing they allocate is counted.
        const bool clean = guard.clean();
        EXPECT_TRUE(ran) << ModuleAdapter::typeId(c.kind) << " status " << rig.adapter.snapshot().status;
        EXPECT_TRUE(clean) << ModuleAdapter::typeId(c.kind);
    }
}

TEST(ModuleAdapter, TheGraphPreparesRestoresAndRunsEveryKind)
{
    for (Kind kind : kKinds) {
        ModuleAdapter source(kind);
        std::string error;
        ASSERT_TRUE(source.prepare(Format{96000, 2, 128}, error)) << error;
        // The instance takes ownership of a second adapter and gets the first one's state, so
        // defaults written by serialize must pass through the graph's own prepare.
        auto instance = parv::session::NativeModuleInstance::prepare(std::make_unique<ModuleAdapter>(kind),
                                                                     Format{96000, 2, 128}, error, source.serialize());
        ASSERT_TRUE(instance) << ModuleAdapter::typeId(kind) << ": " << error;
        EXPECT_EQ(instance->prepared.status, 0);
        std::vector<float> in(256, 0.25f), out(256, 3.0f);
        const Block block{in.data(), nullptr, out.data(), 128, 128, 0};
        EXPECT_TRUE(parv::modules::processChecked(*instance->processor, instance->format, block, Events{}))
            << ModuleAdapter::typeId(kind);
        // Index 255 is the right sample of the last frame, so the block was written to its end.
        EXPECT_NE(out[255], 3.0f);
    }
}

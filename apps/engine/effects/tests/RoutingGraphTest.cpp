// The routing matrix: validation in order, the fixed sums while disabled, gain glides and insert resets.

#include "effects/RoutingGraph.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using namespace parv::routing;

namespace {

Config withGroups(std::uint64_t groups)
{
    Config c;
    c.enabled = true;
    c.groupCount = groups;
    return c;
}

// Nodes share one numbering: 0 to 4 are sources, 5 to 12 groups and 13 to 16 sinks, so sink 1 of
// process is node 14 here. The edge is appended without a bounds check, so callers must stay
// within the 64 edges a configuration may hold.
void addEdge(Config &c, std::uint8_t from, std::uint8_t to, float gain = 1.0f, bool preFader = false)
{
    c.edges[c.edgeCount++] = Edge{from, to, gain, preFader};
}

// Each level is twice the one before, so a sum tells which sources went into it: 1.9 can only be
// 0.1 + 0.2 + 1.6.
std::array<Frame, 5> sources()
{
    return {Frame{0.1f, 0.1f}, Frame{0.2f, 0.2f}, Frame{0.4f, 0.4f}, Frame{0.8f, 0.8f}, Frame{1.6f, 1.6f}};
}

} // namespace

TEST(RoutingGraph, ValidationReportsTheFirstError)
{
    struct Case
    {
        const char *name;
        std::function<void(Config &)> edit;
        int rate;
        std::string message;
    };
    // The capacity cases raise only the counts, so no array is written past its end. 20 kHz is
    // refused at 44100 Hz although half that rate is 22050 Hz, so the limit lies below the Nyquist
    // frequency. Two edges between the same nodes are duplicates only if their taps match too.
    const Case cases[] = {
        {"9 groups", [](Config &c) { c.groupCount = 9; }, 48000, "routing capacity exceeded"},
        {"65 edges", [](Config &c) { c.edgeCount = 65; }, 48000, "routing capacity exceeded"},
        {"5 inserts", [](Config &c) { c.groupCount = 1, c.groups[0].insertCount = 5; }, 48000, "routing capacity exceeded"},
        {"rate 7999", [](Config &) {}, 7999, "unsupported routing sample rate"},
        {"rate 96001", [](Config &) {}, 96001, "unsupported routing sample rate"},
        {"rate 8000", [](Config &) {}, 8000, "ok"},
        {"20 kHz insert at 48 kHz", [](Config &c) {
             c.groupCount = 1, c.groups[0].insertCount = 1, c.groups[0].inserts[0].frequency = 20000;
         }, 48000, "ok"},
        {"20 kHz insert at 44.1 kHz", [](Config &c) {
             c.groupCount = 1, c.groups[0].insertCount = 1, c.groups[0].inserts[0].frequency = 20000;
         }, 44100, "invalid routing parameter"},
        {"group into itself", [](Config &c) { c.groupCount = 1, addEdge(c, 5, 5); }, 48000, "routing cycle"},
        {"two-group cycle", [](Config &c) { c.groupCount = 2, addEdge(c, 5, 6), addEdge(c, 6, 5); }, 48000,
         "routing cycle"},
        {"duplicate", [](Config &c) { addEdge(c, 0, 13), addEdge(c, 0, 13); }, 48000, "duplicate routing edge and tap"},
        {"pre and post between groups", [](Config &c) { c.groupCount = 2, addEdge(c, 5, 6), addEdge(c, 5, 6, 1, true); },
         48000, "ok"},
        {"pre-fader from a source", [](Config &c) { addEdge(c, 0, 13, 1, true); }, 48000,
         "invalid source, group, sink or source pre-fader tap"},
        {"edge to a source", [](Config &c) { addEdge(c, 0, 1); }, 48000,
         "invalid source, group, sink or source pre-fader tap"},
        {"edge from a sink", [](Config &c) { addEdge(c, 13, 14); }, 48000,
         "invalid source, group, sink or source pre-fader tap"},
        {"NaN fader", [](Config &c) { c.groupCount = 1, c.groups[0].gain = NAN; }, 48000, "invalid routing parameter"},
    };
    for (const Case &c : cases) {
        Config config;
        c.edit(config);
        // Starting from an error shows that validate itself writes the ok value for an accepted
        // case.
        Error error = Error::Capacity;
        EXPECT_EQ(validate(config, c.rate, &error), c.message == "ok") << c.name;
        EXPECT_EQ(errorMessage(error), c.message) << c.name;
    }
    EXPECT_STREQ(errorMessage(Error(7)), "unknown routing error");
    RoutingGraph graph(48000);
    Config bad;
    addEdge(bad, 0, 13);
    addEdge(bad, 0, 13);
    // A refused configuration is not installed; the graph keeps the one it had, here one without
    // edges.
    EXPECT_FALSE(graph.configure(bad));
    EXPECT_EQ(graph.installed().edgeCount, 0u);
}

TEST(RoutingGraph, DisabledSumsMatchTheDirectConfiguration)
{
    // The first graph is never configured, so it shows the fixed sums.
    RoutingGraph fixed(48000), direct(48000);
    ASSERT_TRUE(direct.configure(directConfig()));
    // Sink 0 takes all five sources, 3.1 in sum. Sinks 1 and 3 leave out the 0.4 source, and sink
    // 2 leaves out the 0.8 one as well. Muting below lowers sink 1 from 2.7 to 2.6, so source 0 is
    // the microphone.
    const float expect[4] = {3.1f, 2.7f, 1.9f, 2.7f};
    for (std::size_t sink = 0; sink < 4; ++sink) {
        const Frame a = fixed.process(sink, sources(), false, false);
        const Frame b = direct.process(sink, sources(), false, false);
        EXPECT_FLOAT_EQ(a[0], expect[sink]) << sink;
        EXPECT_FLOAT_EQ(b[0], expect[sink]) << sink;
    }
    // An index one past the last sink must give silence.
    EXPECT_EQ(fixed.process(4, sources(), false, false)[0], 0.0f);
    // The microphone is dropped while muted, whatever the configuration.
    EXPECT_FLOAT_EQ(direct.process(1, sources(), true, false)[0], 2.6f);
}

TEST(RoutingGraph, EdgeGainsGlideOver240FramesAndInsertsReset)
{
    Config c = withGroups(1);
    c.groups[0].insertCount = 1;
    c.groups[0].inserts[0].kind = 2; // low-pass
    c.groups[0].inserts[0].frequency = 100;
    // Source 1 feeds the first group, which feeds sink 1. The signal is constant, so the low-pass
    // settles at the source's own 0.2.
    addEdge(c, 1, 5);
    addEdge(c, 5, 14);
    RoutingGraph graph(48000);
    ASSERT_TRUE(graph.configure(c));
    // Configuring again is covered as well as processing, since both happen below while the guard
    // is active.
    parv::testing::RealtimeGuard guard;
    for (int i = 0; i < 2000; ++i)
        graph.process(1, sources(), false, false);
    EXPECT_NEAR(graph.process(1, sources(), false, false)[0], 0.2f, 1e-3f);
    c.edges[1].gain = 0.0f;
    ASSERT_TRUE(graph.configure(c));
    Frame f{};
    // The edge must still sound on frame 239 and be exactly zero on frame 240, which is 5 ms at 48
    // kHz.
    for (int i = 0; i < 239; ++i)
        f = graph.process(1, sources(), false, false);
    EXPECT_GT(f[0], 0.0f);
    EXPECT_EQ(graph.process(1, sources(), false, false)[0], 0.0f);
    // Toggling the microphone mute resets the insert states: the low-pass starts again from silence.
    c.edges[1].gain = 1.0f;
    ASSERT_TRUE(graph.configure(c));
    // The edge has to be back at full gain first. The low value that follows can then only come
    // from the restarted filter, as a settled one would give 0.2.
    for (int i = 0; i < 240; ++i)
        graph.process(1, sources(), false, false);
    EXPECT_LT(graph.process(1, sources(), true, false)[0], 0.01f);
    EXPECT_TRUE(guard.clean());
}

TEST(RoutingGraph, UnreachedGroupsDoNotRunAndTheMonitorSourceStaysOffOtherSinks)
{
    Config c = withGroups(2);
    c.groups[1].insertCount = 1;
    c.groups[1].inserts[0].kind = 1; // high-pass: its state would move if it ran
    // Source 2 is wired to sink 1 through a group and still must not be heard there. Source 3
    // enters the second group, which has no edge to a sink, so its 0.8 must not appear either.
    addEdge(c, 2, 5);
    addEdge(c, 5, 14);
    addEdge(c, 3, 6);
    RoutingGraph graph(48000);
    ASSERT_TRUE(graph.configure(c));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(graph.process(1, sources(), false, false)[0], 0.0f);
}

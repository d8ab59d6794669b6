// The routing matrix. configure validates and precomputes (order, reach, incoming lists, coefficients) so that
// process, on the rendering thread, only walks fixed tables: no allocation, no lock.

#include "effects/RoutingGraph.h"

#include <algorithm>
#include <cmath>

namespace parv::routing {

namespace {

// Endpoints share one number range, so subtracting kFirstGroup or kFirstSink gives an array index:
// endpoint 7 is group 2, endpoint 14 is sink 1.
constexpr std::uint8_t kFirstGroup = 5;
constexpr std::uint8_t kFirstSink = 13;

bool inRange(float value, float low, float high)
{
    // Both bounds are inclusive, and NaN fails like any value out of range.
    return std::isfinite(value) && value >= low && value <= high;
}

// Returns false so that a check can record its reason and leave in one statement; error may be
// null.
bool fail(Error *error, Error value)
{
    if (error)
        *error = value;
    return false;
}

float clean(float x)
{
    // A non-finite sample becomes silence because clamp alone would hand a NaN back unchanged.
    return std::isfinite(x) ? std::clamp(x, -64.0f, 64.0f) : 0.0f;
}

Frame cleanFrame(Frame x)
{
    return {clean(x[0]), clean(x[1])};
}

// Topological order of the groups over group-to-group edges; false on a cycle.
bool groupOrder(const Config &c, std::array<std::uint8_t, 8> &order)
{
    // Counts edges, not distinct predecessors: a pre-fader and a post-fader edge between the same
    // two groups add two here and are both taken off below.
    std::array<int, 8> inDegree{};
    for (std::uint64_t e = 0; e < c.edgeCount; ++e) {
        const Edge &edge = c.edges[e];
        if (edge.from >= kFirstGroup && edge.from < kFirstSink && edge.to >= kFirstGroup && edge.to < kFirstSink)
            ++inDegree[edge.to - kFirstGroup];
    }
    std::array<bool, 8> placed{};
    for (std::uint64_t n = 0; n < c.groupCount; ++n) {
        int pick = -1;
        // Taking the lowest free index makes the order depend on the configuration alone.
        for (std::uint64_t g = 0; g < c.groupCount; ++g)
            if (!placed[g] && inDegree[g] == 0) {
                pick = int(g);
                break;
            }
        // Groups remain but each still waits for another, or for itself through a self-edge, so
        // there is a cycle. The order is then only partly filled.
        if (pick < 0)
            return false;
        placed[pick] = true;
        order[n] = std::uint8_t(pick);
        for (std::uint64_t e = 0; e < c.edgeCount; ++e) {
            const Edge &edge = c.edges[e];
            if (edge.from == kFirstGroup + pick && edge.to >= kFirstGroup && edge.to < kFirstSink)
                --inDegree[edge.to - kFirstGroup];
        }
    }
    return true;
}

} // namespace

const char *errorMessage(Error error)
{
    switch (error) {
    case Error::Ok: return "ok";
    case Error::Capacity: return "routing capacity exceeded";
    case Error::InvalidParameter: return "invalid routing parameter";
    case Error::InvalidEndpoint: return "invalid source, group, sink or source pre-fader tap";
    case Error::Duplicate: return "duplicate routing edge and tap";
    case Error::Cycle: return "routing cycle";
    case Error::UnsupportedSampleRate: return "unsupported routing sample rate";
    }
    // Reached only by a value outside the enumerators.
    return "unknown routing error";
}

Config directConfig()
{
    Config c;
    c.enabled = true;
    const std::array<std::pair<std::uint8_t, std::array<int, 5>>, 4> wiring{{
        {13, {0, 1, 2, 3, 4}},
        {14, {0, 1, 3, 4, -1}},
        {15, {0, 1, 4, -1, -1}},
        {16, {0, 1, 3, 4, -1}},
    }};
    // The -1 entries are padding. The result is 16 edges and no groups, with the same sources per
    // sink that process leaves unmuted when the matrix is disabled.
    for (const auto &[sink, sources] : wiring)
        for (int source : sources)
            if (source >= 0)
                c.edges[c.edgeCount++] = Edge{std::uint8_t(source), sink, 1.0f, false};
    return c;
}

bool validate(const Config &c, int rate, Error *error)
{
    if (error)
        *error = Error::Ok;
    if (rate < 8000 || rate > 96000)
        return fail(error, Error::UnsupportedSampleRate);
    // The counts are checked before anything else reads the arrays, since every loop below uses
    // them as bounds.
    if (c.groupCount > 8 || c.edgeCount > 64)
        return fail(error, Error::Capacity);
    // Keeps filters below half the sample rate: about 3600 Hz at a rate of 8000, and the 20000 cap
    // at 48000.
    const float maxFrequency = std::min(0.45f * float(rate), 20000.0f);
    for (std::uint64_t g = 0; g < c.groupCount; ++g) {
        const Group &group = c.groups[g];
        if (!inRange(group.gain, 0.0f, 4.0f))
            return fail(error, Error::InvalidParameter);
        if (group.insertCount > 4)
            return fail(error, Error::Capacity);
        for (std::uint64_t i = 0; i < group.insertCount; ++i) {
            const Insert &in = group.inserts[i];
            // Every field is checked whatever the kind, even on a disabled insert, because
            // configure computes all coefficients for each one. The lower limits also keep the
            // divisions by ratio, attack and release away from zero.
            const bool valid = in.kind <= 4 && inRange(in.gain, 0, 4) && inRange(in.frequency, 20, maxFrequency)
                               && inRange(in.thresholdDb, -60, 0) && inRange(in.ratio, 1, 20)
                               && inRange(in.attackMs, 0.1f, 200) && inRange(in.releaseMs, 1, 3000);
            if (!valid)
                return fail(error, Error::InvalidParameter);
        }
    }
    // Only groups in use are valid endpoints: with two groups, 5 and 6 pass and 7 is refused.
    const std::uint64_t groupEnd = kFirstGroup + c.groupCount;
    for (std::uint64_t e = 0; e < c.edgeCount; ++e) {
        const Edge &edge = c.edges[e];
        if (!inRange(edge.gain, 0.0f, 4.0f))
            return fail(error, Error::InvalidParameter);
        const bool fromSource = edge.from < kFirstGroup;
        if (!fromSource && edge.from >= groupEnd)
            return fail(error, Error::InvalidEndpoint);
        const bool toSink = edge.to >= kFirstSink && edge.to <= 16;
        const bool toGroup = edge.to >= kFirstGroup && edge.to < groupEnd;
        if (!toSink && !toGroup)
            return fail(error, Error::InvalidEndpoint);
        if (edge.preFader && fromSource)
            return fail(error, Error::InvalidEndpoint);
        // The tap is part of an edge's identity, so one pre-fader and one post-fader edge may join
        // the same pair.
        for (std::uint64_t earlier = 0; earlier < e; ++earlier) {
            const Edge &o = c.edges[earlier];
            if (o.from == edge.from && o.to == edge.to && o.preFader == edge.preFader)
                return fail(error, Error::Duplicate);
        }
    }
    // Runs after the endpoint checks, since an edge from a group beyond groupCount would never be
    // released and would look like a cycle. The order itself is discarded; configure computes its
    // own.
    std::array<std::uint8_t, 8> order{};
    if (!groupOrder(c, order))
        return fail(error, Error::Cycle);
    return true;
}

void RoutingGraph::Ramp::set(float value, std::uint32_t frames, bool immediate)
{
    if (immediate) {
        current = target = value;
        step = 0.0f;
        remaining = 0;
        return;
    }
    // Only a new target starts a glide, so configuring the same value again leaves a running one
    // undisturbed. Going from 1.0 to 0.5 over 240 frames gives a step of about -0.002.
    if (value != target || std::isnan(value) || std::isnan(target)) {
        target = value;
        remaining = std::max<std::uint32_t>(frames, 1);
        step = (value - current) / float(remaining);
    }
}

float RoutingGraph::Ramp::tick()
{
    if (remaining == 0)
        return current;
    // The last tick assigns the target itself, so rounding in the added steps leaves no residue.
    if (--remaining == 0)
        current = target;
    else
        current += step;
    return current;
}

// The rate is not checked here; configure refuses an unsupported one. Until a configuration is
// installed the matrix is disabled and process returns plain source sums.
RoutingGraph::RoutingGraph(int sampleRate)
    : sampleRate_(sampleRate)
{
}

bool RoutingGraph::configure(const Config &next, Error *error)
{
    // A refused configuration leaves the installed one, its ramps and its states untouched.
    if (!validate(next, sampleRate_, error))
        return false;
    // A reference, not a copy: all comparisons with the old configuration must come before config_
    // is assigned below.
    const Config &old = config_;
    // Structure means whatever changes which edge, group or insert a slot stands for. Gains,
    // frequencies and times do not count, so they change without clearing filter memory.
    bool structure = next.enabled != old.enabled || next.groupCount != old.groupCount || next.edgeCount != old.edgeCount;
    bool mutes = false;
    for (std::uint64_t e = 0; !structure && e < next.edgeCount; ++e) {
        const Edge &a = next.edges[e], &b = old.edges[e];
        structure = a.from != b.from || a.to != b.to || a.preFader != b.preFader;
    }
    for (std::uint64_t g = 0; g < next.groupCount && g < old.groupCount; ++g) {
        const Group &a = next.groups[g], &b = old.groups[g];
        mutes = mutes || a.muted != b.muted;
        if (a.insertCount != b.insertCount)
            structure = true;
        for (std::uint64_t i = 0; !structure && i < a.insertCount; ++i)
            structure = a.inserts[i].kind != b.inserts[i].kind || a.inserts[i].enabled != b.inserts[i].enabled;
    }

    // Five milliseconds: 240 frames at 48000.
    const std::uint32_t glide = std::uint32_t(sampleRate_ / 200);
    // Each sink has its own ramps because process advances them once per call, and a call renders
    // one sink. After a structural change they jump, as a slot may now belong to a different edge
    // or insert.
    for (std::size_t sink = 0; sink < 4; ++sink) {
        for (std::uint64_t g = 0; g < next.groupCount; ++g) {
            faderRamps_[sink][g].set(next.groups[g].gain, glide, structure);
            for (std::uint64_t i = 0; i < next.groups[g].insertCount; ++i)
                insertRamps_[sink][g][i].set(next.groups[g].inserts[i].gain, glide, structure);
        }
        for (std::uint64_t e = 0; e < next.edgeCount; ++e)
            edgeRamps_[sink][e].set(next.edges[e].gain, glide, structure);
    }

    config_ = next;
    // Cannot fail here, since validate has already found an order for this configuration.
    groupOrder(config_, order_);
    incomingCount_ = {};
    for (std::uint64_t e = 0; e < config_.edgeCount; ++e) {
        const std::uint8_t to = config_.edges[e].to;
        // Nodes 0 to 7 are groups and 8 to 11 are sinks, so an edge to endpoint 14 is listed under
        // node 9.
        const std::size_t node = to >= kFirstSink ? 8 + (to - kFirstSink) : std::size_t(to - kFirstGroup);
        incoming_[node][incomingCount_[node]++] = std::uint8_t(e);
    }
    for (std::size_t sink = 0; sink < 4; ++sink) {
        active_[sink] = {};
        for (std::uint64_t e = 0; e < config_.edgeCount; ++e) {
            const Edge &edge = config_.edges[e];
            if (edge.to == kFirstSink + sink && edge.from >= kFirstGroup)
                active_[sink][edge.from - kFirstGroup] = true;
        }
        // Walking the order backwards settles a group's flag before its inputs are marked. For
        // group A into B into the sink, B is marked by its sink edge and then marks A.
        for (std::uint64_t n = config_.groupCount; n-- > 0;) {
            const std::uint8_t g = order_[n];
            if (!active_[sink][g])
                continue;
            for (std::uint64_t e = 0; e < config_.edgeCount; ++e) {
                const Edge &edge = config_.edges[e];
                if (edge.to == kFirstGroup + g && edge.from >= kFirstGroup)
                    active_[sink][edge.from - kFirstGroup] = true;
            }
        }
    }
    const float rate = float(sampleRate_);
    for (std::uint64_t g = 0; g < config_.groupCount; ++g)
        for (std::uint64_t i = 0; i < config_.groups[g].insertCount; ++i) {
            const Insert &in = config_.groups[g].inserts[i];
            Coefficients &c = coefficients_[g][i];
            // One-pole smoothing factor: 1000 Hz at 48000 gives about 0.123, the share of the
            // distance to the input covered per frame.
            c.filter = 1.0f - std::exp(-2.0f * 3.14159265f * in.frequency / rate);
            c.threshold = std::pow(10.0f, in.thresholdDb / 20.0f);
            c.attack = std::exp(-1.0f / (in.attackMs * 0.001f * rate));
            c.release = std::exp(-1.0f / (in.releaseMs * 0.001f * rate));
        }
    // A mute change also clears the inserts, so no sound from before it lingers in their memory.
    if (structure || mutes)
        reset();
    return true;
}

// Clears insert memory only; gain ramps keep their positions.
void RoutingGraph::reset()
{
    for (std::size_t sink = 0; sink < 4; ++sink)
        resetSink(sink);
}

void RoutingGraph::resetSink(std::size_t sink)
{
    if (sink > 3)
        return;
    // A fresh State has gain 1, so the limiter starts fully open.
    for (auto &group : states_[sink])
        group.fill(State{});
}

Frame RoutingGraph::applyInsert(Frame x, const Insert &in, const Coefficients &c, State &s, float gain)
{
    // A disabled insert leaves its state as it was.
    if (!in.enabled)
        return x;
    switch (in.kind) {
    case 0:
        return {clean(x[0] * gain), clean(x[1] * gain)};
    case 1:
    case 2: {
        float *memory[2] = {&s.filterLeft, &s.filterRight};
        Frame y{};
        for (int ch = 0; ch < 2; ++ch) {
            float m = *memory[ch] + (x[ch] - *memory[ch]) * c.filter;
            // Flushes a decaying tail to zero before it reaches denormal values, which can be slow
            // to compute with.
            if (std::fabs(m) < 1e-20f)
                m = 0.0f;
            *memory[ch] = m;
            // The high-pass is the input minus the low-pass, so both kinds share one memory.
            y[ch] = in.kind == 2 ? m : x[ch] - m;
        }
        return y;
    }
    default: {
        // One peak for both channels gives them the same factor and keeps the stereo balance.
        const float peak = std::max(std::fabs(x[0]), std::fabs(x[1]));
        const float k = s.envelope < peak ? c.attack : c.release;
        s.envelope = peak + (s.envelope - peak) * k;
        if (s.envelope < 1e-20f)
            s.envelope = 0.0f;
        float factor = 1.0f;
        if (in.kind == 3) {
            // With ratio 2 and an envelope four times the threshold, the factor is (1/4) to the
            // power 1/2, or 0.5.
            if (s.envelope > c.threshold)
                factor = std::pow(c.threshold / s.envelope, 1.0f - 1.0f / in.ratio);
        } else {
            // The limiter works from this frame's peak, not the envelope, so its gain drops at
            // once and only the recovery is gradual. Recovery approaches the target from below,
            // which keeps the peak at or under the threshold, apart from rounding.
            const float target = peak > c.threshold ? c.threshold / peak : 1.0f;
            s.gain = target < s.gain ? target : target + (s.gain - target) * c.release;
            factor = s.gain;
        }
        return {x[0] * factor, x[1] * factor};
    }
    }
}

Frame RoutingGraph::insert(Frame x, const Insert &in, const Coefficients &c, State &s)
{
    // Uses the configured gain directly, without a glide; the caller owns the state and must keep
    // it between frames.
    return applyInsert(x, in, c, s, in.gain);
}

Frame RoutingGraph::process(std::size_t sink, const std::array<Frame, 5> &input, bool microphoneMuted, bool silent)
{
    // The flags are remembered for the whole graph, so a change seen through one sink clears the
    // insert states of all four. This precedes the silent return so that entering silence clears
    // them too.
    if (microphoneMuted != lastMicrophoneMuted_ || silent != lastSilent_) {
        reset();
        lastMicrophoneMuted_ = microphoneMuted;
        lastSilent_ = silent;
    }
    if (sink > 3 || silent)
        return {0.0f, 0.0f};
    std::array<Frame, 5> sources;
    for (std::size_t i = 0; i < 5; ++i)
        sources[i] = cleanFrame(input[i]);
    // Sources are silenced before the matrix, so no configured edge can bring them back.
    if (microphoneMuted)
        sources[0] = {};
    if (sink != 0)
        sources[2] = {}; // the monitor-only source reaches the monitor sink only
    if (sink == 2)
        sources[3] = {}; // and the third sink never carries system audio
    // This sum is not clamped again, unlike the one gather returns.
    if (!config_.enabled) {
        Frame sum{};
        for (const Frame &s : sources)
            sum = {sum[0] + s[0], sum[1] + s[1]};
        return sum;
    }
    std::array<Frame, 8> pre{}, post{};
    auto gather = [&](std::size_t node) {
        Frame sum{};
        for (std::uint64_t n = 0; n < incomingCount_[node]; ++n) {
            const std::uint8_t e = incoming_[node][n];
            const Edge &edge = config_.edges[e];
            // An edge has one destination and each node is gathered at most once per call, so its
            // ramp advances at most one frame. Edges into skipped groups do not advance.
            const float g = edgeRamps_[sink][e].tick();
            Frame from;
            // The topological order guarantees that a feeding group's pre and post values are
            // already written.
            if (edge.from < kFirstGroup)
                from = sources[edge.from];
            else
                from = edge.preFader ? pre[edge.from - kFirstGroup] : post[edge.from - kFirstGroup];
            sum = {sum[0] + g * from[0], sum[1] + g * from[1]};
        }
        return cleanFrame(sum);
    };
    for (std::uint64_t n = 0; n < config_.groupCount; ++n) {
        const std::uint8_t g = order_[n];
        // Skipped groups do not feed this sink, directly or through others; their ramps and states
        // stand still.
        if (!active_[sink][g])
            continue;
        const Group &group = config_.groups[g];
        Frame x = gather(g);
        for (std::uint64_t i = 0; i < group.insertCount; ++i) {
            const float gain = insertRamps_[sink][g][i].tick();
            x = applyInsert(x, group.inserts[i], coefficients_[g][i], states_[sink][g][i], gain);
        }
        const float fader = faderRamps_[sink][g].tick();
        // A muted group still runs its inserts and ramps, but both taps are silent, including the
        // pre-fader one.
        pre[g] = group.muted ? Frame{} : x;
        post[g] = group.muted ? Frame{} : cleanFrame({x[0] * fader, x[1] * fader});
    }
    return gather(8 + sink);
}

} // namespace parv::routing

/*
 * Decides when an ended sound-effect clip's slot can give up its route. Each pass merges the
 * meters of the slot's channel and send copies into one peak and one latency, then moves two marks
 * kept in the route itself: when the release was first seen and when the current quiet run began.
 * The route is emptied once both waits are over, so the caller must pass the same routes again on
 * every poll.
 */
#include "runtime/EffectTails.h"

#include "audio/realtime/MeterFrames.h"

#include <algorithm>

namespace parv::engine {

namespace {

// Linear level; 20 * log10(0.000001) is -120 dBFS.
constexpr float kQuietPeak = 0.000001f;

struct TailMeters
{
    bool found = false;
    std::int64_t latency = 0;
    float peak = 0.0f;
};

template <std::size_t N>
void collect(const std::array<session::NodeMeter, N> &meters, std::uint64_t count,
             const std::vector<std::uint64_t> &ids, TailMeters &into)
{
    // The count is clamped to the array, so a larger count cannot read past its end.
    const std::size_t used = std::min<std::uint64_t>(count, N);
    for (std::size_t i = 0; i < used; ++i) {
        const session::NodeMeter &meter = meters[i];
        if (std::find(ids.begin(), ids.end(), meter.id) == ids.end())
            continue;
        into.found = true;
        into.latency = std::max<std::int64_t>(into.latency, meter.latencyFrames);
        into.peak = std::max({into.peak, meter.outputPeak[0], meter.outputPeak[1]});
    }
}

} // namespace

std::vector<std::uint64_t> watchEffectTails(Runtime::EffectRoutes &routes, const std::array<bool, 8> &playing,
                                            const MeterFrame &frame, std::uint64_t processed)
{
    std::vector<std::uint64_t> retired;
    for (std::size_t slot = 0; slot < routes.size(); ++slot) {
        Runtime::EffectRoute &route = routes[slot];
        if (!route.active || playing[slot])
            continue;
        TailMeters meters;
        collect(frame.channels, frame.channelCount, route.channels, meters);
        collect(frame.sends, frame.sendCount, route.sends, meters);
        if (!meters.found || processed == 0)
            continue;
        // Zero means "not set" for both marks, which is why a processed count of 0 is turned away
        // above.
        if (route.releaseFrame == 0)
            route.releaseFrame = processed;
        if (meters.peak > kQuietPeak) {
            // Any sound restarts the quiet run, but the release mark stays.
            route.quietFrame = 0;
            continue;
        }
        if (route.quietFrame == 0)
            route.quietFrame = processed;
        // With latency 480 and tail 48000, a release at frame 100000 holds the route until at
        // least frame 148480, however quiet it is.
        const std::uint64_t ringFrames = std::uint64_t(meters.latency) + route.tailFrames;
        if (processed - route.releaseFrame < ringFrames || processed - route.quietFrame < kEffectTailQuietFrames)
            continue;
        retired.push_back(route.source);
        route = Runtime::EffectRoute{};
    }
    return retired;
}

} // namespace parv::engine

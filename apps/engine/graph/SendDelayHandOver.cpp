// The send delay lines' hand-over: lines, crossfades, ramps and tap fades. Producer thread, inside adoptState:
// lines change owner by exchange (a line's frames are copied only into a longer, preallocated one), everything
// else is a plain copy.

#include "graph/SendDelay.h"
#include "graph/SessionGraphImpl.h"

#include <algorithm>
#include <array>

namespace parv::session {

namespace {

using Impl = SessionGraph::Impl;
using Stage = Impl::Stage;

bool inModeChange(const Stage &stage)
{
    return stage.effect.type == EffectType::VoiceChanger && stage.transitionCrossfade && stage.transitionActive
        && stage.modeChange;
}

// Adds the voice changers of a node that are in a mode-change transition; false on a second, different one.
bool collectModeChange(const Impl::Node &node, const Stage *&found)
{
    for (const Stage &stage : node.stages) {
        if (!inModeChange(stage))
            continue;
        if (found && found != &stage)
            return false;
        found = &stage;
    }
    return true;
}

bool anyEngagePending(const Impl::Node &node)
{
    return std::any_of(node.stages.begin(), node.stages.end(), [](const Stage &s) { return s.engagePending; });
}

void copyFade(Impl::SendState &send, const Impl::BypassFade &fade)
{
    send.fadePresent = fade.present;
    send.fadeActive = fade.running;
    send.fadeFrom = fade.from;
    send.fadeTo = fade.to;
    send.fadeNext = fade.target;
    send.fadePosition = std::uint32_t(std::max(fade.counter, 0));
    send.fadeLevel = fade.level;
}

// Gives the new send the old line's signal, reaching back `reach` frames: the old line itself where both are
// as long, or where only the old one reaches that far (lines change owner by exchange), else its latest frames
// copied into the new line, which nothing has written yet; nothing where the new send has no line and reads no
// delay. The frames of history the send's line then holds.
std::uint64_t carryLine(Impl::SendState &send, Impl::SendState &old, std::uint64_t reach)
{
    const std::uint64_t oldFrames = old.delayLine.size() / 2;
    const std::uint64_t newFrames = send.delayLine.size() / 2;
    if (oldFrames == newFrames || (reach > 0 && reach >= newFrames)) {
        std::swap(send.delayLine, old.delayLine);
        send.delayWrite = old.delayWrite;
        return old.historyFrames;
    }
    if (newFrames == 0)
        return 0; // at delay 0 throughout: the send plays straight through
    const std::uint64_t kept = std::min({old.historyFrames, oldFrames > 0 ? oldFrames - 1 : 0, newFrames - 1});
    const std::uint64_t write = old.delayWrite / 2;
    for (std::uint64_t back = 1; back <= kept; ++back) {
        const std::uint64_t from = 2 * ((write + oldFrames - back) % oldFrames);
        const std::uint64_t to = 2 * (kept - back);
        send.delayLine[to] = old.delayLine[from];
        send.delayLine[to + 1] = old.delayLine[from + 1];
    }
    send.delayWrite = 2 * kept; // kept < newFrames
    return kept;
}

// The farthest back the send reads once it takes over the old one's delays.
std::uint64_t delayReach(const Impl::SendState &send, const Impl::SendState &old)
{
    std::int64_t reach = std::max({old.previousDelay, old.currentDelay, old.targetDelay, send.targetDelay, std::int64_t(0)});
    if (old.fadeMode)
        reach = std::max({reach, std::int64_t(old.fadeDelays[0]), std::int64_t(old.fadeDelays[1])});
    return std::uint64_t(reach);
}

} // namespace

// The voice changer whose mode change a mix's routes follow: the one in transition on its routes, when every
// route kept its timing (transitions allowed) and no second voice changer is changing mode there.
const SessionGraph::Impl::Stage *SessionGraph::Impl::modeChangeFollowed(const Impl &previous, std::size_t mix) const
{
    if (!ordinaryRoutes)
        return nullptr;
    const Stage *found = nullptr;
    for (std::size_t s = 0; s < sends.size() && s < previous.sends.size(); ++s) {
        const SendState &send = sends[s];
        if (send.mixIndex != mix)
            continue;
        const SendState &old = previous.sends[s];
        if (!sameNodeTimebase(channels[send.channelIndex], previous.channels[old.channelIndex], true, false)
            || !sameNodeTimebase(send, old, true, true))
            return nullptr;
        if (!collectModeChange(send, found) || !collectModeChange(channels[send.channelIndex], found))
            return nullptr;
    }
    return found;
}

void SessionGraph::Impl::handOverSendDelays(Impl &previous, const std::uint32_t *matchedSends)
{
    if (!matchedSends)
        return;

    const Stage *transitionVoiceChanger = nullptr;
    if (builtinTransitionEffectId != 0) {
        auto scan = [&](const Node &node) {
            for (const Stage &stage : node.stages)
                if (stage.effect.id == builtinTransitionEffectId && stage.effect.type == EffectType::VoiceChanger
                    && stage.voiceChangerBypassFade.present)
                    transitionVoiceChanger = &stage;
        };
        for (const ChannelState &channel : channels)
            scan(channel);
        for (const SendState &send : sends)
            scan(send);
    }

    std::array<const Stage *, kMaxMixes> followStage{};
    std::array<bool, kMaxMixes> engageHold{};
    for (std::size_t m = 0; m < mixes.size() && m < kMaxMixes; ++m)
        followStage[m] = modeChangeFollowed(previous, m);
    for (std::size_t s = 0; s < sends.size(); ++s) {
        const SendState &send = sends[s];
        if (send.mixIndex >= kMaxMixes || config.sends[s].muted || config.channels[send.channelIndex].muted)
            continue;
        if (anyEngagePending(send) || anyEngagePending(channels[send.channelIndex]))
            engageHold[send.mixIndex] = true;
    }

    narrowMemo.fill(0);
    narrowMemoActive = true;
    const std::int32_t fadeFrames = sendFadeFrames(sampleRate);
    for (std::size_t i = 0; i < sends.size(); ++i) {
        if (matchedSends[i] == kUnmatched || matchedSends[i] >= previous.sends.size())
            continue;
        SendState &send = sends[i];
        SendState &old = previous.sends[matchedSends[i]];
        const std::size_t mix = send.mixIndex < kMaxMixes ? send.mixIndex : 0;
        const Stage *follow = nullptr;
        if (followStage[mix]) {
            const std::int64_t reach = std::max({old.previousDelay, old.currentDelay, send.targetDelay});
            if (reach <= 0 || std::uint64_t(reach) <= old.historyFrames)
                follow = followStage[mix];
        }
        const bool narrow = narrowDenoiseSendPdc(previous, send, old);
        const bool proven = vstTransitionEffectId != 0 || builtinTransitionEffectId != 0 || narrow || follow;
        const bool sameTarget = send.targetDelay == old.targetDelay;
        // With the path in front unchanged the line holds this route's own signal on its own timebase: it
        // carries into a line of any length, and the send moves from the delay it plays to a new target by its
        // own crossfade instead of starting on an empty line.
        const bool samePath = sameNodeTimebase(send, old, false, false)
                           && sameNodeTimebase(channels[send.channelIndex], previous.channels[old.channelIndex], false, false);

        if ((send.delayLine.size() == old.delayLine.size() && (proven || sameTarget)) || samePath) {
            const std::uint64_t history = carryLine(send, old, delayReach(send, old));
            send.quietFrames = old.quietFrames;
            send.silentFrames = std::min<std::uint64_t>(old.silentFrames, std::uint64_t(std::max<std::int64_t>(send.targetDelay, 0)));

            if (!proven && !samePath) {
                // The path in front moved: the line's frames are history, not the signal the delays expect.
                send.historyFrames = std::min<std::uint64_t>(std::uint64_t(std::max<std::int64_t>(send.targetDelay, 0)),
                                                             history);
            } else {
                send.previousDelay = old.previousDelay;
                send.currentDelay = old.currentDelay;
                send.historyFrames = history;
                send.crossfadeRemaining = old.crossfadeRemaining;
                // Moving away from the new target: turn round from where the mix is now.
                if (send.crossfadeRemaining > 0 && send.targetDelay == send.previousDelay) {
                    std::swap(send.previousDelay, send.currentDelay);
                    send.crossfadeRemaining = std::max(fadeFrames - send.crossfadeRemaining, 1);
                }
                if (old.rampActive) {
                    send.rampActive = true;
                    send.rampFirstStage = old.rampFirstStage;
                    send.rampWait = old.rampWait;
                    send.rampPosition = old.rampPosition;
                    send.rampFirstPosition = old.rampFirstPosition;
                }
                if (old.fadeMode) {
                    send.fadeMode = true;
                    send.fadePresent = old.fadePresent;
                    send.fadeActive = old.fadeActive;
                    send.fadeFrom = old.fadeFrom;
                    send.fadeTo = old.fadeTo;
                    send.fadeNext = old.fadeNext;
                    send.fadePosition = old.fadePosition;
                    send.fadeLevel = old.fadeLevel;
                    send.fadeHold = old.fadeHold;
                    send.fadeDelays = old.fadeDelays;
                }
                if (transitionVoiceChanger && !sameTarget) {
                    // The delay switches with the voice changer's own bypass fade: dry path at 0, processed at 1.
                    const Stage &stage = *transitionVoiceChanger;
                    send.fadeMode = true;
                    send.rampActive = false;
                    send.crossfadeRemaining = 0;
                    copyFade(send, stage.voiceChangerBypassFade);
                    send.fadeHold = stage.bypassCounter;
                    const auto from = std::uint64_t(std::max<std::int64_t>(old.targetDelay, 0));
                    const auto to = std::uint64_t(std::max<std::int64_t>(send.targetDelay, 0));
                    send.fadeDelays = stage.effectivelyBypassed() ? std::array<std::uint64_t, 2>{to, from}
                                                                  : std::array<std::uint64_t, 2>{from, to};
                }
                if (follow) {
                    // The delay moves in step with the voice changer's mode-change crossfade.
                    const Stage &t = *follow;
                    send.rampActive = true;
                    send.crossfadeRemaining = 0;
                    send.rampFirstStage = t.nestedFadeActive;
                    send.rampFirstPosition = t.nestedFadeCount;
                    if (!t.nestedFadeActive)
                        send.currentDelay = send.targetDelay;
                    const std::uint64_t lead = std::uint64_t(std::max(0, t.intrinsicLatency()))
                                             + std::uint64_t(std::max(0, t.fadeFrames));
                    send.rampWait = t.transitionPrimed ? 0 : lead - std::min(t.primeCount, lead);
                    send.rampPosition = t.fadeCount;
                }
            }
        }

        // A newly engaged plug-in on a route of this mix: until this line has filled, play at a delay its
        // history covers rather than at the target from an empty line.
        if (engageHold[mix] && !send.fadeMode && !send.rampActive && send.targetDelay > 0
            && send.historyFrames < std::uint64_t(send.targetDelay) && send.previousDelay == send.targetDelay
            && send.currentDelay == send.targetDelay) {
            const std::int64_t hold =
                old.currentDelay >= 0 && std::uint64_t(old.currentDelay) <= send.historyFrames ? old.currentDelay : 0;
            send.previousDelay = send.currentDelay = hold;
        }
    }
    narrowMemoActive = false;
}

} // namespace parv::session

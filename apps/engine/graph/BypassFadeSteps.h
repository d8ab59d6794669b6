#pragma once
// Producer thread: how a fade record is started and re-targeted when state moves between graphs.
// The block code moves it afterwards; these two steps only set where it stands and where it goes.

#include "graph/SessionGraphImpl.h"

namespace parv::session {

// Standing still at one end (true: the processed signal, false: the dry one).
inline void settleFadeAt(SessionGraph::Impl::BypassFade &fade, bool processed)
{
    fade.present = true;
    fade.running = false;
    fade.from = fade.to = fade.target = processed;
    fade.counter = 0;
    fade.level = processed ? 1.0f : 0.0f;
}

// Heads for an end: starts from where a resting fade stands, or calls back a fade that has barely begun
// away from that end; a fade well under way finishes first and then turns (the block code queues it).
inline void retargetFade(SessionGraph::Impl::BypassFade &fade, bool processed)
{
    fade.target = processed;
    if (!fade.running) {
        if (fade.to != processed) {
            fade.from = fade.to;
            fade.to = processed;
            fade.counter = 0;
            fade.running = true;
        }
    } else if (fade.counter < 2 && fade.from == processed) {
        fade.to = processed;
        fade.counter = 0;
        fade.running = false;
    }
}

} // namespace parv::session

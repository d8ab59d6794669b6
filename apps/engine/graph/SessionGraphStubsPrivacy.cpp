// Producer thread (allow lists and drain checks: main thread before hand-over): microphone privacy.

#include "graph/SessionGraphImpl.h"

namespace parv::session {

// Accepts the microphone privacy and retirement calls without touching graph state: the mute,
// allow-list and reset calls discard their arguments. The queries ignore their ids and give a
// fixed answer, false for each yes-or-no question and zero for the history length, so a caller
// gets the same result for each mix and source.
void SessionGraph::setMicrophoneMuted(bool) {}
void SessionGraph::setMicrophoneMutedSoft(bool) {}
void SessionGraph::Impl::setPrivacy(bool, bool) {}
bool SessionGraph::mixRequiresPrivacyReset(std::uint64_t) const { return false; }
bool SessionGraph::mixCanDrainFiniteHistory(std::uint64_t) const { return false; }
void SessionGraph::allowFiniteMixDrain(const std::vector<std::uint64_t> &) {}
bool SessionGraph::mixRetainedFiniteHistory(std::uint64_t) const { return false; }
std::uint64_t SessionGraph::mixFiniteHistoryFrames(std::uint64_t) const { return 0; }
bool SessionGraph::mixPrivacySensitive(std::uint64_t) const { return false; }
void SessionGraph::allowNaturalSourceRetirement(const std::vector<std::uint64_t> &) {}
bool SessionGraph::sourceRemovalCanDrainMix(std::uint64_t, std::uint64_t) const { return false; }
void SessionGraph::resetSource(std::uint64_t, bool) {}

} // namespace parv::session

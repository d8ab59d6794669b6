#include "audio/NativeResourceSafety.h"

namespace parv::audio {

std::uint32_t NativeResourceSafety::standing(std::uint32_t word)
{
    switch (lease(word)) {
    case Active:
        return phase(word) == Clean ? 0 : phase(word) == Settled ? 2 : 1;
    case Prepared:
        return phase(word) == Clean ? 4 : 3;
    default:
        return 4;
    }
}

namespace {

// Moves the phase from `from` to `to` while it is still `from`; the word as it then stands.
std::uint32_t movePhase(std::atomic<std::uint32_t> &state, std::uint32_t from, std::uint32_t to)
{
    // Sequentially consistent like every change of the lease word: its readers pair it with the run word.
    std::uint32_t word = state.load();
    while (NativeResourceSafety::phase(word) == from) {
        if (state.compare_exchange_weak(word, NativeResourceSafety::withPhase(word, to)))
            return NativeResourceSafety::withPhase(word, to);
    }
    return word;
}

} // namespace

std::uint32_t NativeResourceSafety::publish(RunSafety &safety, std::uint32_t failure)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::uint32_t word = state.load();
        if (phase(word) != failure)
            return standing(word);
        if (lease(word) != Active)
            return standing(movePhase(state, failure, Settled));
        const std::uint32_t gate = token(word);
        const bool latched = gate != 0 && safety.modify([&](RunSafety::State &s) {
            if (s.gateToken != gate)
                return false;
            s.flags |= RunSafety::Fault;
            if (s.faultEpoch != RunSafety::ExhaustedEpoch)
                ++s.faultEpoch;
            return true;
        });
        if (latched) {
            movePhase(state, failure, Settled);
            return 2;
        }
    }
    return standing(movePhase(state, failure, Deferred));
}

} // namespace parv::audio

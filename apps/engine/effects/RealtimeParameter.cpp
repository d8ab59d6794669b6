// Pure lookup, called from the producer thread while checking events and from preparing threads.
#include "effects/RealtimeParameter.h"

#include <array>

namespace parv::opensource {

namespace {

// One live pair of effect type and parameter id. The views point at string literals, which last
// for the whole program, so the table owns no memory and concurrent reads need no lock.
struct LiveRow {
    std::string_view type;
    std::string_view id;
};

// Parameters a running unit takes without a rebuild, beyond the input and output gains.
constexpr std::array kLive = {
    LiveRow{"oss.reverb", "dry"}, LiveRow{"oss.reverb", "wet"}, LiveRow{"oss.reverb", "early"},
    LiveRow{"oss.reverb", "detune"}, LiveRow{"oss.reverb", "roomMs"}, LiveRow{"oss.reverb", "lowCutHz"},
    LiveRow{"oss.reverb", "highCutHz"}, LiveRow{"oss.reverb", "lowDampRate"}, LiveRow{"oss.reverb", "highDampRate"},
    LiveRow{"oss.compressor", "al"}, LiveRow{"oss.compressor", "at"}, LiveRow{"oss.compressor", "rt"},
    LiveRow{"oss.compressor", "cr"}, LiveRow{"oss.compressor", "kn"}, LiveRow{"oss.compressor", "mk"},
    LiveRow{"oss.compressor", "rrl"}, LiveRow{"oss.compressor", "cdr"}, LiveRow{"oss.compressor", "cwt"},
    LiveRow{"oss.compressor", "cdw"}, LiveRow{"oss.compressor", "hold"},
    LiveRow{"oss.duck", "al"}, LiveRow{"oss.duck", "at"}, LiveRow{"oss.duck", "rt"}, LiveRow{"oss.duck", "cr"},
    LiveRow{"oss.duck", "kn"}, LiveRow{"oss.duck", "mk"}, LiveRow{"oss.duck", "rrl"}, LiveRow{"oss.duck", "cdr"},
    LiveRow{"oss.duck", "cwt"}, LiveRow{"oss.duck", "cdw"}, LiveRow{"oss.duck", "hold"},
    LiveRow{"oss.deesser", "att"}, LiveRow{"oss.deesser", "rel"}, LiveRow{"oss.deesser", "knee"},
    LiveRow{"oss.deesser", "hold"}, LiveRow{"oss.deesser", "ratio"}, LiveRow{"oss.deesser", "thresh"},
    LiveRow{"oss.limiter", "alr_at"}, LiveRow{"oss.limiter", "alr_rt"}, LiveRow{"oss.limiter", "knee"},
    LiveRow{"oss.limiter", "th"},
    LiveRow{"oss.matcher", "blend"},
    LiveRow{"oss.autogain", "silence"}, LiveRow{"oss.autogain", "max_amp"}, LiveRow{"oss.autogain", "max_on"},
    LiveRow{"oss.autogain", "level"}, LiveRow{"oss.autogain", "drift"},
};

// Band frequency, gain and Q of the equalizer change live only in its IIR mode (0).
constexpr std::array<std::string_view, 3> kEqualizerBandPrefixes = {"f_", "g_", "q_"};

} // namespace

// Three rules are tried in turn and the first match answers. For "oss.equalizer" with "f_3", mode
// 0.0 gives true and mode 1.0 gives false.
bool realtimeParameter(std::string_view type, std::string_view id, double mode)
{
    // Tested before the mode, so the equalizer's gains stay live in its other modes too. Reverb
    // falls through to the table, which has no gain rows for it.
    if (type != "oss.reverb" && (id == "g_in" || id == "g_out"))
        return true;
    // Type and id must match in the same row: "knee" is live for the limiter and the de-esser, but
    // the compressor's row is "kn".
    for (LiveRow const &row : kLive)
        if (row.type == type && row.id == id)
            return true;
    // Just the prefix is compared, so the band number after it is not checked here. A NaN mode
    // equals nothing and skips this rule.
    if (type == "oss.equalizer" && mode == 0.0)
        for (std::string_view prefix : kEqualizerBandPrefixes)
            if (id.starts_with(prefix))
                return true;
    // An unlisted or misspelled id ends here and counts as needing a rebuild.
    return false;
}

} // namespace parv::opensource

/*
 * Assembles two constant port tables, one for the plain compressor and one for the variant with
 * external sidechain inputs. Both are joined from the same blocks, so a change to the head, body,
 * curve or channel block reaches both types. They differ in the sidechain audio pair, three extra
 * mix gains and the list behind "sct". Each table ends with an end marker and is published through
 * a PluginMeta holding its type name and first entry.
 */
#include "ports/CommonPorts.h"
#include "ports/PortTables.h"

// The stereo compressor and its variant with an external sidechain ("oss.duck").

namespace parv::lsp {
namespace {
using namespace ports;

// Item 2 means Link here but External in the list below, where Link moves to 3, so a value of
// "sct" can only be read knowing which table it came from.
constexpr const char* kTypes[] = {"Feed-forward", "Feed-back", "Link", nullptr};
// Item 2 selects the external sidechain inputs.
constexpr const char* kScTypes[] = {"Feed-forward", "Feed-back", "External", "Link", nullptr};
// The default of 1 selects RMS.
constexpr const char* kScModes[] = {"Peak", "RMS", "LPF", "SMA", nullptr};
// Item 5 follows the larger of the two channels.
constexpr const char* kScSources[] = {"Middle", "Side", "Left", "Right", "Min", "Max", nullptr};
// The first four items name a source for each channel in turn; Min and Max are single names.
constexpr const char* kScSplitSources[] = {"Left/Right", "Right/Left", "Mid/Side", "Side/Mid", "Min", "Max",
    nullptr};
// Item 0 switches the filter off, and item i above it stands for i times 12 dB/oct.
constexpr const char* kFilterSlopes[] = {"off", "12 dB/oct", "24 dB/oct", "36 dB/oct", nullptr};
constexpr const char* kModes[] = {"Down", "Up", "Boot", nullptr};

// Point count of every signal-over-time mesh in the channel block.
constexpr uint32_t kHistoryItems = 560;
// Shared by the common curve and both per-channel curves, so they keep equal resolution.
constexpr uint32_t kCurveItems = 256;

// Joined only into the sidechain variant, next to kPremix, which holds the mixes both types have.
constexpr auto kScPremix = std::to_array<PortMeta>({
    gain("in2sc", "Input to Sidechain mix", 0.0f, 10.0f, kGainMinusInf),
    gain("sc2in", "Sidechain to Input mix", 0.0f, 10.0f, kGainMinusInf),
    gain("sc2lk", "Sidechain to Link mix", 0.0f, 10.0f, kGainMinusInf),
});

// Gains are linear: the smallest zoom, 0.00398107, is -48 dB.
constexpr auto kHead = std::to_array<PortMeta>({
    bypass(),
    kInputGain,
    kOutputGain,
    toggle("pause", "Pause graph analysis", 0.0f),
    trigger("clear", "Clear graph analysis"),
    gain("zoom", "Graph zoom", 0.00398107f, 1.0f, 1.0f),
    toggle("showsc", "Show sidechain graph", 0.0f),
    toggle("ssplit", "Stereo split", 0.0f),
});

// This block and the next use the same identifier, so a table may join just one of them; lookup by
// "sct" would otherwise be ambiguous.
constexpr auto kType = std::to_array<PortMeta>({combo("sct", "Sidechain type", 0.0f, kTypes)});
constexpr auto kScType = std::to_array<PortMeta>({combo("sct", "Sidechain type", 0.0f, kScTypes)});

// Thresholds are linear amplitudes: "al" defaults to 0.25119 (-12 dB), "kn" to 0.50118 (-6 dB) and
// "bth" to 0.000251 (-72 dB). Attack, release and reactivity reach 0 ms, so code deriving
// coefficients from them has to accept zero. With "cdr" 0, "cwt" 1 and "cdw" 100 the default
// output is fully wet.
constexpr auto kBody = std::to_array<PortMeta>({
    combo("scm", "Sidechain mode", 1.0f, kScModes),
    control("sla", "Sidechain lookahead", kUnitMs, 0.0f, 20.0f, 0.0f, 0.01f),
    toggle("scl", "Sidechain listen", 0.0f),
    combo("scs", "Sidechain source", 0.0f, kScSources),
    combo("sscs", "Split sidechain source", 0.0f, kScSplitSources),
    logControl("scr", "Sidechain reactivity", kUnitMs, 0.0f, 250.0f, 10.0f, 0.01f),
    gain("scp", "Sidechain preamp", 0.0f, 100.0f, 1.0f),
    combo("shpm", "High-pass filter mode", 0.0f, kFilterSlopes),
    logControl("shpf", "High-pass filter frequency", kUnitHz, 10.0f, 20000.0f, 10.0f, 0.0025f),
    combo("slpm", "Low-pass filter mode", 0.0f, kFilterSlopes),
    logControl("slpf", "Low-pass filter frequency", kUnitHz, 10.0f, 20000.0f, 20000.0f, 0.0025f),
    combo("cm", "Compression mode", 0.0f, kModes),
    gain("al", "Attack threshold", 0.001f, 1.0f, 0.25119f),
    logControl("at", "Attack time", kUnitMs, 0.0f, 2000.0f, 20.0f, 0.0025f),
    gain("rrl", "Release threshold", 0.0f, 1.0f, 0.0f),
    logControl("rt", "Release time", kUnitMs, 0.0f, 5000.0f, 100.0f, 0.0025f),
    control("hold", "Hold time", kUnitMs, 0.0f, 5000.0f, 0.0f, 0.1f),
    logControl("cr", "Ratio", kUnitNone, 1.0f, 100.0f, 4.0f, 0.0025f),
    gain("kn", "Knee", 0.0631f, 1.0f, 0.50118f),
    gain("bth", "Boost threshold", 0.000001f, 0.001f, 0.000251f),
    gain("bsa", "Boost signal amount", 0.000251f, 3981.073f, 1.99526f),
    gain("mk", "Makeup gain", 0.001f, 1000.0f, 1.0f),
    gain("cdr", "Dry gain", 0.0f, 10.0f, 0.0f),
    gain("cwt", "Wet gain", 0.0f, 10.0f, 1.0f),
    control("cdw", "Dry/Wet balance", kUnitPercent, 0.0f, 100.0f, 100.0f, 0.1f),
});

// A macro because S and LABEL are joined to their neighbours as adjacent string literals: "slv_"
// "l" becomes "slv_l". Both arguments must therefore be literals. The peak meters top out at
// 63.0957 (+36 dB). The reduction meter rests at 1 (0 dB) and reaches 3981.073 (+72 dB), so its
// range covers added gain as well as reduction.
#define PARV_COMPRESSOR_CHANNEL(S, LABEL)                                                           \
    std::to_array<PortMeta>({                                                                     \
        toggle("slv_" S, "Sidechain level visibility " LABEL, 1.0f),                              \
        toggle("elv_" S, "Envelope level visibility " LABEL, 1.0f),                               \
        toggle("grv_" S, "Gain reduction visibility " LABEL, 1.0f),                               \
        toggle("ilv_" S, "Input level visibility " LABEL, 1.0f),                                  \
        toggle("olv_" S, "Output level visibility " LABEL, 1.0f),                                 \
        meter("rl_" S, "Release level " LABEL, kUnitGainAmp, 0.0f, 20.0f, 0.0f),                  \
        peakMeter("slm_" S, "Sidechain level meter " LABEL, 63.0957f),                            \
        peakMeter("clm_" S, "Curve level meter " LABEL, 63.0957f),                                \
        peakMeter("elm_" S, "Envelope level meter " LABEL, 63.0957f),                             \
        meter("rlm_" S, "Reduction level meter " LABEL, kUnitGainAmp, 0.0f, 3981.073f, 1.0f),     \
        peakMeter("ilm_" S, "Input level meter " LABEL, 63.0957f),                                \
        peakMeter("olm_" S, "Output level meter " LABEL, 63.0957f),                               \
        mesh("ccg_" S, "Compressor curve graph " LABEL, 2, kCurveItems),                          \
        mesh("isg_" S, "Input signal graph " LABEL, 2, kHistoryItems),                            \
        mesh("scg_" S, "Sidechain graph " LABEL, 2, kHistoryItems),                               \
        mesh("evg_" S, "Envelope graph " LABEL, 2, kHistoryItems),                                \
        mesh("grg_" S, "Gain reduction graph " LABEL, 2, kHistoryItems),                          \
        mesh("osg_" S, "Output signal graph " LABEL, 2, kHistoryItems),                           \
    })

// The suffixes l and r keep the two blocks' identifiers distinct within one table.
constexpr auto kLeft = PARV_COMPRESSOR_CHANNEL("l", "Left");
constexpr auto kRight = PARV_COMPRESSOR_CHANNEL("r", "Right");
#undef PARV_COMPRESSOR_CHANNEL

// The static transfer curve the engine draws (input level, output level; linear amplitudes).
constexpr auto kCurve = std::to_array<PortMeta>({mesh("ccg", "Compressor curve graph", 2, kCurveItems)});

// kEnd has to stay last, because the metadata below carries no entry count.
constexpr auto kPorts = join(kStereoAudio, kPremix, kHead, kType, kBody, kCurve, kLeft, kRight, kEnd);
// The sidechain pair follows the main pair so that its ports are audio inputs 2 and 3 when bound
// by role; putting it first would swap the two signals.
constexpr auto kScPorts =
    join(kStereoAudio, kSidechainAudio, kPremix, kScPremix, kHead, kScType, kBody, kCurve, kLeft, kRight, kEnd);

} // namespace

const PluginMeta kCompressorMeta = {"compressor_stereo", kPorts.data()};
// A separate type name for the table with the sidechain inputs.
const PluginMeta kScCompressorMeta = {"sc_compressor_stereo", kScPorts.data()};

} // namespace parv::lsp

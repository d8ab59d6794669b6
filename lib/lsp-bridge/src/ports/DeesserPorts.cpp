/*
 * Describes the de-esser's ports as one constant table: main and sidechain audio, then a single
 * block holding level, detection, band split, dynamics, meter and graph entries, then the end
 * marker. The choice lists above the table give each combo its labels, and a combo's value is the
 * position in its list. Because modules find controls by identifier, entries inside the block can
 * move, but the two audio groups must keep their order.
 */
#include "ports/CommonPorts.h"
#include "ports/PortTables.h"

// The stereo de-esser.

namespace parv::lsp {
namespace {
using namespace ports;

// The default of 1 selects Split.
constexpr const char* kModes[] = {"Wideband", "Split", nullptr};
// This list sets the meaning of "sct"; the toggle "extsc" is a separate control with its own
// value.
constexpr const char* kScTypes[] = {"Internal", "External", "Link", nullptr};
constexpr const char* kScModes[] = {"Peak", "RMS", "LPF", "SMA", nullptr};
// Used for the common source, with Middle as item 0.
constexpr const char* kScSources[] = {"Middle", "Side", "Left", "Right", "Min", "Max", nullptr};
constexpr const char* kScSplitSources[] = {"Left/Right", "Right/Left", "Mid/Side", "Side/Mid", "Min", "Max",
    nullptr};
// The order differs from kScSources: item 0 is Left here but Middle there, so indices cannot be
// passed between the two. The defaults, 0 for "scsl" and 1 for "scsr", give each channel its own
// signal.
constexpr const char* kChannelSources[] = {"Left", "Right", "Middle", "Side", "Min", "Max", nullptr};
// By default the high-pass is item 2 (24 dB/oct) and the low-pass item 0 (off).
constexpr const char* kFilterSlopes[] = {"off", "12 dB/oct", "24 dB/oct", "36 dB/oct", "48 dB/oct", nullptr};
constexpr const char* kSplitModes[] = {"Classic", "Modern", "Linear Phase", nullptr};
// Item i stands for 12 dB/oct doubled i times; the default of 1 is LR4.
constexpr const char* kSplitSlopes[] = {"LR2 (12 dB/oct)", "LR4 (24 dB/oct)", "LR8 (48 dB/oct)", nullptr};
// Item i is 256 shifted left by i: the default of 2 gives 1024 and item 6 gives 16384. A size
// inserted out of sequence would break that relation.
constexpr const char* kFftSizes[] = {"256", "512", "1024", "2048", "4096", "8192", "16384", nullptr};

// The four pre-mix entries are written out with the same identifiers as kPremix, so joining that
// group as well would duplicate them. Gains are linear: the threshold defaults to 0.125893 (-18
// dB) and goes down to -72 dB, while the peak filters span -36 to +36 dB. The reduction meters
// stop at 1, so they can show attenuation only. "ag" has four rows where the other meshes have
// two, and whoever fills it must match that shape.
constexpr auto kPorts = join(kStereoAudio, kSidechainAudio,
    std::to_array<PortMeta>({
        bypass(),
        kInputGain,
        kOutputGain,
        toggle("showpmx", "Show pre-mix overlay", 0.0f),
        gain("in2lk", "Input to Link mix", 0.0f, 10.0f, kGainMinusInf),
        gain("lk2in", "Link to Input mix", 0.0f, 10.0f, kGainMinusInf),
        gain("lk2sc", "Link to Sidechain mix", 0.0f, 10.0f, kGainMinusInf),
        combo("mode", "Processing mode", 1.0f, kModes),
        toggle("inspect", "Inspect detected band", 0.0f),
        gain("zoom", "Graph zoom", 0.00398107f, 1.0f, 1.0f),
        toggle("extsc", "External sidechain", 0.0f),
        combo("sct", "Sidechain type", 0.0f, kScTypes),
        combo("scm", "Sidechain mode", 1.0f, kScModes),
        control("sla", "Sidechain lookahead", kUnitMs, 0.0f, 20.0f, 0.0f, 0.01f),
        toggle("scl", "Sidechain listen", 0.0f),
        toggle("ssplit", "Stereo split", 0.0f),
        combo("scs", "Sidechain source", 0.0f, kScSources),
        combo("sscs", "Split sidechain source", 0.0f, kScSplitSources),
        combo("scsl", "Left channel sidechain source", 0.0f, kChannelSources),
        combo("scsr", "Right channel sidechain source", 1.0f, kChannelSources),
        logControl("scr", "Sidechain reactivity", kUnitMs, 0.0f, 250.0f, 10.0f, 0.01f),
        gain("scp", "Sidechain preamp", 0.0f, 100.0f, 1.0f),
        combo("hpf_s", "High-pass filter slope", 2.0f, kFilterSlopes),
        logControl("hpf_f", "High-pass filter frequency", kUnitHz, 1000.0f, 20000.0f, 5000.0f, 0.0025f),
        logControl("hpf_q", "High-pass filter quality", kUnitNone, 0.1f, 10.0f, 0.707f, 0.0025f),
        combo("lpf_s", "Low-pass filter slope", 0.0f, kFilterSlopes),
        logControl("lpf_f", "Low-pass filter frequency", kUnitHz, 1000.0f, 20000.0f, 12000.0f, 0.0025f),
        logControl("lpf_q", "Low-pass filter quality", kUnitNone, 0.1f, 10.0f, 0.707f, 0.0025f),
        toggle("pk1_on", "Peak filter 1 enabled", 0.0f),
        logControl("pk1_f", "Peak filter 1 frequency", kUnitHz, 1000.0f, 20000.0f, 7000.0f, 0.0025f),
        gain("pk1_g", "Peak filter 1 gain", 0.0158489f, 63.0957f, 1.0f),
        logControl("pk1_q", "Peak filter 1 quality", kUnitNone, 0.1f, 10.0f, 1.0f, 0.0025f),
        toggle("pk2_on", "Peak filter 2 enabled", 0.0f),
        logControl("pk2_f", "Peak filter 2 frequency", kUnitHz, 1000.0f, 20000.0f, 10000.0f, 0.0025f),
        gain("pk2_g", "Peak filter 2 gain", 0.0158489f, 63.0957f, 1.0f),
        logControl("pk2_q", "Peak filter 2 quality", kUnitNone, 0.1f, 10.0f, 1.0f, 0.0025f),
        combo("xsplit", "Band split mode", 0.0f, kSplitModes),
        combo("slope", "Band split slope", 1.0f, kSplitSlopes),
        logControl("split", "Split frequency", kUnitHz, 1000.0f, 20000.0f, 4000.0f, 0.0025f),
        toggle("xlink", "Link split frequency to the detection filters", 1.0f),
        combo("fft_sz", "FFT size", 2.0f, kFftSizes),
        gain("thresh", "Threshold", 0.000251189f, 1.0f, 0.125893f),
        logControl("att", "Attack time", kUnitMs, 0.0f, 200.0f, 1.0f, 0.0025f),
        gain("rrl", "Release threshold", 0.0f, 1.0f, 0.0f),
        logControl("rel", "Release time", kUnitMs, 0.0f, 2000.0f, 50.0f, 0.0025f),
        control("hold", "Hold time", kUnitMs, 0.0f, 500.0f, 0.0f, 0.1f),
        logControl("ratio", "Ratio", kUnitNone, 1.0f, 100.0f, 4.0f, 0.0025f),
        gain("knee", "Knee", 0.0631f, 1.0f, 0.50118f),
        gain("mk", "Makeup gain", 0.001f, 1000.0f, 1.0f),
        gain("cdr", "Dry gain", 0.0f, 10.0f, 0.0f),
        gain("cwt", "Wet gain", 0.0f, 10.0f, 1.0f),
        control("cdw", "Dry/Wet balance", kUnitPercent, 0.0f, 100.0f, 100.0f, 0.1f),
        meter("rlm_l", "Reduction level meter Left", kUnitGainAmp, 0.0f, 1.0f, 1.0f),
        meter("rlm_r", "Reduction level meter Right", kUnitGainAmp, 0.0f, 1.0f, 1.0f),
        peakMeter("ilm_l", "Input level meter Left", 63.0957f),
        peakMeter("ilm_r", "Input level meter Right", 63.0957f),
        peakMeter("olm_l", "Output level meter Left", 63.0957f),
        peakMeter("olm_r", "Output level meter Right", 63.0957f),
        mesh("ag", "Analysis graph", 4, 640),
        mesh("fg", "Filter graph", 2, 640),
        mesh("curve", "Curve graph", 2, 256),
    }),
    kEnd);

} // namespace

// Holds the address of the first entry and no length; a reader walks on until the end marker, so
// kEnd must remain the last group joined.
const PluginMeta kDeesserMeta = {"deesser_stereo", kPorts.data()};

} // namespace parv::lsp

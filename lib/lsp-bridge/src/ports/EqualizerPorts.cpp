/*
 * Defines the equalizer's port table at compile time: audio pairs, a head block with the global
 * settings, meters and graphs, eight band blocks stamped from one macro, and the end marker. Band
 * numbers 0 to 7 tie the parts together, since they appear in each band's identifiers, in the
 * per-filter graphs and in the range of the inspected filter. Adding a band means changing all of
 * these as well as the join.
 */
#include "ports/CommonPorts.h"
#include "ports/PortTables.h"

// The eight-band stereo parametric equalizer.

namespace parv::lsp {
namespace {
using namespace ports;

// The default of 0 selects IIR.
constexpr const char* kModes[] = {"IIR", "FIR", "FFT", "SPM", nullptr};
// Off is item 0 and the default of each band, so a fresh instance has no active filter.
constexpr const char* kFilterTypes[] = {"Off", "Bell", "Hi-pass", "Hi-shelf", "Lo-pass", "Lo-shelf", "Notch",
    "Resonance", "Allpass", "Bandpass", "Ladder-pass", "Ladder-rej", nullptr};
constexpr const char* kFilterModels[] = {"RLC (BT)", "RLC (MT)", "BWC (BT)", "BWC (MT)", "LRX (BT)", "LRX (MT)",
    "APO (DR)", nullptr};
constexpr const char* kSlopes[] = {"x1", "x2", "x3", "x4", nullptr};
// One group covers all eight bands, which leaves "fsel" a single choice.
constexpr const char* kFilterGroups[] = {"Filters 0-7", nullptr};

// "frqs" spans 120 semitones either way, that is ten octaves or a factor of 1024. "insp_id"
// defaults to -1, just below the valid band numbers 0 to 7. Meters and zoom are linear: 3.98107 is
// +12 dB and 0.01585 is -36 dB. The meshes "agf_0" to "agf_7" are listed by hand and must match
// the number of bands.
constexpr auto kHead = std::to_array<PortMeta>({
    bypass(),
    kInputGain,
    kOutputGain,
    combo("mode", "Equalizer mode", 0.0f, kModes),
    logControl("react", "FFT reactivity", kUnitMs, 0.0f, 1.0f, 0.2f, 0.0025f),
    gain("shift", "Shift gain", 0.0f, 100.0f, 1.0f),
    gain("zoom", "Graph zoom", 0.01585f, 1.0f, 1.0f),
    combo("fsel", "Filter select", 0.0f, kFilterGroups),
    control("bal", "Output balance", kUnitPercent, -100.0f, 100.0f, 0.0f, 0.1f),
    control("frqs", "Frequency shift", kUnitSemitone, -120.0f, 120.0f, 0.0f, 0.01f),
    toggle("quant", "Quantize frequency to notes", 0.0f),
    toggle("decramp", "Decramping", 0.0f),
    toggle("insp_on", "Automatically inspect filter when editing", 0.0f),
    intControl("insp_id", "Inspected filter", kUnitNone, -1.0f, 7.0f, -1.0f),
    logControl("insp_r", "Inspection range", kUnitOctave, 0.1f, 4.0f, 1.0f, 0.01f),
    toggle("ife_l", "Input FFT graph Left", 1.0f),
    toggle("ofe_l", "Output FFT graph Left", 1.0f),
    toggle("sfe_l", "Sidechain FFT graph Left", 0.0f),
    peakMeter("iml", "Input signal meter Left", 3.98107f),
    peakMeter("sml", "Output signal meter Left", 3.98107f),
    toggle("ife_r", "Input FFT graph Right", 1.0f),
    toggle("ofe_r", "Output FFT graph Right", 1.0f),
    toggle("sfe_r", "Sidechain FFT graph Right", 0.0f),
    peakMeter("imr", "Input signal meter Right", 3.98107f),
    peakMeter("smr", "Output signal meter Right", 3.98107f),
    mesh("ag_l", "Analysis graph Left", 2, 640),
    mesh("ag_r", "Analysis graph Right", 2, 640),
    mesh("fg", "Frequency chart", 2, 640),
    mesh("ag", "Amplitude graph", 2, 640),
    mesh("agf_0", "Amplitude graph of filter 0", 2, 640),
    mesh("agf_1", "Amplitude graph of filter 1", 2, 640),
    mesh("agf_2", "Amplitude graph of filter 2", 2, 640),
    mesh("agf_3", "Amplitude graph of filter 3", 2, 640),
    mesh("agf_4", "Amplitude graph of filter 4", 2, 640),
    mesh("agf_5", "Amplitude graph of filter 5", 2, 640),
    mesh("agf_6", "Amplitude graph of filter 6", 2, 640),
    mesh("agf_7", "Amplitude graph of filter 7", 2, 640),
});

// #N turns the band number into text, so N = 3 yields "ft_3" and "Filter type 3"; N must be a
// plain digit, because a constant's name would be pasted as written. "f_" reaches 24000 Hz, above
// the 22050 Hz Nyquist limit of a 44.1 kHz stream, so its value cannot be assumed to lie below
// Nyquist. Gain runs from -36 to +36 dB and defaults to 1, which is 0 dB.
#define PARV_EQ_BAND(N, FREQ, HUE)                                                                   \
    std::to_array<PortMeta>({                                                                      \
        combo("ft_" #N, "Filter type " #N, 0.0f, kFilterTypes),                                    \
        combo("fm_" #N, "Filter mode " #N, 0.0f, kFilterModels),                                   \
        combo("s_" #N, "Filter slope " #N, 0.0f, kSlopes),                                         \
        toggle("xs_" #N, "Filter solo " #N, 0.0f),                                                 \
        toggle("xm_" #N, "Filter mute " #N, 0.0f),                                                 \
        logControl("f_" #N, "Frequency " #N, kUnitHz, 10.0f, 24000.0f, FREQ, 0.0025f),             \
        logControl("w_" #N, "Filter width " #N, kUnitOctave, 0.0f, 12.0f, 4.0f, 0.01f),            \
        gain("g_" #N, "Gain " #N, 0.01585f, 63.0957f, 1.0f),                                       \
        control("q_" #N, "Quality factor " #N, kUnitNone, 0.0f, 100.0f, 0.0f, 0.01f),              \
        control("hue_" #N, "Hue " #N, kUnitNone, 0.0f, 1.0f, HUE, 0.001f),                         \
        meter("fv_" #N, "Filter visibility " #N, kUnitBool, 0.0f, 1.0f, 0.0f),                     \
    })

// Default frequencies grow by about 2.5 per band, 16 to 40 to 100 Hz, which spreads the bands
// evenly on a logarithmic axis. The hue is N / 8, so band 3 gets 0.375 and no two bands share a
// colour.
constexpr auto kBand0 = PARV_EQ_BAND(0, 16.0f, 0.0f);
constexpr auto kBand1 = PARV_EQ_BAND(1, 40.0f, 0.125f);
constexpr auto kBand2 = PARV_EQ_BAND(2, 100.0f, 0.25f);
constexpr auto kBand3 = PARV_EQ_BAND(3, 250.0f, 0.375f);
constexpr auto kBand4 = PARV_EQ_BAND(4, 630.0f, 0.5f);
constexpr auto kBand5 = PARV_EQ_BAND(5, 1600.0f, 0.625f);
constexpr auto kBand6 = PARV_EQ_BAND(6, 4000.0f, 0.75f);
constexpr auto kBand7 = PARV_EQ_BAND(7, 10000.0f, 0.875f);
#undef PARV_EQ_BAND

// Eleven ports per band make 88 band entries, each with its own identifier through the number.
constexpr auto kPorts = join(kStereoAudio, kSidechainAudio, kHead, kBand0, kBand1, kBand2, kBand3, kBand4, kBand5,
    kBand6, kBand7, kEnd);

} // namespace

// Carries no entry count, so the end marker joined last is what stops a reader of the table.
const PluginMeta kEqualizerMeta = {"para_equalizer_x8_stereo", kPorts.data()};

} // namespace parv::lsp

/*
 * Builds the constant port table of the stereo limiter and publishes it as kLimiterMeta. The text
 * lists feed the combo ports, whose upper limits come from the list lengths. Settings,
 * left-channel and right-channel ports are separate arrays that join copies, after the shared
 * groups, into one table ended by a null id. Position matters as well as id, because the module
 * binds its ports in table order.
 */
#include "ports/CommonPorts.h"
#include "ports/PortTables.h"

namespace parv::lsp {
namespace {
using namespace ports;

// The port value is an index into this list, so inserting or reordering texts changes what a given
// number selects. Twelve texts give the port the range 0 to 11; the null ends the list for
// itemCount.
constexpr const char* kModes[] = {"Herm Thin", "Herm Wide", "Herm Tail", "Herm Duck", "Exp Thin", "Exp Wide",
    "Exp Tail", "Exp Duck", "Line Thin", "Line Wide", "Line Tail", "Line Duck", nullptr};

// Item 22 is the true-peak mode the mix limiter selects.
constexpr const char* kOversampling[] = {"None", "Half x2/16 bit", "Half x2/24 bit", "Half x3/16 bit",
    "Half x3/24 bit", "Half x4/16 bit", "Half x4/24 bit", "Half x6/16 bit", "Half x6/24 bit", "Half x8/16 bit",
    "Half x8/24 bit", "Full x2/16 bit", "Full x2/24 bit", "Full x3/16 bit", "Full x3/24 bit", "Full x4/16 bit",
    "Full x4/24 bit", "Full x6/16 bit", "Full x6/24 bit", "Full x8/16 bit", "Full x8/24 bit", "True Peak/16 bit",
    "True Peak/24 bit", nullptr};

constexpr const char* kDithering[] = {"None", "7bit", "8bit", "11bit", "12bit", "15bit", "16bit", "23bit",
    "24bit", nullptr};

// Points per graph buffer. Each graph has two buffers, so one mesh holds 2 x 560 = 1120 floats.
constexpr uint32_t kHistoryItems = 560;

// Threshold and knee limits are linear amplitudes: 0.00398107 is 10^(-48/20), or -48 dB, and the
// knee runs from -12 dB to +12 dB.
constexpr auto kMain = std::to_array<PortMeta>({
    bypass(),
    kInputGain,
    kOutputGain,
    toggle("extsc", "External sidechain", 0.0f),
    gain("scp", "Sidechain preamp", 0.0f, 100.0f, 1.0f),
    toggle("alr", "Automatic level regulation", 1.0f),
    logControl("alr_at", "Automatic level regulation attack time", kUnitMs, 0.1f, 200.0f, 5.0f, 0.0025f),
    logControl("alr_rt", "Automatic level regulation release time", kUnitMs, 10.0f, 1000.0f, 50.0f, 0.0025f),
    combo("mode", "Operating mode", 0.0f, kModes),
    gain("th", "Threshold", 0.00398107f, 1.0f, 1.0f),
    gain("knee", "Knee", 0.251189f, 3.98107f, 1.0f),
    toggle("boost", "Gain boost", 1.0f),
    logControl("lk", "Lookahead", kUnitMs, 0.1f, 20.0f, 5.0f, 0.0025f),
    logControl("at", "Attack time", kUnitMs, 0.25f, 20.0f, 5.0f, 0.0025f),
    logControl("rt", "Release time", kUnitMs, 0.25f, 20.0f, 5.0f, 0.0025f),
    combo("ovs", "Oversampling", 0.0f, kOversampling),
    combo("dith", "Dithering", 0.0f, kDithering),
    toggle("pause", "Pause graph analysis", 0.0f),
    trigger("clear", "Clear graph analysis"),
    control("slink", "Stereo linking", kUnitPercent, 0.0f, 100.0f, 100.0f, 0.1f),
    control("smooth", "Gain smoothing", kUnitDb, 0.0f, 24.0f, 0.0f, 0.1f),
});

// The gain reduction meter starts at 1.0, meaning no reduction. The peak meters start at 0, since
// their last argument is the maximum and not the start value.
constexpr auto kLeft = std::to_array<PortMeta>({
    toggle("igv_l", "Input graph visibility Left", 1.0f),
    toggle("ogv_l", "Output graph visibility Left", 1.0f),
    toggle("scgv_l", "Sidechain graph visibility Left", 1.0f),
    toggle("grgv_l", "Gain graph visibility Left", 1.0f),
    peakMeter("ilm_l", "Input level meter Left", 1.0f),
    peakMeter("olm_l", "Output level meter Left", 1.0f),
    peakMeter("sclm_l", "Sidechain level meter Left", 1.0f),
    meter("grlm_l", "Gain reduction level meter Left", kUnitGainAmp, 0.0f, 1.0f, 1.0f),
    mesh("ig_l", "Input graph Left", 2, kHistoryItems),
    mesh("og_l", "Output graph Left", 2, kHistoryItems),
    mesh("scg_l", "Sidechain graph Left", 2, kHistoryItems),
    mesh("grg_l", "Gain graph Left", 2, kHistoryItems),
});

constexpr auto kRight = std::to_array<PortMeta>({
    toggle("igv_r", "Input graph visibility Right", 1.0f),
    toggle("ogv_r", "Output graph visibility Right", 1.0f),
    toggle("scgv_r", "Sidechain graph visibility Right", 1.0f),
    toggle("grgv_r", "Gain graph visibility Right", 1.0f),
    peakMeter("ilm_r", "Input level meter Right", 1.0f),
    peakMeter("olm_r", "Output level meter Right", 1.0f),
    peakMeter("sclm_r", "Sidechain level meter Right", 1.0f),
    meter("grlm_r", "Gain reduction level meter Right", kUnitGainAmp, 0.0f, 1.0f, 1.0f),
    mesh("ig_r", "Input graph Right", 2, kHistoryItems),
    mesh("og_r", "Output graph Right", 2, kHistoryItems),
    mesh("scg_r", "Sidechain graph Right", 2, kHistoryItems),
    mesh("grg_r", "Gain graph Right", 2, kHistoryItems),
});

// join adds no terminator of its own, so kEnd has to stay last.
constexpr auto kPorts = join(kStereoAudio, kPremix, kMain, kLeft, kRight, kEnd);

} // namespace

// A const object at namespace scope has internal linkage by default; the extern declaration in
// PortTables.h is what lets the type table link to this one.
const PluginMeta kLimiterMeta = {"limiter_stereo", kPorts.data()};

} // namespace parv::lsp

/*
 * Builds, at compile time, the constant port table of the gain control and pairs it with its type
 * name. The audio groups come first, then the settings, meters and graphs, and an end marker
 * closes the list. Modules look controls up by identifier and audio ports by role and position, so
 * identifiers are fixed names while the order of the audio groups carries meaning. Nothing here
 * runs on the processing thread.
 */
#include "ports/CommonPorts.h"
#include "ports/PortTables.h"

// The stereo automatic gain control.

namespace parv::lsp {
namespace {
using namespace ports;

// A choice's value is the zero-based position of its label, so inserting or reordering items
// changes what stored settings mean; the null ends the list.
constexpr const char* kScModes[] = {"Internal", "Control Link", "Match Link", nullptr};
// The default of 5 picks K-Weighted.
constexpr const char* kWeights[] = {"None", "A-Weighted", "B-Weighted", "C-Weighted", "D-Weighted", "K-Weighted",
    nullptr};
// Gain change per step; item 1 is 0.5 dB, item 2 is 1 dB.
constexpr const char* kAmounts[] = {"0.25 dB", "0.5 dB", "1 dB", "2 dB", "3 dB", "6 dB", "9 dB", "12 dB", nullptr};

// Main inputs must stay ahead of the sidechain pair: by role and order they are audio inputs 0 and
// 1, the sidechain 2 and 3. Settings in dB or LUFS sit beside linear ones, so max_amp's limit of
// 60 dB equals m_g's top value of 1000. Long-time steps default to item 3 (2 dB) with 2000 ms,
// short-time ones to item 4 (3 dB) with 200 ms. The seven e_ toggles, m_ meters and g_ meshes
// share suffixes, so a new graph needs a matching name in each group.
constexpr auto kPorts = join(kStereoAudio, kSidechainAudio,
    std::to_array<PortMeta>({
        bypass(),
        combo("scmode", "Sidechain mode", 0.0f, kScModes),
        gain("preamp", "Sidechain preamp", 0.0f, 100.0f, 1.0f),
        control("lkahead", "Lookahead", kUnitMs, 0.0f, 20.0f, 0.0f, 0.01f),
        combo("weight", "Loudness weighting function", 5.0f, kWeights),
        logControl("lperiod", "Long-time measuring period", kUnitMs, 100.0f, 2000.0f, 400.0f, 0.0025f),
        logControl("speriod", "Short-time measuring period", kUnitMs, 5.0f, 100.0f, 35.0f, 0.0025f),
        control("level", "Desired loudness level", kUnitLufs, -60.0f, 0.0f, -23.0f, 0.05f),
        control("drift", "Maximum allowed level drift", kUnitDb, 0.0f, 24.0f, 9.0f, 0.05f),
        control("silence", "Silence level threshold", kUnitLufs, -72.0f, -24.0f, -60.0f, 0.05f),
        toggle("max_on", "Limit maximum gain amplification", 0.0f),
        control("max_amp", "Maximum gain amplification", kUnitDb, 0.0f, 60.0f, 30.0f, 0.05f),
        toggle("qamp", "Quick amplifier", 0.0f),
        combo("vgrow_l", "Long-time gain growing amount", 3.0f, kAmounts),
        logControl("tgrow_l", "Long-time gain growing time", kUnitMs, 10.0f, 10000.0f, 2000.0f, 0.0025f),
        combo("vfall_l", "Long-time gain falling amount", 3.0f, kAmounts),
        logControl("tfall_l", "Long-time gain falling time", kUnitMs, 10.0f, 10000.0f, 2000.0f, 0.0025f),
        combo("vgrow_s", "Short-time gain growing amount", 4.0f, kAmounts),
        logControl("tgrow_s", "Short-time gain growing time", kUnitMs, 1.0f, 2000.0f, 200.0f, 0.0025f),
        combo("vfall_s", "Short-time gain falling amount", 4.0f, kAmounts),
        logControl("tfall_s", "Short-time gain falling time", kUnitMs, 1.0f, 2000.0f, 200.0f, 0.0025f),
        toggle("e_sc_l", "Enable long-time sidechain loudness graph", 1.0f),
        toggle("e_sc_s", "Enable short-time sidechain loudness graph", 0.0f),
        toggle("e_in_l", "Enable long-time input loudness graph", 1.0f),
        toggle("e_in_s", "Enable short-time input loudness graph", 0.0f),
        toggle("e_out_l", "Enable long-time output loudness graph", 1.0f),
        toggle("e_out_s", "Enable short-time output loudness graph", 0.0f),
        toggle("e_g", "Enable gain correction graph", 1.0f),
        meter("m_sc_l", "Long-time sidechain loudness", kUnitGainAmp, 0.0f, 10.0f, 0.0f),
        meter("m_sc_s", "Short-time sidechain loudness", kUnitGainAmp, 0.0f, 10.0f, 0.0f),
        meter("m_in_l", "Long-time input loudness", kUnitGainAmp, 0.0f, 10.0f, 0.0f),
        meter("m_in_s", "Short-time input loudness", kUnitGainAmp, 0.0f, 10.0f, 0.0f),
        meter("m_out_l", "Long-time output loudness", kUnitGainAmp, 0.0f, 10.0f, 0.0f),
        meter("m_out_s", "Short-time output loudness", kUnitGainAmp, 0.0f, 10.0f, 0.0f),
        meter("m_g", "Gain correction", kUnitGainAmp, 0.0f, 1000.0f, 1.0f),
        mesh("g_sc_l", "Long-time sidechain loudness graph", 2, 560),
        mesh("g_sc_s", "Short-time sidechain loudness graph", 2, 560),
        mesh("g_in_l", "Long-time input loudness graph", 2, 560),
        mesh("g_in_s", "Short-time input loudness graph", 2, 560),
        mesh("g_out_l", "Long-time output loudness graph", 2, 560),
        mesh("g_out_s", "Short-time output loudness graph", 2, 560),
        mesh("g_g", "Gain correction graph", 2, 560),
    }),
    kEnd);

} // namespace

// Only a pointer is handed over, without a count, so readers depend on kEnd being the last entry.
// The table has static storage, which keeps the pointer valid for the life of the program.
const PluginMeta kAutogainMeta = {"autogain_stereo", kPorts.data()};

} // namespace parv::lsp

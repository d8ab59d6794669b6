// The free effects' parameter tables: slot (= event id) rules and defaults, the validation of a whole
// array and its conversion into each processor's settings record. Pure; configure runs on the audio
// thread and allocates nothing.

#include "effects/free/ModuleAdapter.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace parv::freefx {

namespace {

// Keeps one table per effect whose rows give an id, a rule, a range and a default, with the id
// doubling as the index into the value array. defaults and validValues both walk the table that
// table() picks, while eventId states the accepted ids by hand, so a new or removed row needs both
// edited. configure only converts slots into the fields of the settings record and never consults
// the tables, so the array should have passed valid first.
enum class Rule { Flag, Number, Integer, Slope, EqHz, Feedback, Lowpass };

// lo and hi count only where holds reads them: Flag, Slope and Feedback test fixed limits, and
// Lowpass uses lo alone, which is why its row can carry a hi of 0.
struct Param {
    std::uint32_t id;
    Rule rule;
    double lo, hi, initial;
};

constexpr Param kInput[] = {
    {1, Rule::Flag, 0, 1, 1}, {2, Rule::Number, -60, 24, 0}, {3, Rule::Flag, 0, 1, 0},
    {4, Rule::Number, 20, 300, 80}, {5, Rule::Slope, 12, 48, 12},
};

constexpr Param kStereo[] = {
    {1, Rule::Flag, 0, 1, 1},    {2, Rule::Number, -1, 1, 0}, {3, Rule::Integer, 0, 1, 0},
    {4, Rule::Integer, 0, 5, 0}, {5, Rule::Flag, 0, 1, 0},    {6, Rule::Flag, 0, 1, 0},
    {7, Rule::Flag, 0, 1, 0},    {8, Rule::Number, 0, 2, 1},  {9, Rule::Number, -24, 12, 0},
};

constexpr Param kDelay[] = {
    {1, Rule::Flag, 0, 1, 0},          {2, Rule::Integer, 0, 2, 1},     {3, Rule::Number, 1, 1500, 250},
    {4, Rule::Number, 1, 1500, 375},   {5, Rule::Feedback, 0, 0.85, 0.2}, {6, Rule::Number, 0, 1000, 80},
    {7, Rule::Lowpass, 100, 0, 8000},  {8, Rule::Number, 0, 1, 0},
};

// A default must pass EqHz at the lowest rate too: 12000 is under 0.45 · 44100 = 19845.
constexpr double kBandHz[8] = {75, 140, 300, 800, 1800, 3200, 6500, 12000};
constexpr double kBandQ[8] = {0.7071067811865476, 0.7071067811865476, 1, 1, 0.9, 0.8, 1.4, 0.7071067811865476};

// Event id 1, then for band b the ids 100 + 10·b + k, k = 0..5, in band order.
constexpr std::array<Param, 49> equalizerTable()
{
    std::array<Param, 49> t{};
    t[0] = {1, Rule::Flag, 0, 1, 1};
    for (std::uint32_t b = 0; b < 8; ++b) {
        const std::uint32_t base = 100 + 10 * b;
        // Band b owns six rows from 1 + 6·b, so band 7 fills t[43] to t[48], the end of the 49.
        Param *p = &t[1 + 6 * b];
        p[0] = {base + 0, Rule::Flag, 0, 1, 1};
        p[1] = {base + 1, Rule::Integer, 0, 5, 0};
        p[2] = {base + 2, Rule::EqHz, 20, 20000, kBandHz[b]};
        p[3] = {base + 3, Rule::Number, -18, 18, 0};
        p[4] = {base + 4, Rule::Number, 0.1, 18, kBandQ[b]};
        p[5] = {base + 5, Rule::Slope, 12, 48, 12};
    }
    return t;
}

constexpr std::array<Param, 49> kEqualizer = equalizerTable();

std::span<const Param> table(ModuleAdapter::Kind kind)
{
    switch (kind) {
    case ModuleAdapter::Kind::Input: return kInput;
    case ModuleAdapter::Kind::StereoPosition: return kStereo;
    case ModuleAdapter::Kind::Equalizer8: return kEqualizer;
    case ModuleAdapter::Kind::VoiceDelay: return kDelay;
    }
    return {};
}

bool holds(const Param &p, double v, double rate, const ModuleAdapter::Values &values)
{
    switch (p.rule) {
    case Rule::Flag: return v == 0.0 || v == 1.0;
    case Rule::Number: return v >= p.lo && v <= p.hi;
    case Rule::Integer: return v == std::trunc(v) && v >= p.lo && v <= p.hi;
    case Rule::Slope: return v == 12.0 || v == 24.0 || v == 36.0 || v == 48.0;
    // At 44100 Hz the rate decides, 19845; at 48000 it would allow 21600, so hi's 20000 decides.
    case Rule::EqHz: return v >= p.lo && v <= std::min(0.45 * rate, p.hi);
    // Compared as float, the type the processor gets: 0.85f widened to double is about 0.85000002
    // and would fail against hi.
    case Rule::Feedback: return v >= 0.0 && static_cast<float>(v) <= 0.85f;
    case Rule::Lowpass: // the high-pass is slot 6
        // Two doubles such as 500 and 500.000001 become one float, and the processor refuses a
        // low-pass equal to its high-pass, so the order is tested after narrowing.
        return v >= p.lo && v <= 0.45 * rate && static_cast<float>(v) > static_cast<float>(values[6]);
    }
    return false;
}

bool flag(double v)
{
    return v != 0.0;
}

// Truncates, which loses nothing on a value that passed Integer or Slope.
std::int32_t integer(double v)
{
    return static_cast<std::int32_t>(v);
}

float single(double v)
{
    return static_cast<float>(v);
}

} // namespace

// Slots without a row stay 0, which keeps the whole array finite for validValues.
ModuleAdapter::Values ModuleAdapter::defaults(Kind kind)
{
    Values v{};
    for (const Param &p : table(kind))
        v[p.id] = p.initial;
    return v;
}

const char *ModuleAdapter::typeId(Kind kind)
{
    switch (kind) {
    case Kind::Input: return "free.input";
    case Kind::StereoPosition: return "free.stereo_position";
    case Kind::Equalizer8: return "free.equalizer8";
    case Kind::VoiceDelay: return "free.voice_delay";
    }
    return "";
}

bool ModuleAdapter::validValues(Kind kind, const modules::Format &format, const Values &values)
{
    const std::span<const Param> params = table(kind);
    if (params.empty())
        return false;
    // Covers slots without a row too, so a NaN in an unused slot refuses the array.
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    for (const Param &p : params)
        if (!holds(p, values[p.id], format.sampleRate, values))
            return false;
    return true;
}

bool ModuleAdapter::eventId(std::uint32_t id) const
{
    switch (kind_) {
    case Kind::Input: return id >= 1 && id <= 5;
    case Kind::StereoPosition: return id >= 1 && id <= 9;
    // The remainder test drops the gaps between bands: 105 passes, 106 to 109 do not.
    case Kind::Equalizer8: return id == 1 || (id >= 100 && id <= 175 && id % 10 <= 5);
    case Kind::VoiceDelay: return id >= 1 && id <= 8;
    }
    return false;
}

bool ModuleAdapter::valid(const Values &values) const
{
    return validValues(kind_, format_, values);
}

bool ModuleAdapter::configure(const Values &v)
{
    switch (kind_) {
    case Kind::Input:
        // The fields are filled by position, not in id order: slot 3 comes before slot 2.
        return input_ && input_->configure(InputSettings{flag(v[1]), flag(v[3]), single(v[2]), single(v[4]), integer(v[5])});
    case Kind::StereoPosition: {
        StereoToolsSettings s;
        s.stereo.enabled = flag(v[1]);
        s.stereo.swap = flag(v[5]);
        s.stereo.invertLeft = flag(v[6]);
        s.stereo.invertRight = flag(v[7]);
        s.stereo.mode = static_cast<std::uint32_t>(integer(v[4]));
        s.stereo.width = single(v[8]);
        s.stereo.outputDb = single(v[9]);
        s.panMode = integer(v[3]);
        s.position = single(v[2]);
        return stereo_ && stereo_->configure(s);
    }
    case Kind::Equalizer8: {
        EqSettings s;
        s.enabled = flag(v[1]);
        for (int b = 0; b < 8; ++b) {
            // Points at the band's six consecutive slots, e.g. 120 to 125 for b = 2.
            const double *p = &v[100 + 10 * b];
            s.bands[b] = EqBand{flag(p[0]), integer(p[1]), p[2], p[3], p[4], integer(p[5])};
        }
        return equalizer_ && equalizer_->configure(s);
    }
    case Kind::VoiceDelay:
        return delay_
               && delay_->configure(DelaySettings{flag(v[1]), integer(v[2]), single(v[3]), single(v[4]), single(v[5]),
                                                  single(v[6]), single(v[7]), single(v[8])});
    }
    return false;
}

} // namespace parv::freefx

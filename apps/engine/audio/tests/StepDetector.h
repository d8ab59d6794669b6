#pragma once

// Cuts, clicks and holes in a recorded output, as a listener hears them. A pure sine of known frequency
// obeys x[n+1] = 2cos(w)x[n] - x[n-1] exactly, whatever its amplitude and phase: the residual of that rule,
// relative to the sine's local amplitude, stays near 0 through gain ramps, crossfades of the same tone and
// drift corrections of a few thousand ppm, and jumps wherever the wave itself jumps (a hole's edges, a gain
// step, a phase jump). Speech has no such rule: it is judged by its runs of exact zeros alone, each with
// whether it was entered or left with a hard edge or a fade.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace parv::testing::hostsound {

// A 0.4 dB gain step where the sine stands above half its peak, and a 3 degree phase jump where it stands
// below 85 % of it, both leave a residual above this; a 10 ms crossfade or the graph's 8 ms gain glide leaves
// under a fifth of it at 1 kHz (a glide that starts from rest bends the wave by its first step, 1/384).
inline constexpr double kStepThreshold = 0.02;
// A step at least this large (relative to the amplitude) within 10 ms of a zero run's edge makes that edge a cut.
inline constexpr double kHardEdgeStep = 0.1;
// Exact zeros in a row that count as a hole: a tone or speech over a noise floor crosses zero exactly at most
// once in a row.
inline constexpr std::size_t kZeroRunFrames = 2;

struct ZeroRun {
    std::size_t at = 0;
    std::size_t length = 0;
    // Whether the sound beside the run stands at its own level (a cut) rather than faded out or in; false on
    // a side the recording does not show.
    bool hardStart = false;
    bool hardEnd = false;

    bool hardEdged() const { return hardStart || hardEnd; }
};

struct StepEvent {
    std::size_t at = 0;  // the first frame over the threshold
    double size = 0.0;   // the largest residual in it, relative to the amplitude
};

struct SineJudgement {
    double worst = 0.0; // the largest residual relative to the amplitude
    std::size_t worstAt = 0;
    std::vector<StepEvent> steps; // above the threshold, frames within 10 ms of each other joined
    std::vector<ZeroRun> zeroRuns;
    double amplitude = 0.0; // the largest local amplitude seen

    bool clean() const { return steps.empty() && zeroRuns.empty(); }
};

namespace detail {

inline double rms(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(x[i]) * x[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

inline double peak(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    double result = 0.0;
    for (std::size_t i = from; i < to; ++i)
        result = std::max(result, double(std::fabs(x[i])));
    return result;
}

} // namespace detail

// Runs of at least `minimum` exact zeros. An edge is hard when the 16 frames beside the run reach a quarter of
// the level (RMS) of the 10 ms beyond them: a fade leaves the frames next to the silence far quieter.
inline std::vector<ZeroRun> zeroRuns(const std::vector<float> &x, std::size_t minimum = kZeroRunFrames,
    double rate = 48000)
{
    constexpr std::size_t kEdge = 16;
    const std::size_t beyond = std::size_t(rate / 100);
    auto hard = [&](std::size_t nearFrom, std::size_t nearTo, std::size_t farFrom, std::size_t farTo) {
        const double level = detail::rms(x, farFrom, farTo);
        return level > 0.0 && detail::peak(x, nearFrom, nearTo) >= 0.25 * level;
    };
    std::vector<ZeroRun> runs;
    for (std::size_t i = 0; i < x.size();) {
        if (x[i] != 0.0f) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < x.size() && x[end] == 0.0f)
            ++end;
        if (end - i >= minimum) {
            ZeroRun run{i, end - i};
            if (i >= kEdge + beyond)
                run.hardStart = hard(i - kEdge, i, i - kEdge - beyond, i - kEdge);
            if (end + kEdge + beyond <= x.size())
                run.hardEnd = hard(end, end + kEdge, end + kEdge, end + kEdge + beyond);
            runs.push_back(run);
        }
        i = end;
    }
    return runs;
}

// The residual of a recorded sine of `hz`, relative to its local amplitude: the largest RMS amplitude of its
// 10 ms block and the two beside it, so that the edges of a hole are measured against the sound beside it. Frames
// whose neighbourhood is quieter than `floor` (-100 dBFS) are not judged: inside a faded gap nothing is left.
inline SineJudgement judgeSine(const std::vector<float> &x, double hz, double rate = 48000,
    double threshold = kStepThreshold, std::size_t minimumZeros = kZeroRunFrames, double floor = 1e-5)
{
    SineJudgement result;
    result.zeroRuns = zeroRuns(x, minimumZeros, rate);
    if (x.size() < 3)
        return result;
    const double c = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    const std::size_t block = std::max<std::size_t>(1, std::size_t(rate / 100));
    const std::size_t blocks = (x.size() + block - 1) / block;
    std::vector<double> level(blocks);
    for (std::size_t b = 0; b < blocks; ++b)
        level[b] = std::sqrt(2.0) * detail::rms(x, b * block, std::min(x.size(), (b + 1) * block));
    std::vector<double> around(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t k = b >= 1 ? b - 1 : 0; k <= std::min(blocks - 1, b + 1); ++k)
            around[b] = std::max(around[b], level[k]);
        result.amplitude = std::max(result.amplitude, level[b]);
    }
    const std::size_t join = std::size_t(rate / 100);
    for (std::size_t n = 1; n + 1 < x.size(); ++n) {
        const double amplitude = around[n / block];
        if (amplitude < floor)
            continue;
        const double r = std::fabs(double(x[n + 1]) - c * double(x[n]) + double(x[n - 1])) / amplitude;
        if (r > result.worst) {
            result.worst = r;
            result.worstAt = n;
        }
        if (r <= threshold)
            continue;
        if (!result.steps.empty() && n - result.steps.back().at <= join)
            result.steps.back().size = std::max(result.steps.back().size, r);
        else
            result.steps.push_back({n, r});
    }
    // A resampler rings into a cut at about -100 dBFS, so the frames beside its zeros look faded: a step of
    // kHardEdgeStep within 10 ms of an edge makes it a cut all the same.
    auto cutNear = [&](std::size_t edge) {
        return std::any_of(result.steps.begin(), result.steps.end(), [&](const StepEvent &s) {
            return s.size >= kHardEdgeStep && s.at + join >= edge && s.at <= edge + join;
        });
    };
    for (ZeroRun &run : result.zeroRuns) {
        run.hardStart = run.hardStart || cutNear(run.at);
        run.hardEnd = run.hardEnd || cutNear(run.at + run.length);
    }
    return result;
}

// Speech has no rule to hold it to: its holes are its runs of exact zeros, the hard-edged ones its cuts.
struct SpeechJudgement {
    std::vector<ZeroRun> zeroRuns;

    std::size_t hardEdgedGaps() const
    {
        return std::size_t(std::count_if(zeroRuns.begin(), zeroRuns.end(), [](const ZeroRun &r) { return r.hardEdged(); }));
    }
    bool clean() const { return zeroRuns.empty(); }
};

inline SpeechJudgement judgeSpeech(const std::vector<float> &x, std::size_t minimumZeros = kZeroRunFrames,
    double rate = 48000)
{
    return {zeroRuns(x, minimumZeros, rate)};
}

// A short account for a failure's message or a baseline: "worst 0.31 at 1234; steps 0.31@1234 ...; zeros
// 640@1200(hard,hard) ...".
inline std::string describe(const SineJudgement &j, std::size_t limit = 6)
{
    std::string text = "worst " + std::to_string(j.worst) + " at " + std::to_string(j.worstAt) + "; "
                       + std::to_string(j.steps.size()) + " steps";
    for (std::size_t i = 0; i < std::min(limit, j.steps.size()); ++i)
        text += " " + std::to_string(j.steps[i].size) + "@" + std::to_string(j.steps[i].at);
    text += "; " + std::to_string(j.zeroRuns.size()) + " zero runs";
    for (std::size_t i = 0; i < std::min(limit, j.zeroRuns.size()); ++i) {
        const ZeroRun &r = j.zeroRuns[i];
        text += " " + std::to_string(r.length) + "@" + std::to_string(r.at) + (r.hardStart ? "(hard," : "(faded,")
                + (r.hardEnd ? "hard)" : "faded)");
    }
    return text;
}

} // namespace parv::testing::hostsound

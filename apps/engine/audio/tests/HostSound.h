#pragma once

// What the audio host's tests and benchmark measure sound with: espeak-ng speech, an offline render of a
// session graph in the producer's block size, and the best normalised cross-correlation between what a
// device played and that render.

#include "graph/BlockRecords.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include <kissfft/kissfft.hh>

#include <parv/testing/Speech.h>

#include <QString>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <vector>


namespace parv::testing::hostsound {

inline constexpr int kRate = 48000;

// Mono 48 kHz speech peaking at -6 dBFS, padded with a quarter second of silence on both sides; empty when
// espeak-ng or sox fail.
inline std::vector<float> speech(const std::string &sentence)
{
    const std::vector<float> spoken = parv::testing::speak(sentence);
    if (spoken.empty())
        return {};
    std::vector<float> x(kRate / 4, 0.0f);
    x.insert(x.end(), spoken.begin(), spoken.end());
    x.resize(x.size() + kRate / 4, 0.0f);
    return x;
}

// Writes mono samples as a 48 kHz float WAV (what the simulated microphone plays, looped).
inline bool writeWav(const std::string &path, const std::vector<float> &mono)
{
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    const sf_count_t written = sf_writef_float(file, mono.data(), sf_count_t(mono.size()));
    sf_close(file);
    return written == sf_count_t(mono.size());
}

// The default workspace document as the runtime compiles it.
inline bool defaultWorkspace(session::Config &config, QString &error)
{
    return engine::SessionModel::decode(engine::SessionModel::defaults(), config, error);
}

inline std::uint64_t graphId(const char *documentId)
{
    return engine::SessionModel::graphId(QString::fromLatin1(documentId));
}

// Renders the graph of config offline in blocks of `block` frames with one source playing `mono` on both
// channels (every other source silent), and returns each requested mix's output, interleaved stereo.
inline std::map<std::uint64_t, std::vector<float>> renderOffline(const session::Config &config, std::uint64_t sourceId,
    const std::vector<float> &mono, const std::vector<std::uint64_t> &mixIds, std::size_t block = 240)
{
    std::map<std::uint64_t, std::vector<float>> out;
    session::Error error = session::Error::Ok;
    std::unique_ptr<session::SessionGraph> graph = session::SessionGraph::prepare(config, kRate, 256, &error);
    if (!graph)
        return out;
    std::vector<float> stereo(2 * block);
    std::vector<session::SourceBlock> sources;
    for (const session::Source &source : config.sources)
        sources.push_back({source.nodeId, nullptr, source.microphone});
    for (std::size_t at = 0; at + block <= mono.size(); at += block) {
        for (std::size_t f = 0; f < block; ++f)
            stereo[2 * f] = stereo[2 * f + 1] = mono[at + f];
        for (session::SourceBlock &source : sources)
            source.samples = source.sourceId == sourceId ? stereo.data() : nullptr;
        if (!graph->process(sources.data(), sources.size(), block, {}, nullptr))
            return {};
        for (std::uint64_t mix : mixIds) {
            const float *samples = graph->mixOutput(mix);
            if (samples)
                out[mix].insert(out[mix].end(), samples, samples + 2 * block);
        }
    }
    return out;
}

// One channel of interleaved frames.
inline std::vector<float> channel(const std::vector<float> &interleaved, std::size_t channels, std::size_t which)
{
    std::vector<float> x(interleaved.size() / channels);
    for (std::size_t f = 0; f < x.size(); ++f)
        x[f] = interleaved[f * channels + which];
    return x;
}

inline double energy(const float *x, std::size_t n)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += double(x[i]) * x[i];
    return sum;
}

struct Match {
    double correlation = 0.0; // normalised, -1 to 1
    std::size_t lag = 0;      // where `part` starts inside `whole`
};

// The largest normalised cross-correlation of `part` against every window of the same length that lies
// inside `whole`; windows that are nearly silent are passed over.
inline Match bestMatch(const std::vector<float> &part, const std::vector<float> &whole)
{
    Match best;
    if (part.empty() || whole.size() < part.size())
        return best;
    std::size_t n = 1;
    while (n < part.size() + whole.size())
        n <<= 1;
    using Cpx = std::complex<double>;
    std::vector<Cpx> a(n), b(n), fa(n), fb(n), c(n);
    for (std::size_t i = 0; i < part.size(); ++i)
        a[i] = part[i];
    for (std::size_t i = 0; i < whole.size(); ++i)
        b[i] = whole[i];
    kissfft<double>(n, false).transform(a.data(), fa.data());
    kissfft<double>(n, false).transform(b.data(), fb.data());
    for (std::size_t i = 0; i < n; ++i)
        fa[i] = std::conj(fa[i]) * fb[i];
    kissfft<double>(n, true).transform(fa.data(), c.data());
    const double partEnergy = energy(part.data(), part.size());
    if (partEnergy <= 0.0)
        return best;
    std::vector<double> prefix(whole.size() + 1, 0.0);
    for (std::size_t i = 0; i < whole.size(); ++i)
        prefix[i + 1] = prefix[i] + double(whole[i]) * whole[i];
    const double floor = partEnergy * 1e-6;
    best.correlation = -1.0;
    for (std::size_t k = 0; k + part.size() <= whole.size(); ++k) {
        const double windowEnergy = prefix[k + part.size()] - prefix[k];
        if (windowEnergy <= floor)
            continue;
        const double r = c[k].real() / double(n) / std::sqrt(partEnergy * windowEnergy);
        if (r > best.correlation) {
            best.correlation = r;
            best.lag = k;
        }
    }
    if (best.correlation < -0.5)
        best.correlation = 0.0;
    return best;
}

// The normalised correlation of `part` against the window of `whole` at `at` whose energy is `there`.
inline double correlationAt(const float *part, std::size_t n, double own, const std::vector<float> &whole,
    std::size_t at, double there)
{
    if (own <= 0.0 || there <= 0.0)
        return 0.0;
    double dot = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        dot += double(part[i]) * whole[at + i];
    return dot / std::sqrt(own * there);
}

// How closely a recording made in real time carries a reference whose delay in it moves. Between the
// producer and the devices, drift corrections resample the inputs by up to 0.2 % and the outputs by up to
// 1 % (for seconds after a late wake, while an output drains what the producer caught up), and a device that
// ran dry plays a gap; one alignment over seconds of speech cannot follow that. So the recording is followed
// in pieces of `piece` frames: each is aligned within `step` frames of the one before, or, when nothing
// there matches, within `reacquire` frames (after a gap), and the result is the mean of the pieces'
// correlations weighted by the reference's energy where they belong: a gap where the reference speaks counts
// in full, as does anything that is not the reference.
inline double trackedLikeness(const std::vector<float> &recorded, const std::vector<float> &reference,
    std::size_t piece = 600, std::size_t step = 600, std::size_t reacquire = 4096)
{
    const Match whole = bestMatch(recorded, reference);
    if (whole.correlation <= 0.0 || piece == 0 || reference.size() < piece)
        return 0.0;
    std::vector<double> prefix(reference.size() + 1, 0.0);
    for (std::size_t i = 0; i < reference.size(); ++i)
        prefix[i + 1] = prefix[i] + double(reference[i]) * reference[i];
    const std::size_t last = reference.size() - piece;
    // The best alignment of the piece at `at` within `range` of `centre`.
    auto align = [&](std::size_t at, double own, std::size_t centre, std::size_t range, std::size_t &found) {
        double best = 0.0;
        for (std::size_t k = centre > range ? centre - range : 0; k <= std::min(centre + range, last); ++k) {
            const double r = correlationAt(recorded.data() + at, piece, own, reference, k, prefix[k + piece] - prefix[k]);
            if (r > best) {
                best = r;
                found = k;
            }
        }
        return best;
    };
    // Pieces where the reference is nearly silent are not worth a wide search.
    const double audible = 0.1 * prefix.back() / double(reference.size() / piece);
    double weighted = 0.0, total = 0.0;
    std::size_t position = whole.lag; // where the current piece belongs in the reference
    for (std::size_t at = 0; at + piece <= recorded.size() && position <= last; at += piece, position += piece) {
        const double weight = prefix[position + piece] - prefix[position];
        const double own = energy(recorded.data() + at, piece);
        std::size_t found = position;
        double r = align(at, own, position, step, found);
        if (r < 0.5 && weight >= audible)
            r = align(at, own, position, reacquire, found);
        if (r >= 0.5)
            position = found; // silence and strangers leave the track where it was
        weighted += weight * r;
        total += weight;
    }
    return total > 0.0 ? weighted / total : 0.0;
}

} // namespace parv::testing::hostsound

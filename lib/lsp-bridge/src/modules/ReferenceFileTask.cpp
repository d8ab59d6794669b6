// Task thread: may allocate and block on the file; never touches the module's processing state.

#include "modules/ReferenceFileTask.h"

#include <parv/dsp/RealFft.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <vector>

namespace parv::lsp::modules {

namespace {

// Lets unique_ptr own the handle, so each early return in run closes the file; unique_ptr skips
// the deleter when sf_open returned null.
struct SndFileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// Average power spectrum of the file's first two channels (a mono file feeds both), Hann window,
// half overlap, between the head and tail cuts.
FileStatus analyse(SNDFILE* file, const SF_INFO& info, uint32_t rank, double headMs, double tailMs,
    dsp::SpectralProfile& out)
{
    // Rank 12 gives n = 4096, hop = 2048 and 2049 bins, DC through Nyquist.
    const uint32_t n = 1u << rank, hop = n / 2, bins = n / 2 + 1;
    parv::dsp::RealFft<float> fft;
    if (!fft.configure(n))
        return FileStatus::NoMemory;
    // history keeps the unwindowed samples because half of them are used again in the next frame;
    // the windowed copy goes to frame.
    std::vector<float> window(n), frame(n), history[2] = {std::vector<float>(n), std::vector<float>(n)};
    std::vector<std::complex<float>> spectrum(n / 2);
    std::vector<double> sum[2] = {std::vector<double>(bins), std::vector<double>(bins)};
    // Dividing by n rather than n - 1 makes the window periodic, so two windows half a frame apart
    // sum to exactly 1.
    for (uint32_t i = 0; i < n; ++i)
        window[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n)));

    const uint32_t channels = uint32_t(info.channels);
    // The cuts are counted at the file's own rate: 500 ms at 44100 Hz skips 22050 sample frames.
    // Cuts that meet or cross leave nothing to analyse.
    const sf_count_t first = sf_count_t(headMs * 0.001 * info.samplerate);
    const sf_count_t last = info.frames - sf_count_t(tailMs * 0.001 * info.samplerate);
    if (last <= first)
        return FileStatus::NoData;
    if (first > 0 && sf_seek(file, first, SEEK_SET) < 0)
        return FileStatus::BadFormat;

    constexpr sf_count_t kChunk = 4096;
    std::vector<float> chunk(size_t(kChunk) * channels);
    sf_count_t position = first;
    uint32_t filled = 0, frames = 0;
    double power = 0.0;
    uint64_t samples = 0;
    // A read that returns nothing ends the loop early, so a file shorter than its header claims is
    // judged by what was read.
    while (position < last) {
        const sf_count_t want = std::min(kChunk, last - position);
        const sf_count_t got = sf_readf_float(file, chunk.data(), want);
        if (got <= 0)
            break;
        for (sf_count_t i = 0; i < got; ++i) {
            for (uint32_t c = 0; c < 2; ++c) {
                // The min sends channel 0 of a mono file to both sides and ignores channels past
                // the second.
                const float v = chunk[size_t(i) * channels + std::min(c, channels - 1)];
                if (!std::isfinite(v))
                    return FileStatus::Corrupted;
                history[c][filled] = v;
                power += double(v) * v;
            }
            ++samples;
            if (++filled == n) {
                for (uint32_t c = 0; c < 2; ++c) {
                    for (uint32_t k = 0; k < n; ++k)
                        frame[k] = history[c][k] * window[k];
                    fft.forward(frame.data(), spectrum.data());
                    // The transform packs two real values into element 0, DC in the real part and
                    // Nyquist in the imaginary part, so they are split here and the loop below
                    // starts at 1.
                    sum[c][0] += double(spectrum[0].real()) * spectrum[0].real();
                    sum[c][n / 2] += double(spectrum[0].imag()) * spectrum[0].imag();
                    for (uint32_t k = 1; k < n / 2; ++k)
                        sum[c][k] += double(std::norm(spectrum[k]));
                    // Slides the newer half to the front. With n = 4096, frames complete after
                    // 4096, 6144 and 8192 samples.
                    std::copy(history[c].begin() + hop, history[c].end(), history[c].begin());
                }
                filled = n - hop;
                ++frames;
            }
        }
        position += got;
    }
    // Audio shorter than one FFT frame ends here; a partial last frame counts toward the level but
    // not the spectrum.
    if (frames == 0 || samples == 0)
        return FileStatus::NoData;
    out.rank = rank;
    out.sampleRate = uint32_t(info.samplerate);
    out.channels = 2;
    out.frames = frames;
    // power sums both channels while samples counts each instant once, hence the factor 2.
    out.level = float(std::sqrt(power / (2.0 * double(samples))));
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t k = 0; k < bins; ++k)
            out.bins[c][k] = float(sum[c][k] / frames);
    // Digital silence has level 0 and is reported as no data.
    return out.level > 0.0f ? FileStatus::Ok : FileStatus::NoData;
}

} // namespace

// Clears the previous result first, so a failed run leaves a null profile and its status says why.
int ReferenceFileTask::run()
{
    for (uint32_t i = 0; i < retiredCount; ++i)
        delete retired[i].exchange(nullptr, std::memory_order_acquire); // acquire: pairs with the retiring release
    profile = nullptr;
    lengthMs = 0.0f;
    struct stat st {};
    if (path[0] == '\0' || ::stat(path, &st) != 0) {
        status = path[0] == '\0' ? FileStatus::None : FileStatus::NotFound;
        return int(status);
    }
    // Rejects directories and pipes before sf_open, since opening a pipe could block the task.
    if (!S_ISREG(st.st_mode)) {
        status = FileStatus::BadFormat;
        return int(status);
    }
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(path, SFM_READ, &info));
    // At least one channel is required here because analyse computes channels - 1 unsigned.
    if (!file || info.channels < 1 || info.samplerate < 1000 || info.samplerate > 768000) {
        status = FileStatus::BadFormat;
        return int(status);
    }
    if (info.frames <= 0) {
        status = FileStatus::NoData;
        return int(status);
    }
    const double seconds = double(info.frames) / double(info.samplerate);
    if (seconds > kMaxSeconds) {
        status = FileStatus::TooLarge;
        return int(status);
    }
    // The length covers the whole file, cuts included, and stays set even if the analysis then
    // fails.
    lengthMs = float(seconds * 1000.0);
    std::unique_ptr<dsp::SpectralProfile> result(new (std::nothrow) dsp::SpectralProfile);
    if (!result) {
        status = FileStatus::NoMemory;
        return int(status);
    }
    // Turns a failed vector allocation inside analyse into a status.
    try {
        status = analyse(file.get(), info, rank, headCutMs, tailCutMs, *result);
    } catch (const std::bad_alloc&) {
        status = FileStatus::NoMemory;
    }
    if (status != FileStatus::Ok)
        return int(status);
    std::vector<float> scratch(dsp::SpectralProfile::kMaxBins);
    // The profile was measured at the file's rate, so it is converted to the requested one before
    // ownership passes to the module.
    dsp::convertProfile(*result, sampleRate, rank, scratch.data());
    profile = result.release();
    return int(status);
}

} // namespace parv::lsp::modules

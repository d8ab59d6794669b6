#pragma once

// Fast Fourier transform of real signals, in float and in double, for power-of-two sizes.
//
// configure plans the transforms and allocates; forward and inverse only compute (no allocation,
// no lock), so they may run on the processing thread. They keep no scratch, so one configured plan may
// serve several threads, each with its own buffers. Input and output must not overlap.
//
// Spectrum layout: size/2 complex bins. Bin k (0 < k < size/2) holds X[k] = sum x[n]·e^(-2πikn/size);
// bin 0 packs the two real bins: its real part is DC (X[0]), its imaginary part Nyquist (X[size/2]).
// Neither direction scales: inverse(forward(x)) == size·x.

#include "parv/dsp/FftPath.h"

#include <complex>
#include <cstddef>
#include <memory>

namespace parv::dsp {

template <typename Sample>
class RealFft {
public:
    using Complex = std::complex<Sample>;

    static constexpr std::size_t kMinSize = 4;
    static constexpr std::size_t kMaxSize = std::size_t{1} << 22;

    RealFft();
    ~RealFft();
    RealFft(RealFft&&) noexcept;
    RealFft& operator=(RealFft&&) noexcept;
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    // Plans transforms of `size` real samples. False, leaving the plan empty, unless size is a power
    // of two within [kMinSize, kMaxSize] (or the memory could not be had).
    bool configure(std::size_t size);
    // The same on a given code path; false also when this processor cannot run it.
    bool configure(std::size_t size, FftPath path);
    // The same as configure(size), sooner: a plan of size / 2 lends the twiddles the two share (the same
    // values, bit for bit). Any other `half` is ignored.
    bool configure(std::size_t size, const RealFft& half);
    // 0 while unconfigured.
    std::size_t size() const { return size_; }
    std::size_t bins() const { return size_ / 2; }

    // size() samples in, bins() packed bins out. Does nothing while unconfigured.
    void forward(const Sample* time, Complex* spectrum);
    // bins() packed bins in, size() samples out (scaled by size()). Does nothing while unconfigured.
    void inverse(const Complex* spectrum, Sample* time);

    // The same transforms cut into steps() pieces of about equal work, for callers that spread one
    // transform over several blocks: steps 0 .. steps() - 1 run in order on the same buffers give what
    // forward or inverse gives, bit for bit. Only step 0 reads the input; later steps work in the output.
    // 0 while unconfigured.
    std::size_t steps() const;
    void forwardStep(std::size_t step, const Sample* time, Complex* spectrum);
    void inverseStep(std::size_t step, const Complex* spectrum, Sample* time);

private:
    struct Plan;
    bool configure(std::size_t size, FftPath path, const Sample* halfRoots);
    std::unique_ptr<Plan> plan_;
    std::size_t size_ = 0;
};

extern template class RealFft<float>;
extern template class RealFft<double>;

} // namespace parv::dsp

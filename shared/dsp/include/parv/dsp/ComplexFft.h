#pragma once

// Fast Fourier transform of complex signals, in double (ComplexFft) and in float (FloatComplexFft), for
// power-of-two sizes.
//
// configure plans and allocates; forward and inverse only compute (no allocation, no lock) and keep
// no scratch, so one configured plan may serve several threads. Input and output must not overlap.
// forward: X[k] = sum x[n]·e^(-2πikn/size); inverse uses e^(+2πikn/size). Neither scales:
// inverse(forward(x)) == size·x.

#include "parv/dsp/FftPath.h"

#include <complex>
#include <cstddef>
#include <memory>

namespace parv::dsp {

template <typename Sample>
class BasicComplexFft {
public:
    using Complex = std::complex<Sample>;

    static constexpr std::size_t kMinSize = 2;
    static constexpr std::size_t kMaxSize = std::size_t{1} << 22;

    BasicComplexFft();
    ~BasicComplexFft();
    BasicComplexFft(BasicComplexFft&&) noexcept;
    BasicComplexFft& operator=(BasicComplexFft&&) noexcept;
    BasicComplexFft(const BasicComplexFft&) = delete;
    BasicComplexFft& operator=(const BasicComplexFft&) = delete;

    // False, leaving the plan empty, unless size is a power of two within [kMinSize, kMaxSize].
    bool configure(std::size_t size);
    // The same on a given code path; false also when this processor cannot run it.
    bool configure(std::size_t size, FftPath path);
    std::size_t size() const { return size_; }

    // size() values in, size() values out. Do nothing while unconfigured.
    void forward(const Complex* in, Complex* out) const;
    void inverse(const Complex* in, Complex* out) const;

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
    std::size_t size_ = 0;
};

extern template class BasicComplexFft<float>;
extern template class BasicComplexFft<double>;

using ComplexFft = BasicComplexFft<double>;
using FloatComplexFft = BasicComplexFft<float>;

} // namespace parv::dsp

// Real FFT plans. float runs on kissfft's C library (kiss_fftr), double on its header template, whose
// real transform is forward only: the inverse is the usual half-size complex transform with a
// pre-twiddle. Every buffer is allocated by configure.

#include "parv/dsp/RealFft.h"

#include "FftSize.h"

#include <kiss_fftr.h>
#include <kissfft.hh>

#include <cmath>
#include <new>
#include <numbers>
#include <vector>

namespace parv::dsp {

static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>), "kissfft's complex must be two floats");

namespace {

template <typename Sample>
struct KissPlan;

template <>
struct KissPlan<float> {
    kiss_fftr_cfg forwardPlan = nullptr;
    kiss_fftr_cfg inversePlan = nullptr;
    std::vector<kiss_fft_cpx> scratch; // size/2 + 1 bins: kissfft keeps Nyquist apart
    std::size_t half = 0;

    explicit KissPlan(std::size_t size) : half(size / 2)
    {
        forwardPlan = kiss_fftr_alloc(static_cast<int>(size), 0, nullptr, nullptr);
        inversePlan = kiss_fftr_alloc(static_cast<int>(size), 1, nullptr, nullptr);
        if (!forwardPlan || !inversePlan)
            throw std::bad_alloc();
        scratch.resize(half + 1);
    }
    ~KissPlan()
    {
        kiss_fftr_free(forwardPlan);
        kiss_fftr_free(inversePlan);
    }
    KissPlan(const KissPlan&) = delete;
    KissPlan& operator=(const KissPlan&) = delete;

    void forward(const float* time, std::complex<float>* spectrum)
    {
        kiss_fft_cpx* bins = scratch.data();
        kiss_fftr(forwardPlan, time, bins);
        spectrum[0] = {bins[0].r, bins[half].r};
        for (std::size_t k = 1; k < half; ++k)
            spectrum[k] = {bins[k].r, bins[k].i};
    }

    void inverse(const std::complex<float>* spectrum, float* time)
    {
        kiss_fft_cpx* bins = scratch.data();
        bins[0] = {spectrum[0].real(), 0.0f};
        bins[half] = {spectrum[0].imag(), 0.0f};
        for (std::size_t k = 1; k < half; ++k)
            bins[k] = {spectrum[k].real(), spectrum[k].imag()};
        kiss_fftri(inversePlan, bins, time);
    }
};

template <>
struct KissPlan<double> {
    using Complex = std::complex<double>;
    kissfft<double> forwardPlan;
    kissfft<double> inversePlan;
    std::vector<Complex> scratch;  // size/2
    std::vector<Complex> twiddles; // e^(+2πik/size), k < size/2
    std::size_t half = 0;

    explicit KissPlan(std::size_t size)
        : forwardPlan(size / 2, false), inversePlan(size / 2, true), scratch(size / 2), twiddles(size / 2),
          half(size / 2)
    {
        for (std::size_t k = 0; k < half; ++k)
            twiddles[k] = std::polar(1.0, 2.0 * std::numbers::pi * double(k) / double(size));
    }

    // The template's real transform already packs Nyquist into bin 0's imaginary part.
    void forward(const double* time, Complex* spectrum) { forwardPlan.transform_real(time, spectrum); }

    // Rebuilds the half-size complex spectrum of z[n] = x[2n] + i·x[2n+1] from the even part
    // E = X[k] + conj(X[half-k]) and the odd part O = (X[k] - conj(X[half-k]))·e^(+2πik/size), both
    // doubled, so that the half-size inverse yields size·x.
    void inverse(const Complex* spectrum, double* time)
    {
        Complex* z = scratch.data();
        const double dc = spectrum[0].real();
        const double nyquist = spectrum[0].imag();
        z[0] = {dc + nyquist, dc - nyquist};
        for (std::size_t k = 1; k < half; ++k) {
            const Complex a = spectrum[k];
            const Complex b = std::conj(spectrum[half - k]);
            const Complex even = a + b;
            const Complex odd = (a - b) * twiddles[k];
            z[k] = {even.real() - odd.imag(), even.imag() + odd.real()};
        }
        inversePlan.transform(z, reinterpret_cast<Complex*>(time));
    }
};

} // namespace

template <typename Sample>
struct RealFft<Sample>::Plan : KissPlan<Sample> {
    using KissPlan<Sample>::KissPlan;
};

template <typename Sample>
RealFft<Sample>::RealFft() = default;
template <typename Sample>
RealFft<Sample>::~RealFft() = default;
template <typename Sample>
RealFft<Sample>::RealFft(RealFft&&) noexcept = default;
template <typename Sample>
RealFft<Sample>& RealFft<Sample>::operator=(RealFft&&) noexcept = default;

template <typename Sample>
bool RealFft<Sample>::configure(std::size_t size)
{
    plan_.reset();
    size_ = 0;
    if (!isPlannableSize(size, kMinSize, kMaxSize))
        return false;
    try {
        plan_ = std::make_unique<Plan>(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_ = size;
    return true;
}

template <typename Sample>
void RealFft<Sample>::forward(const Sample* time, Complex* spectrum)
{
    if (plan_)
        plan_->forward(time, spectrum);
}

template <typename Sample>
void RealFft<Sample>::inverse(const Complex* spectrum, Sample* time)
{
    if (plan_)
        plan_->inverse(spectrum, time);
}

template class RealFft<float>;
template class RealFft<double>;

} // namespace parv::dsp

// The process-wide byte budget: a counter, no allocation of its own.

#include "effects/dsp/ByteBudget.h"

#include <new>
#include <utility>

namespace parv {

ByteBudget::Reservation::Reservation(Reservation &&other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0))
{
}

ByteBudget::Reservation &ByteBudget::Reservation::operator=(Reservation &&other) noexcept
{
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void ByteBudget::Reservation::release()
{
    // Relaxed: the counter guards no other memory, it only bounds the sum.
    if (budget_)
        budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
    budget_ = nullptr;
    bytes_ = 0;
}

ByteBudget::Reservation ByteBudget::reserve(std::size_t bytes)
{
    // Relaxed: only the counter's own value matters, and the compare-and-swap keeps the sum exact.
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > capacity_ || used > capacity_ - bytes)
            throw std::bad_alloc();
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return Reservation(this, bytes);
}

ByteBudget &linearPhaseBudget()
{
    static ByteBudget budget(std::size_t{512} << 20);
    return budget;
}

} // namespace parv

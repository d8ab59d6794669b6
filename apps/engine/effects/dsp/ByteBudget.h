#pragma once

// A byte budget shared by every thread of the process: callers reserve before they allocate and give
// the bytes back when they free them, so that many large objects together cannot exhaust the machine.
// Reserving and releasing take no lock (one compare-and-swap loop), so a release may run anywhere.

#include <atomic>
#include <cstddef>

namespace parv {

class ByteBudget {
public:
    // Bytes held from a budget until destroyed (or moved from).
    class Reservation {
    public:
        Reservation() = default;
        ~Reservation() { release(); }
        Reservation(Reservation &&other) noexcept;
        Reservation &operator=(Reservation &&other) noexcept;
        Reservation(const Reservation &) = delete;
        Reservation &operator=(const Reservation &) = delete;

        std::size_t bytes() const { return bytes_; }
        void release();

    private:
        friend class ByteBudget;
        Reservation(ByteBudget *budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        ByteBudget *budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}
    ByteBudget(const ByteBudget &) = delete;
    ByteBudget &operator=(const ByteBudget &) = delete;

    // Holds `bytes` or throws std::bad_alloc when they would take the total beyond the capacity.
    Reservation reserve(std::size_t bytes);
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t capacity() const { return capacity_; }

private:
    std::atomic<std::size_t> used_{0};
    const std::size_t capacity_;
};

// The process-wide budget of the linear-phase equalisers: their live state and the scratch of designs in
// progress (512 MiB).
ByteBudget &linearPhaseBudget();

} // namespace parv

#pragma once

// A bounded queue of float samples that keeps its storage: it grows (doubling) up to its bound, then
// appending drops the oldest samples. Once grown, a device cycle that passes through it allocates
// nothing. Not thread-safe: its owner locks.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace parv::platform::sim::detail {

class SampleRing {
public:
    void append(const float *samples, std::size_t n, std::size_t bound)
    {
        if (n >= bound) { // only the newest bound samples stay
            samples += n - bound;
            n = bound;
        }
        if (count + n > data.size() && data.size() < bound)
            grow(std::min(bound, std::max({2 * data.size(), count + n, std::size_t(4096)})));
        const std::size_t drop = count + n > data.size() ? count + n - data.size() : 0;
        head = (head + drop) % std::max<std::size_t>(data.size(), 1);
        count -= drop;
        for (std::size_t i = 0; i < n; ++i)
            data[(head + count + i) % data.size()] = samples[i];
        count += n;
    }

    // Fills out with the oldest samples, zeros past what is queued.
    void pop(float *out, std::size_t n)
    {
        const std::size_t take = std::min(n, count);
        for (std::size_t i = 0; i < take; ++i)
            out[i] = data[(head + i) % data.size()];
        std::fill(out + take, out + n, 0.0f);
        head = take ? (head + take) % data.size() : head;
        count -= take;
    }

    std::vector<float> takeAll()
    {
        std::vector<float> out(count);
        pop(out.data(), count);
        return out;
    }

private:
    void grow(std::size_t size)
    {
        std::vector<float> next(size);
        for (std::size_t i = 0; i < count; ++i)
            next[i] = data[(head + i) % data.size()];
        data.swap(next);
        head = 0;
    }

    std::vector<float> data;
    std::size_t head = 0, count = 0;
};

} // namespace parv::platform::sim::detail

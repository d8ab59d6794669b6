#pragma once

// Buffers that may hold captured voice are overwritten with zeros before their memory goes back: stores
// through a volatile pointer, which the compiler may not drop as dead. Any thread.

#include <cstddef>
#include <memory>

namespace parv::engine::tuning {

template <typename T>
void wipe(T *values, std::size_t count)
{
    volatile T *out = values;
    for (std::size_t i = 0; i < count; ++i)
        out[i] = T{};
}

// Zero-filled samples, wiped when destroyed. Owned (allocated here; throws std::bad_alloc like any
// allocation) or laid over storage the caller keeps, which is how a test sees the wipe.
class WipedSamples {
public:
    explicit WipedSamples(std::size_t count) : owned_(new float[count]()), data_(owned_.get()), size_(count) {}
    WipedSamples(float *storage, std::size_t count) : data_(storage), size_(count) { wipe(data_, size_); }
    ~WipedSamples() { wipe(data_, size_); }
    WipedSamples(const WipedSamples &) = delete;
    WipedSamples &operator=(const WipedSamples &) = delete;

    float *data() { return data_; }
    const float *data() const { return data_; }
    std::size_t size() const { return size_; }
    float &operator[](std::size_t i) { return data_[i]; }
    float operator[](std::size_t i) const { return data_[i]; }

private:
    std::unique_ptr<float[]> owned_;
    float *data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace parv::engine::tuning

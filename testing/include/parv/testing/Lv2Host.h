#pragma once

// One LV2 plug-in instance hosted through lilv for reference measurements in tests: control ports set by
// symbol, audio run in blocks of a fixed length. It offers the URID map, the options interface (sample
// rate and block lengths) and the bounded-block feature that DPF builds such as Zam's require. With
// `eventHost` it also offers a worker that does scheduled work at once, on the scheduling thread, and feeds
// the event ports empty sequences (Dragonfly's reverbs need both).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace parv::testing {

class Lv2Host {
public:
    // `blockLength` is the largest (and nominal) run length.
    Lv2Host(char const *uri, double sampleRate, std::uint32_t blockLength, bool eventHost = false);
    ~Lv2Host();
    Lv2Host(Lv2Host const &) = delete;
    Lv2Host &operator=(Lv2Host const &) = delete;

    bool valid() const;
    // False for an unknown symbol.
    bool setControl(std::string const &symbol, float value);
    float control(std::string const &symbol) const;
    std::size_t audioInputs() const;
    std::size_t audioOutputs() const;
    // Planar channels, `frames` at most the block length.
    void run(std::vector<float const *> const &inputs, std::vector<float *> const &outputs, std::uint32_t frames);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace parv::testing

#pragma once

// Drives a library handle with planar test signals through the C interface, in engine-sized blocks.

#include "parv_lsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace parv::lsp::test {

struct Planar {
    std::vector<float> l, r;
    size_t size() const { return l.size(); }
};

inline Planar planar(std::vector<float> l, std::vector<float> r) { return Planar{std::move(l), std::move(r)}; }
inline Planar constant(size_t n, float v) { return Planar{std::vector<float>(n, v), std::vector<float>(n, v)}; }

struct HandleDeleter {
    void operator()(parv_lsp_handle* h) const { parv_lsp_destroy(h); }
};
using Handle = std::unique_ptr<parv_lsp_handle, HandleDeleter>;

inline Handle create(const char* type, uint32_t rate = 48000, uint32_t maxBlock = 1024)
{
    return Handle(parv_lsp_create(type, rate, maxBlock));
}

inline void set(parv_lsp_handle* h, const char* id, float v) { EXPECT_EQ(parv_lsp_set(h, id, v), 1) << id; }

inline float get(const parv_lsp_handle* h, const char* id)
{
    float v = -1.0f;
    EXPECT_EQ(parv_lsp_get(h, id, &v), 1) << id;
    return v;
}

// What the engine does after setting a new handle's parameters: one silent block, then a reset.
inline void prime(parv_lsp_handle* h, uint32_t maxBlock = 1024)
{
    std::vector<float> silence(2 * size_t(maxBlock), 0.0f);
    EXPECT_EQ(parv_lsp_process(h, silence.data(), nullptr, silence.data(), maxBlock), 1);
    EXPECT_EQ(parv_lsp_reset(h), 1);
}

// Runs the input (and sidechain, when given) through the handle; onBlock(frames done) is called
// after each block, for meter readings.
template <typename OnBlock>
Planar run(parv_lsp_handle* h, const Planar& in, const Planar* sc, uint32_t block, OnBlock onBlock)
{
    Planar out{std::vector<float>(in.size()), std::vector<float>(in.size())};
    std::vector<float> io(2 * size_t(block)), side(2 * size_t(block));
    for (size_t at = 0; at < in.size(); at += block) {
        const uint32_t n = uint32_t(std::min<size_t>(block, in.size() - at));
        for (uint32_t i = 0; i < n; ++i) {
            io[2 * i] = in.l[at + i];
            io[2 * i + 1] = in.r[at + i];
            if (sc) {
                side[2 * i] = sc->l[at + i];
                side[2 * i + 1] = sc->r[at + i];
            }
        }
        EXPECT_EQ(parv_lsp_process(h, io.data(), sc ? side.data() : nullptr, io.data(), n), 1);
        for (uint32_t i = 0; i < n; ++i) {
            out.l[at + i] = io[2 * i];
            out.r[at + i] = io[2 * i + 1];
        }
        onBlock(at + n);
    }
    return out;
}

inline Planar run(parv_lsp_handle* h, const Planar& in, const Planar* sc = nullptr, uint32_t block = 240)
{
    return run(h, in, sc, block, [](size_t) {});
}

} // namespace parv::lsp::test

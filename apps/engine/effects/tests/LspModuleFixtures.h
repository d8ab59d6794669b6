#pragma once

// Helpers of the LSP module tests: modules, bare units beside them, programme signals and a
// writer of state blobs with any content.

#include "effects/LspModule.h"

#include "parv_lsp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace parv::opensource::test {

inline constexpr modules::Format kStereo{48000, 2, 256};

struct UnitDeleter {
    void operator()(parv_lsp_handle *h) const { parv_lsp_destroy(h); }
};
using Unit = std::unique_ptr<parv_lsp_handle, UnitDeleter>;

inline std::unique_ptr<LspModule> prepared(std::string const &type, LspModule::Parameters parameters = {},
    modules::Format format = kStereo, std::vector<std::uint8_t> state = {})
{
    auto module = std::make_unique<LspModule>(type, std::move(parameters), std::move(state));
    std::string error;
    EXPECT_TRUE(module->prepare(format, error)) << type << ": " << error;
    return module;
}

// Index of a control input in the unit's own table.
inline std::uint32_t parameterIndex(std::string const &type, std::string const &id)
{
    Unit unit(parv_lsp_create(type.c_str(), 48000, 256));
    const std::uint32_t count = parv_lsp_parameter_count(unit.get());
    for (std::uint32_t i = 0; i < count; ++i) {
        parv_lsp_parameter_info info{};
        if (parv_lsp_parameter(unit.get(), i, &info) == 1 && id == info.id)
            return i;
    }
    ADD_FAILURE() << "no control input " << id << " in " << type;
    return 0xFFFFFFFFu;
}

// Every control input of a fresh unit (bypass included), in index order: the records of a blob.
inline LspModule::Parameters defaultRecords(std::string const &type)
{
    Unit unit(parv_lsp_create(type.c_str(), 48000, 256));
    LspModule::Parameters records;
    const std::uint32_t count = parv_lsp_parameter_count(unit.get());
    for (std::uint32_t i = 0; i < count; ++i) {
        parv_lsp_parameter_info info{};
        float v = 0.0f;
        parv_lsp_parameter(unit.get(), i, &info);
        parv_lsp_get(unit.get(), info.id, &v);
        records.emplace_back(info.id, v);
    }
    return records;
}

// Interleaved programme: a tone with a burst every 50 ms, loud enough to work the dynamics.
inline std::vector<float> programme(std::size_t frames, int channels, float level = 0.5f)
{
    std::vector<float> v(frames * std::size_t(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const float burst = i % 2400 < 600 ? 1.6f : 0.4f;
        for (int c = 0; c < channels; ++c)
            v[i * channels + c] = level * burst * std::sin(0.0523f * float(i) + 0.7f * float(c));
    }
    return v;
}

struct BlobProfile {
    std::uint32_t n = 0; // floats; 0 writes an empty slot
    std::uint32_t header[8] = {1, 2, 8, 2, 48000, 4800, std::bit_cast<std::uint32_t>(1.0f), 0};
    std::vector<float> data;
};

// A valid profile of rank 8 for a stereo matcher: 2 x 129 positive values.
inline BlobProfile smallProfile()
{
    BlobProfile p;
    p.n = 2 * 129;
    for (std::uint32_t i = 0; i < p.n; ++i)
        p.data.push_back(0.01f + 0.001f * float(i % 129));
    return p;
}

struct BlobLayout {
    std::string magic = "PLS";
    std::uint8_t version = 2;
    std::string type;
    LspModule::Parameters records;
    std::int64_t recordCount = -1; // -1: the number of records
    std::int64_t profileCount = -1; // -1: 3 for the matcher, else 0
    std::vector<BlobProfile> profiles;
};

// A well-formed layout: every default record of the kind, no profiles written yet.
inline BlobLayout layoutOf(std::string const &type, std::uint8_t version = 2)
{
    BlobLayout layout;
    layout.version = version;
    layout.type = type;
    layout.records = defaultRecords(type);
    return layout;
}

inline std::vector<std::uint8_t> writeBlob(BlobLayout const &s)
{
    std::vector<std::uint8_t> out(s.magic.begin(), s.magic.end());
    auto put16 = [&](std::uint32_t v) {
        out.push_back(std::uint8_t(v));
        out.push_back(std::uint8_t(v >> 8));
    };
    auto put32 = [&](std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(std::uint8_t(v >> shift));
    };
    out.push_back(s.version);
    put16(std::uint32_t(s.type.size()));
    out.insert(out.end(), s.type.begin(), s.type.end());
    put16(std::uint32_t(s.recordCount < 0 ? s.records.size() : std::size_t(s.recordCount)));
    for (auto const &[id, value] : s.records) {
        put16(std::uint32_t(id.size()));
        out.insert(out.end(), id.begin(), id.end());
        put32(std::bit_cast<std::uint32_t>(value));
    }
    if (s.version == 1)
        return out;
    const bool matcher = s.type == "oss.matcher";
    put32(std::uint32_t(s.profileCount < 0 ? (matcher ? 3 : 0) : s.profileCount));
    for (BlobProfile const &p : s.profiles) {
        put32(p.n);
        if (p.n == 0)
            continue;
        for (std::uint32_t word : p.header)
            put32(word);
        for (float v : p.data)
            put32(std::bit_cast<std::uint32_t>(v));
    }
    return out;
}

// Number of floats in each profile slot of a version 2 matcher blob written by serialize.
inline std::vector<std::uint32_t> profileCounts(std::vector<std::uint8_t> const &blob)
{
    auto u16 = [&](std::size_t at) { return std::uint32_t(blob.at(at) | blob.at(at + 1) << 8); };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::size_t at = 4;
    at += 2 + u16(at);
    const std::uint32_t records = u16(at);
    at += 2;
    for (std::uint32_t i = 0; i < records; ++i)
        at += 2 + u16(at) + 4;
    std::vector<std::uint32_t> counts;
    const std::uint32_t slotCount = u32(at);
    at += 4;
    for (std::uint32_t s = 0; s < slotCount; ++s) {
        const std::uint32_t n = u32(at);
        counts.push_back(n);
        at += 4 + (n ? 32 + 4 * std::size_t(n) : 0);
    }
    EXPECT_EQ(at, blob.size());
    return counts;
}

} // namespace parv::opensource::test

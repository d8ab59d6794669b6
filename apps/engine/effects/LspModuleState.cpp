// Control and preparing threads: the LSP module's state blob ("PLS", version 2; version 1 is still
// read). Integers are little-endian. restore reads the whole blob before it builds anything and
// swaps the running unit only at the very end.
#include "effects/LspModuleData.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace parv::opensource {

namespace {

// The smallest blob is 3 bytes of tag, 1 of version, 2 of type length and 2 of parameter count,
// with an empty type and no records: 3 + 1 + 2 + 2 = 8.
constexpr std::size_t kMinBlob = 8;
constexpr std::size_t kMaxBlob = 3145728;
// Limits the float count of one profile record, so a bad length field is refused before memory is
// reserved for it.
constexpr std::uint32_t kMaxProfileFloats = 65538;
constexpr std::uint32_t kMatcherSlots = 3;
constexpr char const *kInvalid = "Invalid LSP state/type/parameter";

// Low byte first: 0x0102 goes out as 02 01, the order u16 reads back.
void put16(std::vector<std::uint8_t> &out, std::uint16_t v)
{
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

void put32(std::vector<std::uint8_t> &out, std::uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(std::uint8_t(v >> shift));
}

void putBytes(std::vector<std::uint8_t> &out, std::string_view bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Bounds-checked little-endian reads; each returns false without moving past the end.
class Reader {
public:
    // Keeps a reference to the blob, not a copy, so the vector must outlive the reader and stay
    // unchanged while it is read.
    explicit Reader(std::vector<std::uint8_t> const &blob) : blob_(blob) {}

    // at_ moves only after a length check, so it never passes the size and this subtraction cannot
    // wrap.
    std::size_t remaining() const { return blob_.size() - at_; }
    bool skip(std::size_t n)
    {
        // Comparing n with what is left, rather than at_ + n with the size, cannot overflow for a
        // huge n.
        if (n > remaining())
            return false;
        at_ += n;
        return true;
    }
    bool u8(std::uint8_t &v)
    {
        if (remaining() < 1)
            return false;
        v = blob_[at_++];
        return true;
    }
    bool u16(std::uint16_t &v)
    {
        if (remaining() < 2)
            return false;
        v = std::uint16_t(blob_[at_] | blob_[at_ + 1] << 8);
        at_ += 2;
        return true;
    }
    bool u32(std::uint32_t &v)
    {
        if (remaining() < 4)
            return false;
        v = std::uint32_t(blob_[at_]) | std::uint32_t(blob_[at_ + 1]) << 8 | std::uint32_t(blob_[at_ + 2]) << 16
            | std::uint32_t(blob_[at_ + 3]) << 24;
        at_ += 4;
        return true;
    }
    bool f32(float &v)
    {
        std::uint32_t bits = 0;
        if (!u32(bits))
            return false;
        v = std::bit_cast<float>(bits);
        return true;
    }
    // Takes exactly n bytes, NUL bytes included, so the caller has to look for those itself. A
    // length of 0 gives an empty string and succeeds.
    bool text(std::size_t n, std::string &v)
    {
        if (n > remaining())
            return false;
        v.assign(reinterpret_cast<char const *>(blob_.data() + at_), n);
        at_ += n;
        return true;
    }

private:
    std::vector<std::uint8_t> const &blob_;
    std::size_t at_ = 0;
};

struct Profile {
    std::uint32_t slot = 0;
    parv_lsp_profile_header header{};
    std::vector<float> data;
};

// The order of the reads is the stored layout and must match the word list in writeProfiles. Eight
// words of 4 bytes give the 32 bytes that readProfiles adds to its length check.
bool readHeader(Reader &r, parv_lsp_profile_header &h)
{
    return r.u32(h.version) && r.u32(h.channels) && r.u32(h.rank) && r.u32(h.kind) && r.u32(h.sample_rate)
        && r.u32(h.frames) && r.u32(h.level_bits) && r.u32(h.reserved);
}

// Profile records of a version 2 blob; empty slots are left out.
bool readProfiles(Reader &r, bool matcher, std::vector<Profile> &profiles)
{
    std::uint32_t count = 0;
    // The slot count is fixed by the type, not chosen by the blob: 3 for a matcher, 0 for the
    // others. Since a zero count is still stored, its four bytes must be there in either case.
    if (!r.u32(count) || count != (matcher ? kMatcherSlots : 0))
        return false;
    for (std::uint32_t slot = 0; slot < count; ++slot) {
        std::uint32_t n = 0;
        if (!r.u32(n) || n > kMaxProfileFloats)
            return false;
        if (n == 0)
            continue;
        // Checked before the resize, so a short blob cannot cause a large allocation. With n = 10
        // the record needs 4 * 10 + 32 = 72 more bytes.
        if (r.remaining() < 4 * std::size_t(n) + 32)
            return false;
        Profile profile;
        profile.slot = slot;
        profile.data.resize(n);
        if (!readHeader(r, profile.header))
            return false;
        for (float &v : profile.data)
            if (!r.f32(v) || !std::isfinite(v) || v < 0.0f) // -0 passes: it is not below 0
                return false;
        profiles.push_back(std::move(profile));
    }
    return true;
}

// Each slot is asked twice: first without a buffer for its length, then with one of that length.
// An empty slot is stored as a lone zero, which keeps the later slots at their own index when they
// are read.
bool writeProfiles(parv_lsp_handle const *unit, std::vector<std::uint8_t> &out)
{
    std::vector<float> data;
    for (std::uint32_t slot = 0; slot < kMatcherSlots; ++slot) {
        parv_lsp_profile_header h{};
        const std::uint32_t n = parv_lsp_profile_get(unit, slot, &h, nullptr, 0);
        put32(out, n);
        if (n == 0)
            continue;
        data.assign(n, 0.0f);
        // A length that differs from the first answer would contradict the count already written
        // to out, so the whole write is given up.
        if (parv_lsp_profile_get(unit, slot, &h, data.data(), n) != n)
            return false;
        for (std::uint32_t word : {h.version, h.channels, h.rank, h.kind, h.sample_rate, h.frames, h.level_bits,
                 h.reserved})
            put32(out, word);
        for (float v : data)
            put32(out, std::bit_cast<std::uint32_t>(v));
    }
    return true;
}

} // namespace

// Answers an empty vector on failure, never a partial blob. Lengths and counts are checked against
// 0xFFFF first because put16 would silently drop their upper bits.
std::vector<std::uint8_t> LspModule::serialize() const
{
    Data const &d = *d_;
    if (!d.unit || d.type.size() > 0xFFFF)
        return {};
    const std::uint32_t count = parv_lsp_parameter_count(d.unit);
    if (count > 0xFFFF)
        return {};
    std::vector<std::uint8_t> out;
    putBytes(out, "PLS");
    out.push_back(2);
    put16(out, std::uint16_t(d.type.size()));
    putBytes(out, d.type);
    put16(out, std::uint16_t(count));
    for (std::uint32_t i = 0; i < count; ++i) {
        parv_lsp_parameter_info info{};
        float value = 0.0f;
        if (parv_lsp_parameter(d.unit, i, &info) != 1 || !info.id || parv_lsp_get(d.unit, info.id, &value) != 1)
            return {};
        const std::string_view id(info.id);
        if (id.size() > 0xFFFF)
            return {};
        put16(out, std::uint16_t(id.size()));
        putBytes(out, id);
        // Stores the bit pattern, so a finite value comes back exactly. restore refuses infinities
        // and NaN.
        put32(out, std::bit_cast<std::uint32_t>(value));
    }
    const bool matcher = d.type == "oss.matcher";
    put32(out, matcher ? kMatcherSlots : 0);
    if (matcher && !writeProfiles(d.unit, out))
        return {};
    return out;
}

bool LspModule::restore(std::vector<std::uint8_t> const &state, std::string &error)
{
    Data &d = *d_;
    auto refuse = [&error] {
        error = kInvalid;
        return false;
    };
    // The size test comes before memcmp, which needs three readable bytes.
    if (!d.unit || state.size() < kMinBlob || state.size() > kMaxBlob || std::memcmp(state.data(), "PLS", 3) != 0)
        return refuse();
    Reader r(state);
    std::uint8_t version = 0;
    if (!r.skip(3) || !r.u8(version) || (version != 1 && version != 2))
        return refuse();

    std::uint16_t typeLength = 0;
    std::string type;
    if (!r.u16(typeLength) || !r.text(typeLength, type) || type != d.type)
        return refuse();
    std::uint16_t count = 0;
    // An exact count together with the duplicate check below means a blob cannot repeat one
    // parameter to make up for another it lacks.
    if (!r.u16(count) || count != parv_lsp_parameter_count(d.unit))
        return refuse();
    Parameters records;
    records.reserve(count);
    std::unordered_set<std::string> seen;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint16_t idLength = 0;
        std::string id;
        float value = 0.0f;
        // An id with a NUL inside would name another port through the C interface.
        if (!r.u16(idLength) || !r.text(idLength, id) || id.find('\0') != std::string::npos || !r.f32(value)
            || !std::isfinite(value) || !seen.insert(id).second)
            return refuse();
        records.emplace_back(std::move(id), value);
    }
    std::vector<Profile> profiles;
    // Version 1 ends after the parameters, so its profile list stays empty and the test for
    // leftover bytes follows directly.
    if (version == 2 && !readProfiles(r, d.type == "oss.matcher", profiles))
        return refuse();
    if (r.remaining() != 0)
        return refuse();

    // Rebuild from the records alone; prepare's own reason stands when that fails.
    LspModule rebuilt(d.type, std::move(records), {});
    // Uses the format the module already runs with; the blob holds none.
    if (!rebuilt.prepare(d.format, error))
        return false;
    Data &fresh = *rebuilt.d_;
    // Profiles go into the rebuilt unit, so a refusal here still leaves the running one in place.
    for (Profile const &p : profiles)
        if (parv_lsp_profile_set(fresh.unit, p.slot, &p.header, p.data.data(), std::uint32_t(p.data.size())) != 1)
            return refuse();
    if (!profiles.empty() && !primeLspUnit(fresh, fresh.unit))
        return refuse();

    // The rebuilt unit changes owner here. Clearing the other pointer right after keeps two
    // modules from holding the same handle when rebuilt goes out of scope.
    d.replaceUnit(fresh.unit);
    fresh.unit = nullptr;
    // The meter ids point at string constants, so the copied pointers stay valid after rebuilt is
    // destroyed.
    d.gainMeters = fresh.gainMeters;
    d.gainMeterCount = fresh.gainMeterCount;
    // Must follow the swap, since it reads the latency and tail from d.unit. timingRevision rises
    // only if one of them differs from the previous unit's.
    updateLspTiming(d);
    d.snapshot.lastSerial += 1;
    return true;
}

} // namespace parv::opensource

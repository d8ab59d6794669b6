// Operations on a prepared handle that may run on the processing thread: no allocation, no lock,
// no wait. Every buffer used here was allocated by Headless::create.

#include "host/FpuGuard.h"
#include "host/Headless.h"
#include "host/Mesh.h"
#include "host/PairSamples.h"
#include "ports/PortMeta.h"

#include <parv/CpuFeatures.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__) || defined(__x86_64__)
#include <emmintrin.h>
#define PARV_HOST_SSE2 1
#endif

namespace parv::lsp {

const bool pairSamplesAvx2 = parv::cpuHasAvx2();

namespace {

bool isFinite(float v) { return std::isfinite(v); }

// Same value, or unordered (NaN on either side counts as a change).
bool sameValue(float a, float b) { return a == b; }

// NaN becomes the lower limit, everything else is clamped (written so that it vectorises).
float limitInput(float v, float limit)
{
    const float lo = v > -limit ? v : -limit;
    return lo < limit ? lo : limit;
}

// Denormals, infinities and NaN become signed zero. Returns false when a sample was not finite.
// Works on the bits, branch-free, so that the loop vectorises.
bool sanitizeOutput(float* data, uint32_t frames)
{
    uint32_t nonFinite = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        uint32_t b;
        std::memcpy(&b, &data[i], sizeof b);
        const uint32_t exponent = b & 0x7f800000u;
        nonFinite |= exponent == 0x7f800000u ? 1u : 0u;
        const uint32_t keep = (exponent != 0u && exponent != 0x7f800000u) ? 0xffffffffu : 0x80000000u;
        b &= keep;
        std::memcpy(&data[i], &b, sizeof b);
    }
    return nonFinite == 0;
}

// One channel of an interleaved pair into a planar block.
void takeChannel(const float* pair, float* out, uint32_t frames)
{
    for (uint32_t i = 0; i < frames; ++i)
        out[i] = pair[2 * i];
}

// An interleaved pair into two planar blocks (compilers do not vectorise the strided loads).
void split(const float* pair, float* a, float* b, uint32_t frames)
{
    uint32_t i = 0;
#ifdef PARV_HOST_SSE2
    for (; i + 4 <= frames; i += 4) {
        const __m128 p = _mm_loadu_ps(pair + 2 * i), q = _mm_loadu_ps(pair + 2 * i + 4);
        _mm_storeu_ps(a + i, _mm_shuffle_ps(p, q, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(b + i, _mm_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#endif
    for (; i < frames; ++i) {
        a[i] = pair[2 * i];
        b[i] = pair[2 * i + 1];
    }
}

// An interleaved pair into two planar blocks, each sample limited as limitInput does (the split and the limits
// in one pass).
void splitLimited(const float* pair, float* a, float* b, uint32_t frames, float limit)
{
    uint32_t i = pairSamplesAvx2 ? splitLimitedAvx2(pair, a, b, frames, limit) : 0;
#ifdef PARV_HOST_SSE2
    const __m128 low = _mm_set1_ps(-limit), high = _mm_set1_ps(limit);
    // max(v, low) is v > low ? v : low (NaN gives low), then min(., high) is . < high ? . : high.
    auto limited = [&](__m128 v) { return _mm_min_ps(_mm_max_ps(v, low), high); };
    for (; i + 4 <= frames; i += 4) {
        const __m128 p = _mm_loadu_ps(pair + 2 * i), q = _mm_loadu_ps(pair + 2 * i + 4);
        _mm_storeu_ps(a + i, limited(_mm_shuffle_ps(p, q, _MM_SHUFFLE(2, 0, 2, 0))));
        _mm_storeu_ps(b + i, limited(_mm_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 3, 1))));
    }
#endif
    for (; i < frames; ++i) {
        a[i] = limitInput(pair[2 * i], limit);
        b[i] = limitInput(pair[2 * i + 1], limit);
    }
}

// Two planar blocks interleaved into a pair, cleaned as sanitizeOutput does. Returns false when a
// sample was not finite.
bool mergeClean(const float* a, const float* b, float* pair, uint32_t frames)
{
    bool special = false;
    uint32_t i = pairSamplesAvx2 ? mergeCleanAvx2(a, b, pair, frames, special) : 0;
    bool finite = !special;
#ifdef PARV_HOST_SSE2
    const __m128i exponent = _mm_set1_epi32(0x7f800000), sign = _mm_set1_epi32(int(0x80000000u));
    __m128i nonFinite = _mm_setzero_si128();
    // Everything but the sign goes where the exponent is all zeros or all ones.
    auto clean = [&](__m128 v) {
        const __m128i x = _mm_castps_si128(v);
        const __m128i e = _mm_and_si128(x, exponent);
        const __m128i special = _mm_cmpeq_epi32(e, exponent);
        nonFinite = _mm_or_si128(nonFinite, special);
        const __m128i drop = _mm_or_si128(special, _mm_cmpeq_epi32(e, _mm_setzero_si128()));
        return _mm_castsi128_ps(_mm_andnot_si128(_mm_andnot_si128(sign, drop), x));
    };
    for (; i + 4 <= frames; i += 4) {
        const __m128 x = clean(_mm_loadu_ps(a + i)), y = clean(_mm_loadu_ps(b + i));
        _mm_storeu_ps(pair + 2 * i, _mm_unpacklo_ps(x, y));
        _mm_storeu_ps(pair + 2 * i + 4, _mm_unpackhi_ps(x, y));
    }
    finite = finite && _mm_movemask_epi8(nonFinite) == 0;
#endif
    const uint32_t tail = i;
    for (; i < frames; ++i) {
        pair[2 * i] = a[i];
        pair[2 * i + 1] = b[i];
    }
    return sanitizeOutput(pair + 2 * tail, 2 * (frames - tail)) && finite;
}

} // namespace

const PortEntry* Headless::find(const char* id) const
{
    auto it = std::lower_bound(index_.begin(), index_.end(), id,
        [](const PortEntry* e, const char* key) { return std::strcmp(e->port.id(), key) < 0; });
    if (it == index_.end() || std::strcmp((*it)->port.id(), id) != 0)
        return nullptr;
    return *it;
}

int Headless::set(const char* id, float value)
{
    if (!isFinite(value) || !id)
        return 0;
    PortEntry* e = find(id);
    if (!e || !isControlInput(e->port.meta()))
        return 0;
    const float v = limitValue(e->port.meta(), value);
    if (!sameValue(v, e->value)) {
        e->value = v;
        dirty_ = true;
    }
    return 1;
}

int Headless::validate(const char* id, float value) const
{
    if (!isFinite(value) || !id)
        return 0;
    const PortEntry* e = find(id);
    if (!e || !isControlInput(e->port.meta()))
        return 0;
    return limitValue(e->port.meta(), value) == value ? 1 : 0;
}

int Headless::get(const char* id, float* value) const
{
    if (!id || !value)
        return 0;
    const PortEntry* e = find(id);
    if (!e)
        return 0;
    *value = e->value;
    return 1;
}

int Headless::process(const float* input, const float* sidechain, float* output, uint32_t frames)
{
    if (!input || !output || frames == 0 || frames > maxBlock_)
        return 0;

    // Inputs: the main pair from input, the rest from the sidechain (silence without one).
    bool rightLimited = false; // the pair's right channel was limited with its left
    for (size_t j = 0; j < audioIn_.size(); ++j) {
        PortEntry& e = ports_[audioIn_[j]];
        if (rightLimited) {
            e.port.data_ = e.sanitize.get();
            rightLimited = false;
            continue;
        }
        const float* source = j < 2 ? input : sidechain;
        float* buf = e.buffer.data();
        if (!source) {
            // Silence: what the module reads (the limited copy where there is one) is cleared only past the
            // zeros earlier blocks left there, as modules never write their inputs.
            float* silent = e.sanitize ? e.sanitize.get() : buf;
            if (e.silentFrames < frames) {
                std::fill(silent + e.silentFrames, silent + frames, 0.0f);
                e.silentFrames = frames;
            }
            e.port.data_ = silent;
            continue;
        }
        e.silentFrames = 0;
        if (j % 2 == 0 && j + 1 < audioIn_.size()) {
            PortEntry& right = ports_[audioIn_[j + 1]];
            if (e.sanitize && right.sanitize) {
                splitLimited(source, e.sanitize.get(), right.sanitize.get(), frames, kInputLimit);
                right.silentFrames = 0;
                e.port.data_ = e.sanitize.get();
                rightLimited = true;
                continue;
            }
            split(source, buf, right.buffer.data(), frames);
        } else if (j % 2 == 0)
            takeChannel(source, buf, frames);
        // The right of a pair came with its left.
        e.port.data_ = buf;
        if (e.sanitize) {
            float* clean = e.sanitize.get();
            for (uint32_t i = 0; i < frames; ++i)
                clean[i] = limitInput(buf[i], kInputLimit);
            e.port.data_ = clean;
        }
    }
    for (uint32_t o : audioOut_)
        ports_[o].port.data_ = ports_[o].buffer.data();
    for (uint32_t m : meters_) {
        Port& p = ports_[m].port;
        if (p.meta().flags & kFlagPeak)
            p.current_ = 0.0f;
    }

    // acquire: pairs with requestSettingsUpdate's release.
    bool changed = settingsUpdate_.exchange(0, std::memory_order_acquire) != 0;
    if (dirty_) {
        for (uint32_t c : controls_) {
            PortEntry& e = ports_[c];
            const float v = limitValue(e.port.meta(), e.value);
            if (!sameValue(v, e.port.current_))
                changed = true;
            e.port.current_ = v;
        }
        dirty_ = false;
    }
    if (module_->setPosition(position_) || changed)
        module_->updateSettings();

    {
        FpuGuard fpu;
        module_->process(frames);
    }

    for (uint32_t m : meters_)
        ports_[m].value = ports_[m].port.current_;

    // A module that produced a non-finite sample is faulty: its block is dropped and reported.
    Port& left = ports_[audioOut_[0]].port;
    Port& right = ports_[audioOut_[1]].port;
    const bool finite = mergeClean(left.data_, right.data_, output, frames);
    left.data_ = right.data_ = nullptr;

    publishMeshes();
    position_.frame += frames;

    if (!finite) {
        std::fill_n(output, 2 * size_t(frames), 0.0f);
        return 0;
    }
    return 1;
}

void Headless::publishMeshes()
{
    for (uint32_t m : meshes_) {
        PortEntry& e = ports_[m];
        MeshRecord& mesh = *e.mesh;
        if (mesh.isEmpty())
            continue;
        // The published counts must fit the record's buffers (the taken ones have the same shape).
        if (mesh.buffers > mesh.capacity || mesh.items > mesh.maxItems)
            continue;
        e.copyBuffers = uint32_t(mesh.buffers);
        e.copyItems = uint32_t(mesh.items);
        // The published buffers are kept as they are, in place of a copy: the module's next curve goes into
        // the ones taken before.
        std::swap(mesh.data, e.taken->data);
        mesh.markEmpty();
    }
}

int Headless::reset()
{
    if (!module_->resetProcessing())
        return 0;
    position_.frame = 0;
    for (PortEntry& e : ports_)
        std::fill(e.buffer.begin(), e.buffer.end(), 0.0f);
    for (uint32_t m : meters_) {
        Port& p = ports_[m].port;
        p.setValue(0.0f);
        if (p.meta().flags & kFlagPeak)
            p.current_ = 0.0f;
        ports_[m].value = p.current_;
    }
    return 1;
}

uint32_t Headless::mesh(const char* id, float* destination, uint32_t capacity, uint32_t* buffers,
    uint32_t* items) const
{
    if (!id || !buffers || !items)
        return 0;
    const PortEntry* e = scan(id, kRoleMesh);
    if (!e)
        return 0;
    *buffers = e->copyBuffers;
    *items = e->copyItems;
    const uint32_t count = e->copyBuffers * e->copyItems;
    if (destination && capacity >= count)
        for (uint32_t b = 0; b < e->copyBuffers; ++b)
            std::copy_n(e->taken->data[b], e->copyItems, destination + size_t(b) * e->copyItems);
    return count;
}

} // namespace parv::lsp

#pragma once

// The prepared sound-effect clips and the two budgets a load asks before it grows: 8 MiB per in-memory
// clip and 32 MiB for all of them, 128 MiB per spooled clip and 256 MiB for the process. Room is made by
// evicting idle clips, least recently used first. Main thread.

#include "sources/EffectVoice.h"

#include <QJsonObject>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace parv::engine {

struct EffectDiskPcm;
class EffectDiskReservation;

constexpr std::int64_t kEffectClipBytes = 8388608;    // one in-memory clip
constexpr std::int64_t kEffectCacheBytes = 33554432;  // every in-memory clip with the request
constexpr std::int64_t kEffectClipSamples = kEffectClipBytes / 4;

// One prepared clip: exactly one of pcm and diskPcm is set.
struct EffectCache {
    QString sourceKey;
    std::shared_ptr<const std::vector<float>> pcm;
    std::uint64_t lastUsed = 0;
    QJsonObject analysis;
    std::shared_ptr<const EffectDiskPcm> diskPcm;
};

using EffectVoices = std::array<EffectVoice, 8>;

// May a load's in-memory list reach bytes of capacity beside every cached in-memory clip? Stopped voices
// first let go of their clips; clips referenced by anything but the cache are never evicted.
bool reserveEffectMemory(std::vector<EffectCache> &cache, EffectVoices &voices, std::int64_t bytes);

// Grows the load's disk reservation to bytes, evicting idle spooled clips while the process budget is full.
bool reserveEffectDisk(std::vector<EffectCache> &cache, EffectVoices &voices, std::int64_t bytes,
                       EffectDiskReservation *reservation);

// The cache entry of a source key, or null.
EffectCache *findEffectClip(std::vector<EffectCache> &cache, const QString &sourceKey);

} // namespace parv::engine

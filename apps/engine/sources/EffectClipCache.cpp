/*
 * Decides whether a loading clip may take more memory or disk, making room by dropping cached
 * clips that nobody else holds. Both reservations first strip inactive voices of their references,
 * which would keep a clip from counting as idle, then evict one clip at a time until the request
 * fits or no victim is left. The memory check books nothing, while the disk check grows the
 * caller's reservation.
 */
#include "sources/EffectClipCache.h"

#include "sources/EffectDiskSpool.h"

namespace parv::engine {

namespace {

// The idle entry of the kind asked for with the smallest use stamp (the earliest on a tie), or end.
template <typename Holds>
std::vector<EffectCache>::iterator leastRecentlyUsed(std::vector<EffectCache> &cache, Holds holds)
{
    auto victim = cache.end();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (holds(*it) && (victim == cache.end() || it->lastUsed < victim->lastUsed))
            victim = it;
    }
    return victim;
}

} // namespace

bool reserveEffectMemory(std::vector<EffectCache> &cache, EffectVoices &voices, std::int64_t bytes)
{
    if (bytes > kEffectClipBytes)
        return false;
    for (EffectVoice &voice : voices) {
        if (!voice.active) {
            voice.pcm.reset();
            voice.reader.reset();
        }
    }
    for (;;) {
        if (cache.empty())
            return true;
        std::int64_t sum = 0;
        for (const EffectCache &entry : cache) {
            // Capacity, not size, is what the vector has allocated; each float takes 4 bytes.
            if (entry.pcm)
                sum += std::int64_t(entry.pcm->capacity()) * 4;
        }
        if (bytes + sum <= kEffectCacheBytes)
            return true;
        // A use count of 1 means the cache holds the last reference, so erasing the entry really
        // frees the samples.
        const auto victim =
            leastRecentlyUsed(cache, [](const EffectCache &e) { return e.pcm && e.pcm.use_count() == 1; });
        if (victim == cache.end())
            return false;
        cache.erase(victim);
    }
}

bool reserveEffectDisk(std::vector<EffectCache> &cache, EffectVoices &voices, std::int64_t bytes,
                       EffectDiskReservation *reservation)
{
    if (bytes > kEffectSpoolFileBytes || !reservation)
        return false;
    for (EffectVoice &voice : voices) {
        if (!voice.active)
            voice.reader.reset();
    }
    // A refused growth leaves the reservation as it was, so it can be retried after each eviction.
    while (!reservation->grow(bytes)) {
        if (cache.empty())
            return false;
        const auto victim = leastRecentlyUsed(
            cache, [](const EffectCache &e) { return e.diskPcm && e.diskPcm.use_count() == 1; });
        if (victim == cache.end())
            return false;
        cache.erase(victim); // its file goes at once and its bytes return to the count
    }
    return true;
}

// The pointer goes into the vector, so it must not be kept across an insertion or an eviction.
EffectCache *findEffectClip(std::vector<EffectCache> &cache, const QString &sourceKey)
{
    for (EffectCache &entry : cache) {
        if (entry.sourceKey == sourceKey)
            return &entry;
    }
    return nullptr;
}

} // namespace parv::engine

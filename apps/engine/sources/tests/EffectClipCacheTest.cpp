// The two budgets a clip load asks: idle clips make room, least recently used first; clips that anything
// but the cache holds are never evicted.

#include "sources/EffectClipCache.h"
#include "sources/EffectDiskSpool.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace parv::engine;

namespace {

constexpr std::int64_t MiB = 1048576;

EffectCache memoryClip(const char *key, std::int64_t bytes, std::uint64_t used)
{
    auto pcm = std::make_shared<std::vector<float>>();
    pcm->reserve(std::size_t(bytes / 4));
    return {key, pcm, used, {}, nullptr};
}

std::vector<QString> keys(const std::vector<EffectCache> &cache)
{
    std::vector<QString> out;
    for (const EffectCache &e : cache)
        out.push_back(e.sourceKey);
    return out;
}

} // namespace

TEST(EffectClipCache, MemoryBudgetEvictsIdleClipsOldestFirst)
{
    EffectVoices voices;
    std::vector<EffectCache> cache;
    EXPECT_TRUE(reserveEffectMemory(cache, voices, 8 * MiB));
    EXPECT_FALSE(reserveEffectMemory(cache, voices, 8 * MiB + 1));

    // 24 MiB of idle clips: an 8 MiB request fits exactly.
    cache = {memoryClip("b", 8 * MiB, 5), memoryClip("a", 8 * MiB, 2), memoryClip("c", 8 * MiB, 9)};
    EXPECT_TRUE(reserveEffectMemory(cache, voices, 8 * MiB));
    EXPECT_EQ(cache.size(), 3u);
    // One more sample of capacity: the least recently used idle clip goes, the others keep their order.
    cache.push_back(memoryClip("d", 4, 10));
    EXPECT_TRUE(reserveEffectMemory(cache, voices, 8 * MiB));
    EXPECT_EQ(keys(cache), (std::vector<QString>{"b", "c", "d"}));

    // A playing voice protects its clip; when every clip plays, a request that does not fit is refused.
    voices[0].active = true;
    voices[0].pcm = cache[0].pcm;
    voices[1].active = true;
    voices[1].pcm = cache[1].pcm;
    cache.push_back(memoryClip("e", 8 * MiB, 1));
    voices[2].active = true;
    voices[2].pcm = cache[3].pcm;
    voices[3].active = true;
    voices[3].pcm = cache[2].pcm;
    EXPECT_FALSE(reserveEffectMemory(cache, voices, 8 * MiB));
    EXPECT_EQ(cache.size(), 4u);

    // A voice that stopped but still holds its clip does not protect it: the check lets go of it first.
    voices[1].active = false;
    EXPECT_TRUE(reserveEffectMemory(cache, voices, 8 * MiB));
    EXPECT_EQ(keys(cache), (std::vector<QString>{"b", "d", "e"}));
    EXPECT_FALSE(voices[1].pcm);
}

TEST(EffectClipCache, DiskBudgetEvictsIdleSpooledClips)
{
    QTemporaryDir dir;
    EffectVoices voices;
    std::vector<EffectCache> cache;
    const auto spooled = [&](const char *key, std::uint64_t used) {
        auto reservation = std::make_shared<EffectDiskReservation>();
        EXPECT_TRUE(reservation->grow(128 * MiB));
        const QString path = dir.filePath(QString("parv-effect-%1.pcm").arg(key));
        QFile(path).open(QIODevice::WriteOnly);
        return EffectCache{key, nullptr, used, {},
                           std::make_shared<const EffectDiskPcm>(path, 16 * MiB, reservation, nullptr)};
    };
    EffectDiskReservation load;
    EXPECT_FALSE(reserveEffectDisk(cache, voices, 128 * MiB + 1, &load));
    EXPECT_FALSE(reserveEffectDisk(cache, voices, 4, nullptr));

    // Two clips of 128 MiB fill the budget; a third load evicts the least recently used idle one.
    cache.push_back(spooled("old", 1));
    cache.push_back(spooled("new", 2));
    EXPECT_EQ(effectDiskReservedBytes(), 256 * MiB);
    EXPECT_TRUE(reserveEffectDisk(cache, voices, 4 * MiB, &load));
    EXPECT_EQ(keys(cache), (std::vector<QString>{"new"}));
    EXPECT_FALSE(QFile::exists(dir.filePath("parv-effect-old.pcm")));
    EXPECT_EQ(effectDiskReservedBytes(), 132 * MiB);

    // When every spooled clip is held by something else, the load is refused.
    load.release();
    cache.push_back(spooled("held", 3));
    auto holder = cache[0].diskPcm;
    auto holder2 = cache[1].diskPcm;
    EXPECT_FALSE(reserveEffectDisk(cache, voices, 8 * MiB, &load));
    EXPECT_EQ(cache.size(), 2u);
    holder.reset();
    holder2.reset();
    cache.clear();
    load.release();
    EXPECT_EQ(effectDiskReservedBytes(), 0);
}

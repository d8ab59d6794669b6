/*
 * Checks how a spectrum window and the context it is asked in become a JSON object. The first test
 * compares key sets, since the keys tell a reader whether the window belongs to what is being
 * inspected; the second checks that values land under the right key. Both build their windows with
 * one helper whose level differs per signal, so a swapped array shows up as a wrong number.
 */
#include "audio/SpectrumReport.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace {

using parv::engine::SpectrumContext;
using parv::engine::describeSpectrum;
using parv::engine::private_audio::SpectrumRecord;

SpectrumRecord record(std::uint64_t sequence, std::uint64_t effectId, std::uint64_t generation)
{
    SpectrumRecord r;
    r.sequence = sequence;
    r.effectId = effectId;
    r.generation = generation;
    // Signal s is flat at -10 * (s + 1) dB: signal 0 reads -10 and signal 5 reads -60, so a level
    // names its signal.
    for (std::size_t s = 0; s < r.bands.size(); ++s)
        r.bands[s].fill(-10.0f * static_cast<float>(s + 1));
    return r;
}

TEST(SpectrumReport, KeysFollowWhatTheNewestWindowDescribes)
{
    struct Row {
        const char *name;
        SpectrumRecord newest;
        SpectrumContext context;
        QStringList keys;
    };
    const QStringList base{"available", "dropped", "fftSize", "sampleRate"};
    const QStringList waiting{"available", "reason"};
    // While a graph is held, effect id and generation must both match: id 7 with generation 2 is
    // reported, but id 8 or generation 1 gives the waiting answer.
    const Row rows[] = {
        {"nothing yet, fixed mixer", SpectrumRecord{}, {3, false, 0, 1}, base},
        {"fixed mixer buses", record(9, 0, 0), {3, false, 0, 1}, base + QStringList{"frequencies", "live", "monitor"}},
        {"the inspected effect", record(9, 7, 2), {0, true, 7, 2},
         base + QStringList{"effectId", "frequencies", "inputDb", "outputDb"}},
        {"another effect's window", record(9, 8, 2), {0, true, 7, 2}, waiting},
        {"an older inspection of the same effect", record(9, 7, 1), {0, true, 7, 2}, waiting},
        {"a bus window while a graph is held", record(9, 0, 0), {0, true, 0, 1}, waiting},
        {"nothing yet while a graph is held", SpectrumRecord{}, {0, true, 7, 2}, waiting},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QJsonObject o = describeSpectrum(row.newest, row.context);
        QStringList keys = o.keys();
        QStringList expected = row.keys;
        // The expected lists are joined from parts and not in order, so both sides are sorted to
        // compare them as sets.
        keys.sort();
        expected.sort();
        EXPECT_EQ(keys, expected);
        if (o.contains("reason")) {
            EXPECT_FALSE(o["available"].toBool());
            EXPECT_EQ(o["reason"].toString(), QStringLiteral("等待当前效果器的实际频谱"));
            continue;
        }
        // Sequence 0 stands for no window yet: the base keys are present, but available is false.
        EXPECT_EQ(o["available"].toBool(), row.newest.sequence != 0);
        EXPECT_EQ(o["fftSize"].toInt(), 2048);
        EXPECT_EQ(o["sampleRate"].toInt(), 48000);
        EXPECT_EQ(o["dropped"].toDouble(), static_cast<double>(row.context.dropped));
    }
}

TEST(SpectrumReport, ArraysCarryTheRightSpectrumUnderEachKey)
{
    const QJsonObject buses = describeSpectrum(record(4, 0, 0), {});
    const QJsonArray frequencies = buses["frequencies"].toArray();
    ASSERT_EQ(frequencies.size(), 96);
    EXPECT_DOUBLE_EQ(frequencies.first().toDouble(), 20.0);
    EXPECT_NEAR(frequencies.last().toDouble(), 21600.0, 1e-9);
    struct Where {
        const char *bus;
        const char *key;
        double db;
    };
    for (const Where &w : {Where{"monitor", "inputDb", -10}, Where{"monitor", "outputDb", -20},
                           Where{"monitor", "deessDb", -30}, Where{"live", "inputDb", -40},
                           Where{"live", "outputDb", -50}, Where{"live", "deessDb", -60}}) {
        SCOPED_TRACE(std::string(w.bus) + "." + w.key);
        const QJsonArray bands = buses[w.bus].toObject()[w.key].toArray();
        ASSERT_EQ(bands.size(), 96);
        EXPECT_EQ(bands[50].toDouble(), w.db);
    }

    // This id is odd and above 2^53, so a JSON double would round it to 12345678901234568; as a
    // string it keeps its last digit.
    const QJsonObject effect = describeSpectrum(record(4, 12345678901234567ull, 3), {0, true, 12345678901234567ull, 3});
    EXPECT_EQ(effect["effectId"].toString(), QStringLiteral("12345678901234567"));
    EXPECT_EQ(effect["inputDb"].toArray()[0].toDouble(), -10.0);
    EXPECT_EQ(effect["outputDb"].toArray()[95].toDouble(), -20.0);
}

} // namespace

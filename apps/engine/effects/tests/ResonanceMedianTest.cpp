// The prominence's median: the network, one set at a time and two sets side by side, gives the element at
// count/2 of the sorted values, wherever the infinite padding lies, for every count up to twelve.

#include "effects/ResonanceMedian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace parv::effects;
using parv::dsp::DoublePair;

TEST(ResonanceMedian, BothFormsGiveTheMiddleOfTheSortedValues)
{
    std::mt19937 random(21);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 20000; ++round) {
        int counts[2];
        double sets[2][12];
        double expected[2];
        DoublePair lanes[12];
        for (int l = 0; l < 2; ++l) {
            counts[l] = 1 + int(random() % 12);
            std::vector<double> values;
            for (int i = 0; i < counts[l]; ++i) {
                // Ties and exact repeats as magnitudes give them, now and then.
                const double v = round % 5 == 0 ? double(random() % 3) : unit(random);
                values.push_back(v);
                sets[l][i] = v;
            }
            std::vector<double> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            expected[l] = sorted[std::size_t(counts[l] / 2)];
            EXPECT_EQ(medianOfTwelve(sets[l], counts[l]), expected[l]) << round;
            // The pair form takes the values in shuffled placed, the padding among them.
            std::vector<double> placed(12, HUGE_VAL);
            std::copy(values.begin(), values.end(), placed.begin());
            std::shuffle(placed.begin(), placed.end(), random);
            std::copy(placed.begin(), placed.end(), sets[l]);
        }
        for (int i = 0; i < 12; ++i)
            lanes[i] = DoublePair::of(sets[0][i], sets[1][i]);
        const DoublePair median = medianPairOfTwelve(lanes, counts);
        ASSERT_EQ(median.lane0(), expected[0]) << round;
        ASSERT_EQ(median.lane1(), expected[1]) << round;
    }
}

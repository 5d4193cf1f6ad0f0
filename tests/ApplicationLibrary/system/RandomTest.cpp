/*
 * Tests getRandomInt. Draws must stay within inclusive bounds, including at the extremes of int
 * and for ranges of a single value. A four-value range must reach every value, reversed bounds
 * must act as the same range, and the no-argument form must give varied values of both signs.
 */
#include "Random.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

TEST(Random, StaysWithinInclusiveBounds) {
    struct Case {
        int low;
        int high;
    };
    // {0, 0} and {7, 7} allow a single value. The INT_MIN and INT_MAX pairs test the ends of int,
    // where the width of the range is the largest that fits.
    const Case cases[] = {{0, 0}, {0, 1}, {0, 32767}, {-5, 5}, {7, 7}, {INT_MIN, INT_MIN + 1}, {INT_MAX - 1, INT_MAX}};
    for (const auto& c : cases) {
        for (int i = 0; i < 200; ++i) {
            const int value = getRandomInt(c.low, c.high);
            ASSERT_GE(value, c.low);
            ASSERT_LE(value, c.high);
        }
    }
}

TEST(Random, ReachesBothEndsOfASmallRange) {
    std::set<int> seen;
    // The loop stops as soon as all four values have appeared, and 400 draws is the upper limit.
    for (int i = 0; i < 400 && seen.size() < 4; ++i) seen.insert(getRandomInt(1, 4));
    EXPECT_EQ(seen, (std::set<int>{1, 2, 3, 4}));
}

TEST(Random, ReversedBoundsDrawFromTheSameRange) {
    for (int i = 0; i < 100; ++i) {
        // Low and high are swapped here, and the draws must still fall between 3 and 10.
        const int value = getRandomInt(10, 3);
        ASSERT_GE(value, 3);
        ASSERT_LE(value, 10);
    }
}

TEST(Random, FullRangeGivesVariedValuesOfBothSigns) {
    std::set<int> seen;
    bool negative = false;
    bool positive = false;
    for (int i = 0; i < 200; ++i) {
        const int value = getRandomInt();
        seen.insert(value);
        negative = negative || value < 0;
        positive = positive || value > 0;
    }
    EXPECT_GT(seen.size(), 190u);  // separate calls do not repeat a seeded sequence
    EXPECT_TRUE(negative);
    EXPECT_TRUE(positive);
}

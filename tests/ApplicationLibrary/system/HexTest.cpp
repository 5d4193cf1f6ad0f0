#include "OV5hex.h"

#include <gtest/gtest.h>

namespace {

TEST(HexTest, DigitsOfBothCasesAndTheirNeighbours) {
    struct Case {
        char c;
        int value;
    };
    const Case cases[] = {
        // Digits at the ends of each range.
        {'0', 0},
        {'9', 9},
        {'a', 10},
        {'f', 15},
        {'A', 10},
        {'F', 15},
        // The characters just outside those ranges.
        {'/', -1},
        {':', -1},
        {'`', -1},
        {'g', -1},
        {'@', -1},
        {'G', -1},
        // Others.
        {'\0', -1},
        {' ', -1},
        {'x', -1},
        {static_cast<char>(0xC3), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(OV5hexDigit(c.c), c.value) << static_cast<int>(c.c);
}

}  // namespace

/*
 * Tests Base64::Encode and Base64::Decode against the RFC 4648 vectors, round trips over all byte
 * values, the output capacity each needs, and how decoding treats fill characters, short tails,
 * stop characters and short buffers. Two helpers wrap the raw calls. They pre-fill the output with
 * a marker so the tests can see where writing stopped, and they turn a negative return into
 * "<fail>".
 */
#include "Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string EncodeToString(const std::string& data, unsigned capacity = 256) {
    // The '#' fill lets the check below see that Encode wrote the terminating zero right after the
    // n characters it reports.
    std::vector<char> text(capacity, '#');
    const int n = Base64::Encode(reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<unsigned>(data.size()), text.data(), capacity);
    if (n < 0) return "<fail>";
    EXPECT_EQ(text[n], '\0');
    return std::string(text.data(), n);
}

// Returns the decoded bytes, or "<fail>" when Decode reports -1.
std::string DecodeToString(const std::string& text, unsigned capacity = 256) {
    // One spare byte past the capacity, pre-set to 0xEE, is the byte the check reads when n equals
    // the capacity.
    std::vector<unsigned char> bytes(capacity + 1, 0xEE);
    const int n = Base64::Decode(text.data(), static_cast<unsigned>(text.size()), bytes.data(), capacity);
    if (n < 0) return "<fail>";
    EXPECT_EQ(bytes[n], 0xEE) << "wrote past the reported count";
    return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

struct Rfc4648Vector {
    const char* data;
    const char* text;
};

const Rfc4648Vector kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

}  // namespace

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
    for (const auto& v : kRfc4648) {
        EXPECT_EQ(EncodeToString(v.data), v.text) << v.data;
        EXPECT_EQ(DecodeToString(v.text), v.data) << v.text;
    }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
    std::string data;
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
    // Lengths step by 7 (0, 7, ... 252), which hits every remainder of division by 3. Capacity 400
    // covers the longest: 252 bytes make 336 characters.
    for (size_t len = 0; len <= data.size(); len += 7) {
        const std::string part = data.substr(0, len);
        EXPECT_EQ(DecodeToString(EncodeToString(part, 400), 400), part) << len;
    }
}

TEST(Base64, EncodeCapacityIsFourPerFullGroupPlusFive) {
    struct Case {
        unsigned count;
        unsigned capacity;
        int expected;
    };
    // Capacity must be 4 per full 3-byte group plus 5, however short the tail. For 16 bytes, 5
    // full groups give 4*5+5 = 25, so 24 is refused. For 1 or 2 bytes there is no full group, so 5
    // is needed.
    const Case cases[] = {
        {16, 25, 24}, {16, 24, -1},  // 16 bytes: 24 characters, two fill characters
        {3, 9, 4},    {3, 8, -1},    // needs 9 though only 5 bytes are written
        {0, 5, 0},    {0, 4, -1},    // empty input: just the terminating zero
        {1, 5, 4},    {2, 5, 4},    {4, 9, 8}, {4, 8, -1}, {6, 13, 8}, {6, 12, -1},
    };
    const unsigned char data[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (const auto& c : cases) {
        char text[32];
        std::memset(text, '#', sizeof text);
        EXPECT_EQ(Base64::Encode(data, c.count, text, c.capacity), c.expected)
            << "count " << c.count << " capacity " << c.capacity;
        if (c.expected >= 0) {
            EXPECT_EQ(text[c.expected], '\0');
        }
        // text[capacity] keeps its '#' whether Encode succeeds or fails, so nothing is written
        // past the capacity.
        EXPECT_EQ(text[c.capacity], '#') << "wrote beyond the capacity";
    }
    char text[25];
    ASSERT_EQ(Base64::Encode(data, 16, text, 25), 24);
    // 16 bytes are 5 groups plus 1 byte, so the last group ends in two fill characters.
    EXPECT_EQ(std::string(text + 22), "==");
}

TEST(Base64, DecodeHandlesFillCharactersAndShortTails) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // A lone trailing character carries only 6 bits, less than a byte, so it decodes to nothing.
    const Case cases[] = {
        {"Zm8=", "fo"},         {"Zm8", "fo"},                     // three characters: two bytes
        {"Zg==", "f"},          {"Zg", "f"},                       // two characters: one byte
        {"Zm9vZ", "foo"},       {"Z", ""},     {"Zm9vZ=", "foo"},  // single trailing character adds nothing
        {"Zm9v\nYmFy", "foo"},                                     // stops at a line break
        {"Zm9v YmFy", "foo"},                                      // and at a space
        {"Zm9v=YmFy", "foo"},                                      // and at a fill character
        {"*Zm9v", ""},                                             // foreign first character: nothing
        {"Zm9vYmFy", "foobar"},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeToString(c.text), c.expected) << c.text;
}

TEST(Base64, DecodeStopsAtTheGivenLengthAndAtNul) {
    unsigned char bytes[8];
    // A length of 4 limits decoding to "Zm9v", three bytes, though the string goes on.
    EXPECT_EQ(Base64::Decode("Zm9vYmFy", 4, bytes, sizeof bytes), 3);
    const char withNul[] = "Zm9v\0YmFy";
    EXPECT_EQ(Base64::Decode(withNul, sizeof withNul - 1, bytes, sizeof bytes), 3);
    EXPECT_EQ(Base64::Decode("", 0, bytes, sizeof bytes), 0);
    // A null text pointer decodes to zero bytes rather than reporting a failure.
    EXPECT_EQ(Base64::Decode(nullptr, 4, bytes, sizeof bytes), 0);
}

TEST(Base64, DecodeReportsTooSmallOutput) {
    // The output must hold every decoded byte, tail included. "Zm9vYg" is 3+1 bytes, so capacity 3
    // fails and 4 fits.
    EXPECT_EQ(DecodeToString("Zm9v", 2), "<fail>");
    EXPECT_EQ(DecodeToString("Zm9v", 3), "foo");
    EXPECT_EQ(DecodeToString("Zm9vYg", 3), "<fail>");  // the one-byte tail does not fit
    EXPECT_EQ(DecodeToString("Zm9vYg", 4), "foob");
    EXPECT_EQ(DecodeToString("Zm9vYmE", 4), "<fail>");
    EXPECT_EQ(DecodeToString("Zm9vYmE", 5), "fooba");
    EXPECT_EQ(DecodeToString("Zg", 0), "<fail>");
}

/*
 * Tests conversions of the Uuid type between its Data1 to Data4 fields, 16 big-endian bytes and
 * 36-character hyphenated text. Generated ids must round-trip through all three forms, carry the
 * RFC 4122 variant bits and be distinct. Other tests check that ToStringBuffer writes lowercase
 * with one terminator and nothing past it, and that FromString parses only as far as the text
 * matches, leaving later fields as they were.
 */
#include "Uuid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Each byte differs, so the field order is visible: Data1 takes the first four bytes, Data2 and
// Data3 two bytes each, and Data4 the last eight.
const unsigned char kBinary[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const char kText[] = "12345678-9abc-def0-0123-456789abcdef";

// Lowercase hex of 16 bytes with no separators. %02x keeps leading zeros, and the 3-byte buffer
// holds two digits and the terminator.
std::string HexOf(const unsigned char* bytes) {
    std::string hex;
    char two[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        hex += two;
    }
    return hex;
}

// Removes every hyphen, leaving the 32 digits that HexOf produces for the same id.
std::string WithoutHyphens(std::string text) {
    std::erase(text, '-');
    return text;
}

}  // namespace

TEST(Uuid, BinaryFormIsBigEndianFieldsInOrder) {
    Uuid id;
    id.FromBinary(kBinary);
    EXPECT_EQ(id.Data1, 0x12345678u);
    // Data2 and Data3 are read big-endian from bytes 4..5 and 6..7.
    EXPECT_EQ(id.Data2, 0x9abc);
    EXPECT_EQ(id.Data3, 0xdef0);
    EXPECT_EQ(id.Data4[0], 0x01);
    EXPECT_EQ(id.Data4[7], 0xef);
    EXPECT_EQ(id.ToString(), kText);

    unsigned char back[16] = {};
    id.ToBinary(back);
    EXPECT_EQ(HexOf(back), HexOf(kBinary));
}

TEST(Uuid, TextListsTheBinaryDigitsAndRoundTrips) {
    for (int i = 0; i < 20; ++i) {
        Uuid id;
        GenerateGUID(id);
        unsigned char bytes[16];
        id.ToBinary(bytes);
        const std::string text = id.ToString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(WithoutHyphens(text), HexOf(bytes));

        Uuid fromText;
        fromText.FromString(text.c_str());
        EXPECT_EQ(fromText, id);
        Uuid fromBinary;
        fromBinary.FromBinary(bytes);
        EXPECT_EQ(fromBinary.ToString(), text);
    }
}

TEST(Uuid, ToStringBufferWritesLowerCaseAndTerminator) {
    Uuid id;
    id.FromString("ABCDEF01-2345-6789-ABCD-EF0123456789");
    char buffer[40];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    id.ToStringBuffer(buffer);
    EXPECT_STREQ(buffer, "abcdef01-2345-6789-abcd-ef0123456789");
    // Index 36 holds the terminator. Index 37 still holding the fill shows that nothing is written
    // past it.
    EXPECT_EQ(buffer[37], '#');
}

TEST(Uuid, FromStringKeepsFieldsAfterTheFirstMismatch) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {"not a uuid", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {"00000001", "00000001-ffff-ffff-ffff-ffffffffffff"},
        {"00000001-0002-0003", "00000001-0002-0003-ffff-ffffffffffff"},
        {"00000001-0002-0003-0405-06", "00000001-0002-0003-0405-06ffffffffff"},
        {"00000001-0002-0003-0405-060708090a0b", "00000001-0002-0003-0405-060708090a0b"},
    };
    for (const auto& c : cases) {
        Uuid id;
        // Every field is preset to all f's, so any field that FromString leaves untouched shows as
        // f.
        id.FromString("ffffffff-ffff-ffff-ffff-ffffffffffff");
        // FromString returns the Uuid itself, so ToString follows directly. "…-06" shows that
        // Data4 is filled byte by byte: its first byte becomes 06 and the remaining five stay ff.
        EXPECT_EQ(id.FromString(c.text).ToString(), c.expected) << '"' << c.text << '"';
    }
    Uuid id;
    // On a fresh Uuid, a null text leaves the text all zeros.
    EXPECT_EQ(id.FromString(nullptr).ToString(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, GenerateGUIDGivesDistinctRfc4122Identifiers) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        Uuid id;
        GenerateGUID(id);
        // The two top bits of Data4[0] must be binary 10.
        EXPECT_EQ(id.Data4[0] & 0xC0, 0x80) << "RFC 4122 variant";
        seen.insert(id.ToString());
    }
    EXPECT_EQ(seen.size(), 100u);
}

/*
 * Tests the MD5 context through its Init, AddString or Update, Final and ResultString sequence,
 * and through the one-shot HexOf helper. Digests are compared with the RFC 1321 suite for whole
 * and split updates, for text with embedded zero bytes, and as raw bytes in the digest field.
 * Further tests cover repeated Final calls without Init, and copying or moving a context part way
 * through a message.
 */
#include "MD5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The 33-byte buffer holds the 32 hex digits of a 16-byte digest plus the terminator.
std::string DigestText(const MD5& md5) {
    char text[33];
    md5.ResultString(text);
    return text;
}

// One complete pass over a zero-terminated text, the form the RFC suite needs.
std::string DigestOf(const char* message) {
    MD5 md5;
    md5.Init();
    md5.AddString(message);
    md5.Final();
    return DigestText(md5);
}

struct Rfc1321Vector {
    const char* message;
    const char* digest;
};

// Later tests pick entries by position: 0 is the empty message, 1 is "a", 2 is "abc", 4 is the
// alphabet and 6 is the eighty digits.
const Rfc1321Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

}  // namespace

TEST(MD5, MatchesRfc1321TestSuite) {
    for (const auto& v : kRfc1321) EXPECT_EQ(DigestOf(v.message), v.digest) << '"' << v.message << '"';
}

TEST(MD5, HexOfDigestsTheWholeText) {
    for (const auto& v : kRfc1321) EXPECT_EQ(MD5::HexOf(v.message), v.digest) << '"' << v.message << '"';
    // The text's length counts, not its first zero byte.
    const std::string withZero("abc\0def", 7);
    MD5 md5;
    md5.Init();
    // Update takes an explicit count, so all seven bytes go in, the zero included.
    md5.Update(withZero.data(), 7);
    md5.Final();
    EXPECT_EQ(MD5::HexOf(withZero), DigestText(md5));
    // Stopping at the zero byte would give the digest of "abc"; this shows HexOf does not stop
    // there.
    EXPECT_NE(MD5::HexOf(withZero), DigestOf("abc"));
}

TEST(MD5, PiecewiseUpdatesEqualOneUpdate) {
    const std::string message = kRfc1321[6].message;
    // For the 80-character message this splits at 0, 13, 26, 39, 52, 65 and 78. The split at 0
    // makes the first Update empty.
    for (size_t split = 0; split <= message.size(); split += 13) {
        MD5 md5;
        md5.Init();
        md5.Update(message.data(), static_cast<unsigned>(split));
        md5.Update(message.data() + split, static_cast<unsigned>(message.size() - split));
        md5.Final();
        EXPECT_EQ(DigestText(md5), kRfc1321[6].digest) << split;
    }
}

TEST(MD5, DigestFieldHoldsTheRawBytes) {
    MD5 md5;
    md5.Init();
    md5.AddString("abc");
    md5.Final();
    const unsigned char expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                        0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    // The digest field holds the same 16 bytes that the hex text spells out, first byte first.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(md5.digest[i], expected[i]) << i;
}

TEST(MD5, FinalEndsTheMessage) {
    MD5 md5;
    md5.Init();
    md5.AddString("message ");
    md5.Final();
    // Without Init the next bytes start a new message rather than continuing "message ".
    md5.AddString("digest");
    md5.Final();
    EXPECT_EQ(DigestText(md5), DigestOf("digest"));
    EXPECT_NE(DigestText(md5), DigestOf("message digest"));

    md5.Init();
    md5.AddString("abc");
    md5.Final();
    EXPECT_EQ(DigestText(md5), kRfc1321[2].digest);

    md5.Final();  // nothing added since the last Final: the empty message
    EXPECT_EQ(DigestText(md5), kRfc1321[0].digest);
}

TEST(MD5, CopiesAndMovesCarryTheRunningMessage) {
    MD5 original;
    original.Init();
    original.AddString("abc");
    // The copy carries the three bytes already added, so appending the rest of the alphabet gives
    // entry 4.
    MD5 copy(original);
    copy.AddString("defghijklmnopqrstuvwxyz");
    copy.Final();
    EXPECT_EQ(DigestText(copy), kRfc1321[4].digest);

    // The moved-to context continues the original's "abc" and gives entry 2.
    MD5 moved(std::move(original));
    moved.Final();
    EXPECT_EQ(DigestText(moved), kRfc1321[2].digest);
    original.AddString("a");  // a moved-from context is usable and starts afresh
    original.Final();
    EXPECT_EQ(DigestText(original), kRfc1321[1].digest);
}

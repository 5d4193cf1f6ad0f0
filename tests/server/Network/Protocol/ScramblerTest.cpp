#include "OV5networkCrypt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HexBytes.h"
#include "OV5packets.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A packet of `payload` bytes 0x00, 0x01, ... with type 'o', in a buffer with room to pad.
Bytes BuildPacket(unsigned payload) {
    Bytes payloadBytes(payload);
    for (unsigned i = 0; i < payload; ++i) payloadBytes[i] = static_cast<unsigned char>(i);
    Bytes packet(kOV5networkMaxPacket);
    EXPECT_EQ(OV5encodePacket('o', 0, payloadBytes, packet), 12 + payload);
    return packet;
}

}  // namespace

TEST(Scrambler, PadsToWholeBlocksAndUnscramblesToThePaddedPayload) {
    Bytes buffer = BuildPacket(28);
    const Bytes plain(buffer.begin() + 12, buffer.begin() + 40);
    const unsigned sent = OV5networkEncryptPacket(buffer, 40, 0x12345678);
    ASSERT_EQ(sent, 44u);
    OV5_PROTOCOL_HDR header;
    ASSERT_TRUE(OV5decodeHeader(buffer, header));
    EXPECT_EQ(header.length, 44);
    EXPECT_TRUE(header.IsScrambled());
    EXPECT_EQ(header.seed, 0x12345678u);
    EXPECT_NE(Bytes(buffer.begin() + 12, buffer.begin() + 40), plain);

    Bytes received(buffer.begin(), buffer.begin() + sent);
    unsigned payload = 0;
    ASSERT_TRUE(OV5networkDecryptPacket(received, payload));
    EXPECT_EQ(payload, 32u);
    ASSERT_TRUE(OV5decodeHeader(received, header));
    EXPECT_FALSE(header.IsScrambled());
    EXPECT_EQ(header.SubCode(), 0);
    Bytes expected = plain;
    expected.resize(32, 0);
    EXPECT_EQ(Bytes(received.begin() + 12, received.end()), expected);
}

TEST(Scrambler, EveryPayloadBitIsCovered) {
    const Bytes sent = [] {
        Bytes buffer = BuildPacket(48);
        buffer.resize(OV5networkEncryptPacket(buffer, 60, 0xDEADBEEF));
        return buffer;
    }();
    ASSERT_EQ(sent.size(), 60u);
    for (unsigned byte = 12; byte < sent.size(); byte += 5) {
        for (unsigned bit = 0; bit < 8; bit += 3) {
            Bytes flipped = sent;
            flipped[byte] ^= static_cast<unsigned char>(1u << bit);
            unsigned payload = 0;
            EXPECT_FALSE(OV5networkDecryptPacket(flipped, payload)) << byte << ":" << bit;
        }
    }
    // The check field itself is covered too.
    Bytes changed = sent;
    changed[8] ^= 1;
    unsigned payload = 0;
    EXPECT_FALSE(OV5networkDecryptPacket(changed, payload));
}

TEST(Scrambler, ShortOrUnscrambledPacketsFollowTheLengthAndCheckRules) {
    unsigned payload = 99;
    // Under 12 bytes: no packet.
    Bytes tiny(11, 0);
    EXPECT_FALSE(OV5networkDecryptPacket(tiny, payload));

    // Fewer bytes than the length field says: dropped.
    Bytes buffer = BuildPacket(20);
    const unsigned sent = OV5networkEncryptPacket(buffer, 32, 7);
    ASSERT_EQ(sent, 44u);
    Bytes cut(buffer.begin(), buffer.begin() + 43);
    EXPECT_FALSE(OV5networkDecryptPacket(cut, payload));

    // A scrambled payload under one block is not unscrambled: accepted only with a check of 0.
    Bytes shortScrambled = FromHex("6E80000C 07000000 00000000 0102");
    ASSERT_TRUE(OV5networkDecryptPacket(shortScrambled, payload));
    EXPECT_EQ(payload, 2u);
    EXPECT_EQ(shortScrambled, FromHex("6E00000C 07000000 00000000 0102"));
    Bytes shortWithCheck = FromHex("6E80000C 07000000 01000000 0102");
    EXPECT_FALSE(OV5networkDecryptPacket(shortWithCheck, payload));

    // Without the scrambled flag a packet is taken as it is; the payload is what arrived.
    Bytes plain = FromHex("6E01000C 00000000 00000000 AABBCC");
    const Bytes copy = plain;
    ASSERT_TRUE(OV5networkDecryptPacket(plain, payload));
    EXPECT_EQ(payload, 3u);
    EXPECT_EQ(plain, copy);

    // The encoder refuses what it cannot pad within its buffer.
    Bytes tight = BuildPacket(20);
    EXPECT_EQ(OV5networkEncryptPacket(std::span<unsigned char>(tight).first(43), 32, 1), 0u);
    EXPECT_EQ(OV5networkEncryptPacket(tight, 11, 1), 0u);
}

// The example of the device document: the seed, the packet before and after.
TEST(Scrambler, MatchesTheDocumentedExample) {
    Bytes buffer(64);
    const Bytes built = FromHex(
        "6B000000 00000000 00000000"
        "C0A80A05 80000000 80000001 00000010");
    std::copy(built.begin(), built.end(), buffer.begin());
    ASSERT_EQ(OV5networkEncryptPacket(buffer, 28, 0x01234567), 28u);
    buffer.resize(28);
    EXPECT_EQ(buffer, FromHex("6B80001C 67452301 4056F5E9 20046221 A4E0AC68 5148C058 AC6824F0"));
    unsigned payload = 0;
    ASSERT_TRUE(OV5networkDecryptPacket(buffer, payload));
    EXPECT_EQ(Bytes(buffer.begin() + 12, buffer.end()), Bytes(built.begin() + 12, built.end()));
}

/*
 * Checks the network protocol's packet codec byte for byte: the 12-byte header, the frame around a
 * datagram, status packets, the fixed payloads of the configuration data, adopt and verification
 * exchanges, and the payloads that follow a fixed head. Each test fills a struct, encodes it into
 * a vector, compares the bytes with hex text read by FromHex, and decodes them back. An encoder
 * signals too little room by returning 0, and a decoder refuses input shorter than its fixed part
 * by returning false. Most tests check both rules at one byte short.
 */
#include "OV5packets.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "HexBytes.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies a span into a vector so gtest can compare the bytes with EXPECT_EQ and print them on
// failure.
Bytes Span(std::span<const unsigned char> span) { return Bytes(span.begin(), span.end()); }

}  // namespace

TEST(Packets, HeaderHasItsLengthBigEndianAndSeedAndCheckLittleEndian) {
    OV5_PROTOCOL_HDR header;
    header.type = 'k';
    header.flags = 0x81;
    header.length = 0x0130;
    header.seed = 0x11223344;
    header.check = 0xA1B2C3D4;
    Bytes out(12);
    ASSERT_EQ(OV5encodeHeader(header, out), 12u);
    // The type byte 0x6B and the flags byte 0x81 come first, then the length 0x0130 high byte
    // first, then seed and check low byte first: 1 + 1 + 2 + 4 + 4 = 12 bytes.
    EXPECT_EQ(out, FromHex("6B 81 0130 44332211 D4C3B2A1"));

    OV5_PROTOCOL_HDR back;
    ASSERT_TRUE(OV5decodeHeader(out, back));
    EXPECT_EQ(back.type, 'k');
    // The flags byte 0x81 reads back as subcode 1 with the scrambled bit set.
    EXPECT_EQ(back.SubCode(), 1);
    EXPECT_TRUE(back.IsScrambled());
    EXPECT_EQ(back.length, 0x0130);
    EXPECT_EQ(back.seed, 0x11223344u);
    EXPECT_EQ(back.check, 0xA1B2C3D4u);

    // Fewer than 12 bytes are no packet: nothing is read past them.
    EXPECT_FALSE(OV5decodeHeader(std::span<const unsigned char>(out).first(11), back));
    OV5_RECEIVED_PACKET received;
    EXPECT_FALSE(OV5splitPacket(std::span<const unsigned char>(out).first(11), received));
    // Splitting succeeds on the 12 header bytes alone, with an empty payload, even though the
    // length field says 0x130 = 304.
    ASSERT_TRUE(OV5splitPacket(out, received));
    EXPECT_TRUE(received.payload.empty());
    // An encoder with only 11 bytes of room returns 0.
    EXPECT_EQ(OV5encodeHeader(header, std::span<unsigned char>(out).first(11)), 0u);
}

TEST(Packets, DatagramsStartWithTheMagic) {
    // Two magic bytes come before the packet, and unframing yields the 12 bytes after them.
    const Bytes framed = FromHex("5135 6E00000C0000000000000000");
    std::span<const unsigned char> packet;
    ASSERT_TRUE(OV5unframeDatagram(framed, packet));
    EXPECT_EQ(Span(packet), FromHex("6E00000C0000000000000000"));

    // Refused cases: no bytes, one byte, the magic with its two bytes swapped, and the magic with
    // its second byte off by one.
    for (const char* wrong : {"", "51", "3551 6E00", "5136 6E00"}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(OV5unframeDatagram(FromHex(wrong), packet));
    }
    // A packet is the header plus its payload, its length field counting both.
    Bytes out(kOV5networkMaxPacket);
    // An empty payload gives a bare header whose length field is 00 0C.
    EXPECT_EQ(OV5encodePacket('n', 0, {}, out), 12u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), FromHex("6E00000C0000000000000000"));
    const Bytes payload(20, 0xAB);
    // A 20-byte payload gives 12 + 20 = 32 bytes, and the length field reads 00 20.
    ASSERT_EQ(OV5encodePacket('o', 0, payload, out), 32u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), FromHex("6F000020"));
    EXPECT_EQ(OV5encodePacket('o', 0, payload, std::span<unsigned char>(out).first(31)), 0u);
}

TEST(Packets, StatusPacketsCarryLevelAndLittleEndianIdentifiers) {
    // 16 bytes: type 0x62, the two reserved bytes 01 00, the level byte 0x9E, then the
    // configuration identifier in 8 bytes and the device identifier in 4, both low byte first.
    const Bytes bytes = FromHex("62 0100 9E 0807060504030201 44332211");
    OV5_STATUS_PACKET status;
    ASSERT_TRUE(OV5decodeStatus(bytes, status));
    EXPECT_EQ(status.type, 0x62);
    EXPECT_EQ(status.reserved[0], 1);
    EXPECT_EQ(status.configId, 0x0102030405060708u);
    EXPECT_EQ(status.deviceId, 0x11223344u);
    EXPECT_TRUE(status.IsLevelReport());
    EXPECT_FALSE(status.IsIgnored());
    // The top bit of 0x9E is set, so it is a level report. Its low seven bits are 0x1E = 30, and
    // 30 - 84 = -54.
    EXPECT_EQ(status.AudioLevel(), 0x1E - 84);
    Bytes out(16);
    ASSERT_EQ(OV5encodeStatus(status, out), 16u);
    EXPECT_EQ(out, bytes);

    // Level bytes 1 to 127 make the packet ignored; 0 is a level of -84.
    struct Level {
        uint8_t byte;
        bool ignored;
        bool report;
        int level;
    };
    // The top bit marks a level report, and the low seven bits minus 84 give the level. So 0x00
    // and 0x80 both mean -84, and 0x7F and 0xFF both mean 43. A clear top bit with nonzero low
    // bits marks the packet ignored.
    for (const Level& c : {Level{0x00, false, false, -84}, Level{0x01, true, false, -83}, Level{0x7F, true, false, 43},
                           Level{0x80, false, true, -84}, Level{0xFF, false, true, 43}}) {
        SCOPED_TRACE(int{c.byte});
        status.level = c.byte;
        EXPECT_EQ(status.IsIgnored(), c.ignored);
        EXPECT_EQ(status.IsLevelReport(), c.report);
        EXPECT_EQ(status.AudioLevel(), c.level);
    }

    // Under 16 bytes, or a type from 'h' on, is no status packet; types below
    // '`' are read the same way.
    EXPECT_FALSE(OV5decodeStatus(std::span<const unsigned char>(bytes).first(15), status));
    Bytes other = bytes;
    // 'h' is refused, and 0x00 shows that a low type decodes with the same layout.
    other[0] = 'h';
    EXPECT_FALSE(OV5decodeStatus(other, status));
    other[0] = 0x00;
    ASSERT_TRUE(OV5decodeStatus(other, status));
    EXPECT_EQ(status.type, 0x00);
    EXPECT_EQ(status.deviceId, 0x11223344u);
}

// Each fixed payload encodes to its bytes, decodes back, and is refused one
// byte short.
TEST(Packets, FixedPayloadsEncodeToTheirBytesAndBack) {
    OV5_CONFIG_DATA_REQUEST request;
    request.requestId = 0x04030201;
    request.offset = 0x00000C00;
    request.configId = 0x1112131415161718;
    for (unsigned i = 0; i < 16; ++i) request.digest[i] = static_cast<unsigned char>(0xD0 + i);
    // The request identifier and the offset are written high byte first, the configuration
    // identifier low byte first, and the digest as it is: 4 + 4 + 8 + 16 = 32 bytes.
    const Bytes requestBytes = FromHex("01020304 00000C00 1817161514131211 D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF");

    OV5_ADOPT adopt;
    for (unsigned i = 0; i < 16; ++i) adopt.digest[i] = static_cast<unsigned char>(i);
    adopt.configId = 0x2122232425262728;
    adopt.random = {0xCAFEBABE, 0x01020304};
    // The digest comes first, then the configuration identifier low byte first, then the two
    // random words high byte first: 16 + 8 + 4 + 4 = 32 bytes.
    const Bytes adoptBytes = FromHex("000102030405060708090A0B0C0D0E0F 2827262524232221 CAFEBABE 01020304");

    OV5_VERIFY verify;
    verify.subject = 0xC0A80A05;
    verify.random = {0x80000000, 0x80000001, 0x00000010};
    const Bytes verifyBytes = FromHex("C0A80A05 80000000 80000001 00000010");
    // 0x80000000 + 0x80000001 + 0x10 = 0x1_00000011. The expected token 0x11 is the low 32 bits of
    // that sum.
    EXPECT_EQ(verify.Token(), 0x00000011u);  // wraps

    struct Case {
        const char* name;
        Bytes bytes;
        // Each case pairs an encoder with a decoder that compares every field, so the loop below
        // runs the same size checks on all three payloads.
        std::function<unsigned(std::span<unsigned char>)> encode;
        std::function<bool(std::span<const unsigned char>)> decodeAndCompare;
    };
    const std::vector<Case> cases = {
        {"'i' request", requestBytes, [&](auto out) { return OV5encodeConfigDataRequest(request, out); },
         [&](auto in) {
             OV5_CONFIG_DATA_REQUEST r;
             return OV5decodeConfigDataRequest(in, r) && r.requestId == request.requestId &&
                    r.offset == request.offset && r.configId == request.configId && r.digest == request.digest;
         }},
        {"'j' adopt", adoptBytes, [&](auto out) { return OV5encodeAdopt(adopt, out); },
         [&](auto in) {
             OV5_ADOPT a;
             return OV5decodeAdopt(in, a) && a.digest == adopt.digest && a.configId == adopt.configId &&
                    a.random == adopt.random;
         }},
        {"'k'/'l' verification", verifyBytes, [&](auto out) { return OV5encodeVerify(verify, out); },
         [&](auto in) {
             OV5_VERIFY v;
             return OV5decodeVerify(in, v) && v.subject == verify.subject && v.random == verify.random;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.bytes.size());
        ASSERT_EQ(c.encode(out), c.bytes.size());
        EXPECT_EQ(out, c.bytes);
        EXPECT_TRUE(c.decodeAndCompare(c.bytes));
        // One byte short, each decoder refuses its input and each encoder returns 0.
        EXPECT_FALSE(c.decodeAndCompare(std::span<const unsigned char>(c.bytes).first(c.bytes.size() - 1)));
        EXPECT_EQ(c.encode(std::span<unsigned char>(out).first(c.bytes.size() - 1)), 0u);
    }
}

TEST(Packets, ConfigDataAnswersEchoTheRequestAndCarryAPieceOrNothing) {
    OV5_CONFIG_DATA_ANSWER answer;
    answer.requestId = 0x04030201;
    answer.offset = 0x400;
    answer.configId = 0x1112131415161718;
    const Bytes echo = FromHex("01020304 00000400 1817161514131211");

    // End of image (and a refusal): the echo alone.
    Bytes out(16 + OV5_CONFIG_DATA_ANSWER::kPieceSize);
    // With no data, an answer is only the echo: request identifier and offset high byte first,
    // then the configuration identifier low byte first.
    ASSERT_EQ(OV5encodeConfigDataAnswer(answer, out), 16u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), echo);

    answer.data.assign(OV5_CONFIG_DATA_ANSWER::kPieceSize, 0x5A);
    // A full piece follows the echo: 16 + kPieceSize = 1040, which makes a piece 1024 bytes.
    ASSERT_EQ(OV5encodeConfigDataAnswer(answer, out), 1040u);
    OV5_CONFIG_DATA_ANSWER back;
    ASSERT_TRUE(OV5decodeConfigDataAnswer(out, back));
    EXPECT_EQ(back.requestId, answer.requestId);
    EXPECT_EQ(back.offset, answer.offset);
    EXPECT_EQ(back.configId, answer.configId);
    EXPECT_EQ(back.data, answer.data);

    // An answer must at least echo the 16 bytes.
    EXPECT_TRUE(OV5decodeConfigDataAnswer(echo, back));
    // Decoding the echo alone gives an answer with empty data.
    EXPECT_TRUE(back.data.empty());
    EXPECT_FALSE(OV5decodeConfigDataAnswer(std::span<const unsigned char>(echo).first(15), back));
}

TEST(Packets, VerificationAnswersCarryATokenAndATlvWithinThePayload) {
    const Bytes tlv = FromHex("11 AA 22 BB CC 00");
    Bytes out(64, 0xEE);
    // The token is written high byte first and the TLV is copied after it unchanged: 4 + 6 = 10
    // bytes.
    ASSERT_EQ(OV5encodeVerifyAnswer(0x00000011, tlv, out), 10u);
    const Bytes payload(out.begin(), out.begin() + 10);
    EXPECT_EQ(payload, FromHex("00000011 11AA22BBCC00"));

    OV5_VERIFY_ANSWER answer;
    ASSERT_TRUE(OV5decodeVerifyAnswer(payload, answer));
    EXPECT_EQ(answer.token, 0x11u);
    EXPECT_EQ(Span(answer.tlv), tlv);
    // The TLV ends where the received payload ends, whatever lies behind it.
    ASSERT_TRUE(OV5decodeVerifyAnswer(std::span<const unsigned char>(payload).first(6), answer));
    // Six payload bytes leave two TLV bytes after the 4-byte token.
    EXPECT_EQ(Span(answer.tlv), FromHex("11AA"));
    // Answers under 4 bytes are dropped.
    ASSERT_TRUE(OV5decodeVerifyAnswer(std::span<const unsigned char>(payload).first(4), answer));
    // Exactly 4 bytes decode to a token with an empty TLV.
    EXPECT_TRUE(answer.tlv.empty());
    EXPECT_FALSE(OV5decodeVerifyAnswer(std::span<const unsigned char>(payload).first(3), answer));
}

TEST(Packets, TlvPayloadsEndWithAZeroByteAndFitTheirArea) {
    Bytes out(kOV5tlvPayloadArea + 1);
    const Bytes tlv = FromHex("1104 2201 02");
    // The five TLV bytes get a closing 0x00, six bytes in all.
    ASSERT_EQ(OV5encodeTlvPayload(tlv, out), 6u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), FromHex("1104220102 00"));
    // A TLV that fills the whole area still fits, with its end byte, in area + 1 bytes.
    EXPECT_EQ(OV5encodeTlvPayload(Bytes(kOV5tlvPayloadArea, 1), out), kOV5tlvPayloadArea + 1);
    Bytes large(2000);
    // One byte over the area is refused even though the 2000-byte output could hold it, so the
    // limit is the area and not the output size.
    EXPECT_EQ(OV5encodeTlvPayload(Bytes(kOV5tlvPayloadArea + 1, 1), large), 0u);
    // Five bytes of room cannot hold five TLV bytes plus the end byte.
    EXPECT_EQ(OV5encodeTlvPayload(tlv, std::span<unsigned char>(out).first(5)), 0u);
}

// The record of one device's part in a configuration-server packet: its
// layout, padding and the decoder's bounds.
#include <gtest/gtest.h>

#include <string>

#include "DeviceFixture.h"

namespace {

TEST(DevicePart, EncodesLittleEndianIdHeaderAndPaddedData) {
    struct Case {
        OV5_CONFIG_SERVER_DEVICE_PART part;
        Bytes expected;
    };
    const Case cases[] = {
        // Handshake: header only.
        {DevicePart(0x12345678, OV5devicePartKind::Handshake, 1, 2), {0x78, 0x56, 0x34, 0x12, 0, 0, 1, 2}},
        // One data byte padded to four.
        {DevicePart(0x10, OV5devicePartKind::Data, 0xFF, 0, {0x25}), {0x10, 0, 0, 0, 2, 1, 0xFF, 0, 0x25, 0, 0, 0}},
        // Four data bytes need no padding.
        {DevicePart(1, OV5devicePartKind::SendInterval, 3, 4, {1, 2, 3, 4}), {1, 0, 0, 0, 3, 4, 3, 4, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        unsigned char out[32];
        std::fill(std::begin(out), std::end(out), 0xEE);
        const unsigned size = EncodeDevicePart(c.part, out, sizeof out);
        EXPECT_EQ(Bytes(out, out + size), c.expected);
        EXPECT_EQ(size, OV5devicePartSize(static_cast<unsigned>(c.part.data.size())));
    }
}

TEST(DevicePart, EncodeRefusesWhatDoesNotFitAndOversizedData) {
    unsigned char out[300];
    const auto part = DevicePart(7, OV5devicePartKind::Data, 1, 1, Bytes(5, 0xAB));
    EXPECT_EQ(EncodeDevicePart(part, out, 16), 16u);  // 8 + 5 padded to 8
    EXPECT_EQ(EncodeDevicePart(part, out, 15), 0u);
    EXPECT_EQ(EncodeDevicePart(DevicePart(7, OV5devicePartKind::Data, 1, 1, Bytes(255, 1)), out, sizeof out), 264u);
    EXPECT_EQ(EncodeDevicePart(DevicePart(7, OV5devicePartKind::Data, 1, 1, Bytes(256, 1)), out, sizeof out), 0u);
    EXPECT_EQ(EncodeEndOfParts(out, 8), 8u);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(EncodeEndOfParts(out, 7), 0u);
}

TEST(DevicePart, DecodesWhatWasEncoded) {
    unsigned char out[32];
    const auto part = DevicePart(0xA1B2C3D4, OV5devicePartKind::Data, 9, 8, {0xF2, 0x30, 0x01});
    const unsigned size = EncodeDevicePart(part, out, sizeof out);
    OV5_CONFIG_SERVER_DEVICE_PART decoded;
    ASSERT_EQ(DecodeDevicePart(out, out + size, decoded), size);
    EXPECT_EQ(decoded.deviceId, 0xA1B2C3D4u);
    EXPECT_EQ(decoded.kind, 2);
    EXPECT_EQ(decoded.sequence, 9);
    EXPECT_EQ(decoded.acknowledge, 8);
    EXPECT_EQ(decoded.data, (Bytes{0xF2, 0x30, 0x01}));
}

TEST(DevicePart, DecoderStopsAtTheEndOfItsRange) {
    // id 5, kind 2, length 3, data AA BB CC, one padding byte
    const Bytes bytes = {5, 0, 0, 0, 2, 3, 1, 0, 0xAA, 0xBB, 0xCC, 0};
    struct Case {
        size_t available;
        unsigned consumed;  // 0: refused
        std::string error;
    };
    const Case cases[] = {
        // valid: padding taken as far as the range holds it
        {12, 12, ""},
        {11, 11, ""},
        // invalid
        {10, 0, "part data runs past the end"},
        {8, 0, "part data runs past the end"},
        {7, 0, "part header runs past the end"},
        {0, 0, "part header runs past the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.available);
        // An exactly sized copy, so that a read past its end is caught by the sanitizers.
        std::vector<unsigned char> copy(bytes.begin(), bytes.begin() + static_cast<long>(c.available));
        OV5_CONFIG_SERVER_DEVICE_PART part;
        const char* error = "";
        EXPECT_EQ(DecodeDevicePart(copy.data(), copy.data() + copy.size(), part, &error), c.consumed);
        EXPECT_EQ(std::string(error), c.error);
    }
}

}  // namespace

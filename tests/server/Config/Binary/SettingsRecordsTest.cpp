/*
 * Checks that the settings information block writes into OVtlv records with exact bytes and reads
 * back intact. It also checks that OV5readSettingsInformation reports through OV5decodeStop where
 * reading ended and whether the input was well formed. OV5recordInt is compared with
 * OVtlv::FindInt on the same data bytes.
 */
#include "OV5settingsRecords.h"

#include <gtest/gtest.h>

#include "HexBytes.h"
#include "OVtlv.h"

TEST(SettingsRecords, TheInformationBlockWritesAndReadsBack) {
    OV5settingsInformation information;
    information.identity = 0x0102030405060708u;
    information.multicastAddress = static_cast<int>(0xEF000001u);
    information.name = "A";
    information.binaryTimestamp = 0x11223344u;
    information.sampleRate = 48000;
    information.techPincode = 7;
    std::vector<unsigned char> buffer(64);
    OVtlv tlv(buffer.data(), static_cast<unsigned>(buffer.size()), true);
    ASSERT_TRUE(OV5writeSettingsInformation(tlv, information));
    // Trace: 0x82 is tag 2 with the 8 identity bytes, least significant first. 0x41 is tag 3 with
    // the address big-endian, and 0x11 is tag 4 holding 'A'. 0x42 is tag 6 with the timestamp,
    // least significant first. 0x31 is tag 7 holding 48000 as 00 BB 80, where the 00 keeps it
    // positive.
    buffer.resize(tlv.Position());
    // The pincode's tag goes back: a reset mark comes before it.
    EXPECT_EQ(buffer, HexBytes("82 08 07 06 05 04 03 02 01  41 EF 00 00 01  11 41  42 44 33 22 11  31 00 BB 80"
                               "  10 15 07  00"));

    OV5settingsInformation back;
    const OV5decodeStop stop = OV5readSettingsInformation(buffer, back);
    EXPECT_TRUE(stop.complete);
    EXPECT_EQ(stop.offset, buffer.size() - 1);  // at the end mark
    EXPECT_EQ(back.identity, information.identity);
    EXPECT_EQ(back.multicastAddress, information.multicastAddress);
    EXPECT_EQ(back.name, "A");
    EXPECT_EQ(back.binaryTimestamp, information.binaryTimestamp);
    EXPECT_EQ(back.sampleRate, 48000);
    EXPECT_EQ(back.techPincode, 7);

    // Too small a buffer: the write fails.
    std::vector<unsigned char> small(16);
    OVtlv cramped(small.data(), static_cast<unsigned>(small.size()), true);
    // 16 bytes cannot hold the 29-byte block.
    EXPECT_FALSE(OV5writeSettingsInformation(cramped, information));
}

TEST(SettingsRecords, ReadingSaysWhereItStopped) {
    struct Case {
        const char* bytes;
        std::size_t offset;
        bool complete;
        int sampleRate;  // as read; 0 when not reached
    };
    // The offset lands after the last good record, at an end mark, or at the header that failed.
    const Case cases[] = {
        // Valid: records up to the end or an end mark.
        {"", 0, true, 0},
        {"37 00 BB 80", 4, true, 48000},
        {"37 00 BB 80 00 25 01 00", 4, true, 48000},
        // Boundary: an empty number is no number; a repeated tag keeps its first value.
        {"07", 1, true, 0},
        {"37 00 BB 80 10 37 00 3E 80", 9, true, 48000},
        // Invalid: a record longer than the bytes, a cut-off extension.
        {"37 00 BB 80 25 01", 4, false, 48000},
        {"37 00 BB 80 C5", 4, false, 48000},
    };
    // Traces: in "25 01", 0x25 claims two bytes for tag 12 with only one present, so reading stops
    // at offset 4, incomplete. In "C5", length code 12 needs an extension byte that is missing.
    // The repeated tag 7 after the reset holds 00 3E 80, which is ignored.
    for (const Case& row : cases) {
        const std::vector<unsigned char> bytes = HexBytes(row.bytes);
        OV5settingsInformation read;
        const OV5decodeStop stop = OV5readSettingsInformation(bytes, read);
        EXPECT_EQ(stop.offset, row.offset) << row.bytes;
        EXPECT_EQ(stop.complete, row.complete) << row.bytes;
        EXPECT_EQ(read.sampleRate, row.sampleRate) << row.bytes;
    }
}

TEST(SettingsRecords, NumbersReadAsTheContainerReadsThem) {
    struct Case {
        const char* bytes;
        int value;
    };
    const Case cases[] = {
        {"05", 5}, {"FF", -1}, {"80 00", -32768}, {"00 80", 128}, {"FF FF FF FE", -2}, {"01 02 03 04 05", 0x02030405},
    };
    for (const Case& row : cases) {
        std::vector<unsigned char> data = HexBytes(row.bytes);
        int value = 0;
        ASSERT_TRUE(OV5recordInt(data, value)) << row.bytes;
        EXPECT_EQ(value, row.value) << row.bytes;
        // The container's own reader agrees.
        std::vector<unsigned char> record = {static_cast<unsigned char>(0x01 | (data.size() << 4))};
        record.insert(record.end(), data.begin(), data.end());
        OVtlv tlv(record.data(), static_cast<unsigned>(record.size()));
        int fromContainer = 0;
        ASSERT_TRUE(tlv.FindInt(1, fromContainer));
        EXPECT_EQ(fromContainer, row.value) << row.bytes;
    }
    int none = 0;
    // Empty data is no number.
    EXPECT_FALSE(OV5recordInt({}, none));
}

// Pool data of access points and clients, and the read and program commands
// that carry it over a device link.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "OV5poolData.h"
#include "OVtlv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Bytes as the device document writes them.
std::string Hex(const Bytes& bytes) {
    // Each byte becomes two upper-case hex digits and a space, matching the expected strings. The
    // 4-byte buffer holds those three characters plus the terminator. The trailing space is
    // dropped, so empty input gives an empty string.
    std::string text;
    char pair[4];
    for (unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X ", b);
        text += pair;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

Bytes Encode(const OV5_POOL_DATA& data) {
    // Encodes into a buffer of full capacity and then shrinks it to the count returned, so a
    // failed encode gives an empty vector.
    Bytes out(kOV5poolDataCapacity);
    out.resize(OV5EncodePoolData(data, out));
    return out;
}

OV5_POOL_DATA Sample() {
    OV5_POOL_DATA data;
    data.hasName = true;
    data.name = "Stage";
    data.hasPari = true;
    data.pari = 0x1000000008;
    data.hasTimestamp = true;
    data.timestamp = 0x04C41000;
    data.accessPoints = {{"Antenna 1", 1, 898, 0x70}};
    data.clients = {{"Beltpack", 0x0102030405, 321, 0x1211}};
    return data;
}

// The example of the device document.
TEST(PoolDataTest, EncodesTheDocumentedExample) {
    // The name "Stage" and the pari take 6-byte records and the timestamp a 5-byte one, 17 bytes
    // so far. Then come the access point record (bytes 17 to 43), the client record and a closing
    // 00, 74 bytes in all.
    EXPECT_EQ(Hex(Encode(Sample())),
              "51 53 74 61 67 65 51 10 00 00 00 08 41 04 C4 10 00 C8 18 41 6E 74 65 6E 6E 61 20 31 00 00 00 00 00 "
              "00 01 82 03 00 00 70 00 00 00 CA 1C 42 65 6C 74 70 61 63 6B 00 00 00 00 00 00 00 01 02 03 04 05 41 01 "
              "00 00 11 12 00 00 00");
}

TEST(PoolDataTest, RoundTrips) {
    OV5_POOL_DATA empty;
    OV5_POOL_DATA nameOnly;
    nameOnly.hasName = true;
    nameOnly.name = "x";
    OV5_POOL_DATA many = Sample();
    // The most a pool may hold: 250 access points and 250 clients.
    for (unsigned i = 1; i < 250; ++i) many.accessPoints.push_back({"ap", static_cast<uint8_t>(i), 899, 1000 + i});
    for (unsigned i = 1; i < 250; ++i) many.clients.push_back({"bp", i, 321, 5000 + i});
    OV5_POOL_DATA fullNames = Sample();
    fullNames.accessPoints[0].name = "fifteen chars!!";
    fullNames.clients[0].name = "fifteen chars!!";
    // Each pool must encode to a non-empty result within the capacity and decode back to an equal
    // struct.
    for (const OV5_POOL_DATA& data : {Sample(), nameOnly, many, fullNames}) {
        const Bytes bytes = Encode(data);
        ASSERT_FALSE(bytes.empty());
        EXPECT_LE(bytes.size(), kOV5poolDataCapacity);
        OV5_POOL_DATA back;
        ASSERT_TRUE(OV5DecodePoolData(bytes, back));
        EXPECT_EQ(back, data);
    }
    // An empty pool writes only the end byte.
    EXPECT_EQ(Encode(empty), Bytes{0x00});
}

TEST(PoolDataTest, WritesWhatFitsTheFormat) {
    struct Case {
        const char* what;
        std::string name;
        std::string memberName;
        bool nameWritten;
        std::string nameRead;
        std::string memberRead;
    };
    const std::string long400(400, 'n');
    const std::string long401(401, 'n');
    // Each case replaces the sample's pool name and its first access point's name. When the pool
    // name is left out, the rest of the pool still decodes.
    const Case cases[] = {
        {"short names", "Stage", "Antenna", true, "Stage", "Antenna"},
        {"a name of 400 is written, 63 are read", long400, "Antenna", true, std::string(63, 'n'), "Antenna"},
        {"a name over 400 is left out", long401, "Antenna", false, "", "Antenna"},
        {"member names are cut to 15", "Stage", "A long antenna name", true, "Stage", "A long antenna "},
    };
    for (const Case& c : cases) {
        OV5_POOL_DATA data = Sample();
        data.name = c.name;
        data.accessPoints[0].name = c.memberName;
        OV5_POOL_DATA back;
        ASSERT_TRUE(OV5DecodePoolData(Encode(data), back)) << c.what;
        EXPECT_EQ(back.hasName, c.nameWritten) << c.what;
        EXPECT_EQ(back.name, c.nameRead) << c.what;
        EXPECT_EQ(back.accessPoints[0].name, c.memberRead) << c.what;
    }
}

TEST(PoolDataTest, TooSmallOutputWritesNothing) {
    // The sample needs 74 bytes, so 20 bytes of room make the encoder return 0.
    Bytes out(20);
    EXPECT_EQ(OV5EncodePoolData(Sample(), out), 0u);
    // A full pool with a long name does not fit the devices' buffer.
    OV5_POOL_DATA full = Sample();
    full.name = std::string(400, 'n');
    // These are default members. With the 400-character name, 250 access points and 250 clients
    // exceed kOV5poolDataCapacity, and the encoder returns 0.
    full.accessPoints.resize(250);
    full.clients.resize(250);
    Bytes buffer(kOV5poolDataCapacity);
    EXPECT_EQ(OV5EncodePoolData(full, buffer), 0u);
}

TEST(PoolDataTest, DecodesOnlyWholeRecords) {
    const Bytes full = Encode(Sample());
    struct Case {
        const char* what;
        Bytes bytes;
        bool readable;
        size_t accessPoints;
        size_t clients;
    };
    // A tag-11 record with one and a half access point records, and one that repeats the tag.
    const Bytes partial = {0xCB, 0x24, 0x01, 0x02};
    // 36 zero bytes make one 24-byte access point record with 12 bytes left over, and decoding
    // drops those 12.
    Bytes halfRecord = {0xCB, 36};
    halfRecord.resize(2 + 36, 0);
    Bytes twoRecords = {0xCB, 24};
    twoRecords.resize(26, 0);
    // The 0x10 before the second 0xCB record lets the same tag appear again, so both 24-byte
    // records become access points.
    twoRecords.push_back(0x10);
    twoRecords.push_back(0xCB);
    twoRecords.push_back(24);
    twoRecords.resize(twoRecords.size() + 24, 0);
    // A pool with no record, or with only the end byte, is unreadable. Cut at 30 bytes, the sample
    // keeps its first 17 bytes of name, pari and timestamp, but it ends inside the access point
    // record that runs to byte 43, so no member is read.
    const Case cases[] = {
        {"empty", {}, false, 0, 0},
        {"end mark only", {0x00}, false, 0, 0},
        {"truncated record", partial, false, 0, 0},
        {"cut in the middle", Bytes(full.begin(), full.begin() + 30), true, 0, 0},
        {"half a record is dropped", halfRecord, true, 1, 0},
        {"repeated tags add up", twoRecords, true, 2, 0},
        {"whole", full, true, 1, 1},
    };
    for (const Case& c : cases) {
        OV5_POOL_DATA data;
        EXPECT_EQ(OV5DecodePoolData(c.bytes, data), c.readable) << c.what;
        EXPECT_EQ(data.accessPoints.size(), c.accessPoints) << c.what;
        EXPECT_EQ(data.clients.size(), c.clients) << c.what;
    }
}

TEST(PoolDataTest, ClientPoolDataRoundTripsInItsContainer) {
    OV5_CLIENT_POOL_DATA data{3, 2, 0x1000000008, true, "Stage", 0x04C41000};
    unsigned char buffer[200] = {};
    OVtlv writer(buffer, sizeof buffer, true);
    // With an integer record in front, the reader must still find the pool container after it.
    ASSERT_TRUE(writer.WriteInt(1, 7));
    ASSERT_TRUE(OV5WriteClientPoolData(data, writer));
    ASSERT_TRUE(writer.WriteEnd());
    // 11 07 is the integer record. CA 15 opens a container of 0x15 = 21 bytes holding the pool
    // data, and the writer's end byte 00 closes the buffer.
    EXPECT_EQ(Hex(Bytes(buffer, buffer + writer.Position())),
              "11 07 CA 15 12 03 18 02 51 10 00 00 00 08 51 53 74 61 67 65 41 04 C4 10 00 00");

    OVtlv reader(buffer, writer.Position());
    OV5_CLIENT_POOL_DATA back;
    ASSERT_TRUE(OV5ReadClientPoolData(reader, back));
    EXPECT_EQ(back, data);

    // Over only the first two bytes, the reader sees just the integer record and finds no pool
    // data.
    OVtlv none(buffer, 2);
    EXPECT_FALSE(OV5ReadClientPoolData(none, back));
}

TEST(PoolDataTest, ReadAndProgramCommands) {
    // The offset 0x0140 is written low byte first.
    EXPECT_EQ(Hex(OV5EncodePoolReadRequest(0x0140)), "40 01");
    const Bytes chunk = {0xAA, 0xBB};
    // A program chunk is its 16-bit offset, low byte first, followed by the data. An empty chunk
    // is the offset alone.
    EXPECT_EQ(Hex(OV5EncodePoolProgramChunk(128, chunk)), "80 00 AA BB");
    EXPECT_EQ(Hex(OV5EncodePoolProgramChunk(130, {})), "82 00");

    OV5_POOL_READ_ANSWER read;
    // A single byte cannot hold the 2-byte offset.
    EXPECT_FALSE(OV5DecodePoolReadAnswer(Bytes{0x40}, read));
    const Bytes readBytes = {0x40, 0x00, 0x11, 0x22};
    ASSERT_TRUE(OV5DecodePoolReadAnswer(readBytes, read));
    EXPECT_EQ(read.offset, 0x40);
    EXPECT_EQ(Bytes(read.data.begin(), read.data.end()), (Bytes{0x11, 0x22}));

    OV5_POOL_PROGRAM_ANSWER program;
    // Three bytes are refused. Four bytes give the offset FE FF = 0xFFFE, which equals
    // kOV5poolReadRequestOffset, and the result 1 from 01 00.
    EXPECT_FALSE(OV5DecodePoolProgramAnswer(Bytes{0x82, 0x00, 0x00}, program));
    ASSERT_TRUE(OV5DecodePoolProgramAnswer(Bytes{0xFE, 0xFF, 0x01, 0x00}, program));
    EXPECT_EQ(program.offset, kOV5poolReadRequestOffset);
    EXPECT_EQ(program.result, 1);
}

}  // namespace

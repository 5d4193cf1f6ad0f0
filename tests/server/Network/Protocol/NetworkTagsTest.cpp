#include "OV5networkTags.h"

#include <gtest/gtest.h>

#include "HexBytes.h"

namespace {

struct InfoCase {
    const char* bytes;
    OV5configInfo expected;
};

OV5configInfo Info(std::optional<std::uint64_t> configId, std::optional<std::uint32_t> multicast = std::nullopt,
                   std::optional<std::uint32_t> uptime = std::nullopt) {
    OV5configInfo info;
    info.configId = configId;
    info.multicast = multicast;
    info.uptime = uptime;
    return info;
}

void ExpectSame(const OV5configInfo& got, const OV5configInfo& expected, const char* bytes) {
    EXPECT_EQ(got.alive, expected.alive) << bytes;
    EXPECT_EQ(got.configId, expected.configId) << bytes;
    EXPECT_EQ(got.multicast, expected.multicast) << bytes;
    EXPECT_EQ(got.timeStamp, expected.timeStamp) << bytes;
    EXPECT_EQ(got.name, expected.name) << bytes;
    EXPECT_EQ(got.loginName, expected.loginName) << bytes;
    EXPECT_EQ(got.version, expected.version) << bytes;
    EXPECT_EQ(got.adminPassword, expected.adminPassword) << bytes;
    EXPECT_EQ(got.configPassword, expected.configPassword) << bytes;
    EXPECT_EQ(got.uptime, expected.uptime) << bytes;
}

}  // namespace

TEST(ConfigInfoCodec, ReadsTheFirstRecordOfEachTag) {
    OV5configInfo named = Info(0x0807060504030201u, 0xEF010203u);
    named.name = "Show";
    named.adminPassword = true;
    OV5configInfo alive;
    alive.alive = true;
    const InfoCase cases[] = {
        // Valid: an identifier, a group and a name; a slave's sign of life.
        {"81 01 02 03 04 05 06 07 08  41 EF 01 02 03  42 53 68 6F 77  13 01", named},
        {"1C 15 01", alive},
        // Boundary: a short identifier is zero-padded; an empty number counts
        // as absent; a number of more than four bytes keeps its last four; a
        // tag repeated after a reset mark keeps its first value; an empty text
        // is a text.
        {"21 34 12", Info(0x1234u)},
        {"01 01", Info(0u)},
        {"01 51 01 02 03 04 05", Info(0u, 0x02030405u)},
        {"11 07  41 E0 00 00 01  10 11 09  41 E0 00 00 02", Info(7u, 0xE0000001u)},
        {"01 01 29 00 01", Info(0u, std::nullopt, 1u)},
    };
    for (const InfoCase& row : cases) {
        const std::vector<unsigned char> bytes = HexBytes(row.bytes);
        OV5configInfo got;
        const OV5decodeStop stop = OV5decodeConfigInfo(bytes, got);
        EXPECT_TRUE(stop.complete) << row.bytes;
        EXPECT_EQ(stop.offset, bytes.size()) << row.bytes;
        ExpectSame(got, row.expected, row.bytes);
    }
    // An empty text is present.
    OV5configInfo empty;
    OV5decodeConfigInfo(HexBytes("04"), empty);
    EXPECT_EQ(empty.name, std::string());
}

TEST(ConfigInfoCodec, SaysWhereItStopped) {
    struct StopCase {
        const char* bytes;
        std::size_t offset;
        bool complete;
    };
    const StopCase cases[] = {
        // The end mark and what follows it are not read.
        {"11 07 00 41 E0 00 00 01", 2, true},
        {"", 0, true},
        // A record longer than the bytes, a cut-off length extension, a
        // reset mark with nothing after it.
        {"11 07 41 E0 00", 2, false},
        {"11 07 C1", 2, false},
        {"11 07 10", 2, false},
    };
    for (const StopCase& row : cases) {
        const std::vector<unsigned char> bytes = HexBytes(row.bytes);
        OV5configInfo got;
        const OV5decodeStop stop = OV5decodeConfigInfo(bytes, got);
        EXPECT_EQ(stop.offset, row.offset) << row.bytes;
        EXPECT_EQ(stop.complete, row.complete) << row.bytes;
        // What came before the stop is read.
        if (row.offset > 0) {
            EXPECT_EQ(got.configId, 7u) << row.bytes;
        }
    }
}

TEST(ConfigInfoCodec, WritesWhatServersAnnounceAndReadsItBack) {
    OV5configInfo info;
    info.configId = 0x0102030405060708u;
    info.multicast = 0xEF000001u;
    info.timeStamp = 5;
    info.name = "A";
    info.adminPassword = true;
    info.configPassword = true;
    info.loginName = "op";
    info.version = "5";
    info.uptime = 300;
    std::vector<unsigned char> out(1024);
    out.resize(OV5encodeConfigInfo(info, out));
    // The password flags come before the login name: its tag goes back with a reset mark.
    EXPECT_EQ(out, HexBytes("81 08 07 06 05 04 03 02 01  41 EF 00 00 01  11 05  11 41  13 01  11 01"
                            "  10 25 6F 70  11 35  25 01 2C"));
    OV5configInfo back;
    const OV5decodeStop stop = OV5decodeConfigInfo(out, back);
    EXPECT_TRUE(stop.complete);
    ExpectSame(back, info, "written");

    // A text over the bound is left out, the rest still written; a sign of
    // life is one record.
    info.name = std::string(kOV5configInfoMaxText + 1, 'x');
    std::vector<unsigned char> longName(1024);
    longName.resize(OV5encodeConfigInfo(info, longName));
    OV5configInfo withoutName;
    OV5decodeConfigInfo(longName, withoutName);
    EXPECT_FALSE(withoutName.name);
    EXPECT_EQ(withoutName.uptime, 300u);
    OV5configInfo alive;
    alive.alive = true;
    std::vector<unsigned char> sign(8);
    sign.resize(OV5encodeConfigInfo(alive, sign));
    EXPECT_EQ(sign, HexBytes("1C 15 01"));
}

/*
 * Tests the datagrams of the firmware update exchange: encoders for scan, connect, disconnect,
 * erase, default configuration, network address and write requests, and decoders for scan answers,
 * bare codes and the device type of a platform. Every datagram opens with the same 8-byte header:
 * three magic bytes, a zero, a 16-bit code high byte first and two zero bytes. The fields after it
 * use a byte order that varies by message. Expected datagrams are written as their leading bytes
 * with zeros implied after them, and scan answers come from a helper that places each field at its
 * offset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "HexBytes.h"
#include "OV5updatePackets.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Byte i holds i * 7 + 1 modulo 256, so data copied from the wrong offset shows up as a mismatch.
Bytes Image(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<unsigned char>(i * 7 + 1);
    return image;
}

TEST(UpdatePackets, EncodersWriteTheHeaderAndTheirFieldsInTheirByteOrder) {
    OV5_UPDATE_DEFAULT_CONFIG defaults;
    defaults.mac = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x01};
    defaults.serialNumber = 0x1234;
    for (unsigned i = 0; i < 16; ++i) defaults.configId[i] = static_cast<unsigned char>(0xA0 + i);
    OV5_UPDATE_NETWORK_ADDRESS fixed;
    fixed.serialNumber = 1000;
    fixed.platform = 8207;
    fixed.address = 0x0A4D0002;  // 10.77.0.2
    fixed.netmask = 0xFFFFFF00;
    fixed.gateway = 0x0A4D0001;
    OV5_UPDATE_NETWORK_ADDRESS dynamic = fixed;
    dynamic.dynamic = true;
    // Each case gives its full length and leading bytes, and the loop pads the rest with zeros.
    // The fixed network address has serial 03 E8 and platform 20 0F high byte first, two zero
    // bytes, then address, netmask and gateway low byte first, where 02 00 4D 0A is 10.77.0.2. The
    // dynamic one leaves those three zero.
    const struct {
        const char* name;
        Bytes datagram;
        size_t length;
        const char* head;  // the first bytes; zeros follow
    } cases[] = {
        {"scan", OV5updateEncodeScan(), 8, "51 2D 51 00 00 10 00 00"},
        {"connect", OV5updateEncodeAddressed(OV5updateCode::Connect, 0x0A4D0002), 12,
         "51 2D 51 00 00 20 00 00 0A 4D 00 02"},
        {"disconnect", OV5updateEncodeAddressed(OV5updateCode::Disconnect, 0x0A4D0002), 12,
         "51 2D 51 00 00 30 00 00 0A 4D 00 02"},
        {"erase", OV5updateEncodeErase(0x00080000), 12, "51 2D 51 00 01 40 00 00 00 08 00 00"},
        {"default configuration", OV5updateEncodeDefaultConfig(defaults), 32,
         "51 2D 51 00 03 10 00 00 02 5A 00 00 00 01 12 34 "
         "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"},
        {"network address", OV5updateEncodeNetworkAddress(fixed), 282,
         "51 2D 51 00 00 88 00 00 03 E8 20 0F 00 00 02 00 4D 0A 00 FF FF FF 01 00 4D 0A"},
        {"network address, dynamic", OV5updateEncodeNetworkAddress(dynamic), 282,
         "51 2D 51 00 00 88 00 00 03 E8 20 0F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.datagram.size(), c.length);
        Bytes expected = HexBytes(c.head);
        expected.resize(c.length, 0);
        EXPECT_EQ(c.datagram, expected);
    }
}

TEST(UpdatePackets, WritesNumberTheirBlockFromTwoAndPadPastTheImageWithZeros) {
    const Bytes image = Image(1000);
    const struct {
        uint32_t offset;
        const char* head;
        size_t imageBytes;
    } cases[] = {
        {0, "51 2D 51 00 02 50 00 00 02 00 00 00 01 00", 256},
        {256, "51 2D 51 00 02 50 00 00 03 00 00 00 01 00", 256},
        {768, "51 2D 51 00 02 50 00 00 05 00 00 00 01 00", 232},
        {1024, "51 2D 51 00 02 50 00 00 06 00 00 00 01 00", 0},
    };
    // The block number at byte 8 matches offset / 256 + 2, low byte first: 0 gives 2, 256 gives 3,
    // 768 gives 5, and 1024 gives 6. The image bytes start at byte 14. At 768 only 1000 - 768 =
    // 232 image bytes remain. At 1024 the offset lies past the image, so every data byte is zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const Bytes datagram = OV5updateEncodeWrite(image, c.offset);
        ASSERT_EQ(datagram.size(), kOV5updateWriteLength);
        EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 14), HexBytes(c.head));
        EXPECT_TRUE(std::equal(datagram.begin() + 14, datagram.begin() + 14 + static_cast<long>(c.imageBytes),
                               image.begin() + c.offset));
        EXPECT_TRUE(std::all_of(datagram.begin() + 14 + static_cast<long>(c.imageBytes), datagram.end(),
                                [](unsigned char b) { return b == 0; }));
    }
    // Block numbers are little-endian and 32 bits wide.
    const Bytes big = OV5updateEncodeWrite(image, 0x01020300);
    // 0x01020300 / 256 + 2 = 0x010205, written as 05 02 01 00.
    EXPECT_EQ(Bytes(big.begin() + 8, big.begin() + 12), HexBytes("05 02 01 00"));
}

// A scan answer of `size` bytes: name at 8, hardware address at 26, serial
// at 32, platform at 48, firmware name field at 56.
Bytes ScanAnswer(size_t size, const std::string& name, const Bytes& firmware) {
    // Resizing to at least 56 plus the firmware length gives every copy below room. The final
    // resize then cuts the datagram to size, which can truncate the firmware field.
    Bytes datagram = HexBytes("51 2D 51 00 00 11 00 00");
    datagram.resize(std::max<size_t>(size, 56 + firmware.size()), 0);
    // The name is copied before the hardware address, so any name bytes from offset 26 on are
    // overwritten. That leaves an 18-byte name field with no terminator when it is full.
    std::copy(name.begin(), name.end(), datagram.begin() + 8);
    const Bytes mac = HexBytes("02 5A 00 00 07 01");
    std::copy(mac.begin(), mac.end(), datagram.begin() + 26);
    datagram[32] = 0x04;
    datagram[33] = 0xD2;  // 1234
    datagram[48] = 0x20;
    datagram[49] = 0x0F;  // 8207
    std::copy(firmware.begin(), firmware.end(), datagram.begin() + 56);
    datagram.resize(size);
    return datagram;
}

// The terminating zero byte is kept, so the firmware field carries its own end.
Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text) + 1); }

TEST(UpdatePackets, ScanAnswersAreReadWithinTheDatagramAndTheirFields) {
    // A firmware name placed after the two mark bytes 55 AA.
    Bytes marked = HexBytes("55 AA");
    const Bytes markedName = Text("V2.10");
    marked.insert(marked.end(), markedName.begin(), markedName.end());
    // Without its zero byte, this name has to be read up to the end of the datagram.
    Bytes unterminated = Text("WSPK 1.4");
    unterminated.pop_back();
    const struct {
        const char* name;
        Bytes datagram;
        bool decoded;
        const char* deviceName;
        const char* firmware;
    } cases[] = {
        {"plain firmware name", ScanAnswer(80, "Panel", Text("WSPK 1.4")), true, "Panel", "WSPK 1.4"},
        {"marked firmware name", ScanAnswer(80, "Panel", marked), true, "Panel", "V2.10"},
        {"no firmware", ScanAnswer(80, "Panel", {0xFF, 'x', 0}), true, "Panel", "No firmware"},
        {"firmware name to the datagram end", ScanAnswer(64, "Panel", unterminated), true, "Panel", "WSPK 1.4"},
        {"shortest, with the mark", ScanAnswer(58, "Panel", marked), true, "Panel", ""},
        {"name filling its field", ScanAnswer(80, "ABCDEFGHIJKLMNOPQRSTUVWX", Text("x")), true, "ABCDEFGHIJKLMNOPQR",
         "x"},
        {"too short", ScanAnswer(57, "Panel", Text("x")), false, "", ""},
        {"another code",
         [] {
             Bytes d = ScanAnswer(80, "Panel", Text("x"));
             d[5] = 0x21;
             return d;
         }(),
         false, "", ""},
        {"no magic",
         [] {
             Bytes d = ScanAnswer(80, "Panel", Text("x"));
             d[1] = '+';
             return d;
         }(),
         false, "", ""},
    };
    // An answer of 57 bytes is refused, while 58 bytes hold just the mark and give an empty
    // firmware name. A first firmware byte of 0xFF reads as "No firmware". A 24-character name
    // keeps its first 18. Code 0x0021 or a changed magic byte gets the answer refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OV5_UPDATE_SCAN_ANSWER answer;
        ASSERT_EQ(OV5updateDecodeScanAnswer(c.datagram, answer), c.decoded);
        if (!c.decoded) continue;
        EXPECT_EQ(answer.name, c.deviceName);
        EXPECT_EQ(answer.firmwareName, c.firmware);
        EXPECT_EQ(answer.mac, (std::array<unsigned char, 6>{0x02, 0x5A, 0x00, 0x00, 0x07, 0x01}));
        EXPECT_EQ(answer.serialNumber, 1234);
        EXPECT_EQ(answer.platform, 8207);
    }
}

TEST(UpdatePackets, CodesAreReadFromWholeHeadersOnly) {
    uint16_t code = 0;
    // Bytes 4 and 5 give the code high byte first, so 02 51 reads as 0x0251.
    EXPECT_TRUE(OV5updateDecodeCode(HexBytes("51 2D 51 00 02 51 00 00"), code));
    EXPECT_EQ(code, 0x0251);
    // Seven bytes lack the last header byte, and a second byte of 35 breaks the magic.
    EXPECT_FALSE(OV5updateDecodeCode(HexBytes("51 2D 51 00 02 51 00"), code));
    EXPECT_FALSE(OV5updateDecodeCode(HexBytes("51 35 51 00 02 51 00 00"), code));
}

TEST(UpdatePackets, PlatformsNameTheirDeviceTypes) {
    // Each pair is a platform and the device type expected for it. The last three, including 0,
    // give 0.
    const std::pair<unsigned, unsigned> cases[] = {{8193, 257}, {8207, 258}, {8243, 4353}, {8244, 644},
                                                   {8200, 0},   {0, 0},      {0x2014, 0}};
    for (const auto& [platform, type] : cases) EXPECT_EQ(OV5deviceTypeForPlatform(platform), type) << platform;
}

}  // namespace

namespace {

// The scan answer of the device document: "Sim1", 02-5A-00-00-00-01, serial
// 1000, platform 8207, the boot loader's marked firmware name "WSPK01 0.9".
const Bytes kDocumentScanAnswer = HexBytes(
    "51 2D 51 00 00 11 00 00 53 69 6D 31 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "02 5A 00 00 00 01 03 E8 00 00 00 00 00 00 00 00 00 00 00 00 00 00 20 0F 00 00 00 00 00 00 "
    "55 AA 57 53 50 4B 30 31 20 30 2E 39 00");

// Serial 03 E8 = 1000 sits at 32 and platform 20 0F = 8207 at 48, both high byte first. The
// firmware field at 56 begins with the 55 AA mark, which is skipped.
TEST(UpdatePackets, TheDocumentsScanAnswerReadsAsItSays) {
    OV5_UPDATE_SCAN_ANSWER answer;
    ASSERT_TRUE(OV5updateDecodeScanAnswer(kDocumentScanAnswer, answer));
    EXPECT_EQ(answer.name, "Sim1");
    EXPECT_EQ(answer.mac, (std::array<unsigned char, 6>{0x02, 0x5A, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(answer.serialNumber, 1000);
    EXPECT_EQ(answer.platform, 8207);
    EXPECT_EQ(answer.firmwareName, "WSPK01 0.9");
}

}  // namespace

/*
 * Checks the packet layer carried in USB reports. Packets have an 8-byte header, with the type at
 * byte 4 and the little-endian payload length at bytes 6-7. They are cut into reports holding at
 * most 60 data bytes after a zero byte and a flags-and-count byte, and a reassembly joins them
 * back. Further tests read the TLV out of information and programming packets, decode the flash
 * answers and boot-mode reports, and read and write the fixed-layout information report. They also
 * build the programming TLV and the device wrapper, using the small helpers below to build and
 * trim byte arrays.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "HexBytes.h"
#include "OV5usbPackets.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Bytes 0, 1, 2 and onward, wrapping at 256, so a joined result that is out of order or short
// differs from the packet.
Bytes Counting(size_t size) {
    Bytes out(size);
    std::iota(out.begin(), out.end(), 0);
    return out;
}
// Copies start into a zeroed report and leaves the remaining bytes 0. start must not be longer
// than the report.
OV5usbReport Report(const Bytes& start) {
    OV5usbReport r{};
    std::copy(start.begin(), start.end(), r.begin());
    return r;
}
// First n bytes of a report, for comparing just the fields a case sets.
Bytes Head(const OV5usbReport& r, size_t n) { return Bytes(r.begin(), r.begin() + n); }

TEST(UsbPackets, PacketsHaveTheirDocumentedBytes) {
    // The write at 1024 shows the write payload: a little-endian 32-bit address, 00 04 00 00, then
    // the data, giving length 6 = 4 + 2. Information and programming payloads start with four
    // bytes ending in the little-endian TLV length, 03 00 for a 3-byte TLV. A block over 1024
    // bytes gives an empty packet.
    const struct {
        const char* name;
        Bytes packet;
        Bytes expected;
    } cases[] = {
        {"information request", OV5usbEncodeTlvPacket(OV5usbPacketType::Information, {}),
         HexBytes("00 00 00 00 01 00 04 00 00 00 00 00")},
        {"programming with a TLV", OV5usbEncodeTlvPacket(OV5usbPacketType::Programming, HexBytes("11 AA 00")),
         HexBytes("00 00 00 00 02 00 07 00 00 00 03 00 11 AA 00")},
        {"erase request", OV5usbEncodeErase(), HexBytes("00 00 00 00 10 00 00 00")},
        {"block at 1024", OV5usbEncodeWrite(1024, HexBytes("DE AD")),
         HexBytes("00 00 00 00 11 00 06 00 00 04 00 00 DE AD")},
        {"end mark", OV5usbEncodeWrite(0, {}), HexBytes("00 00 00 00 11 00 04 00 00 00 00 00")},
        {"block too large", OV5usbEncodeWrite(0, Bytes(1025)), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.packet, c.expected) << c.name;
}

TEST(UsbPackets, APacketIsCutIntoFragmentsOfSixtyBytes) {
    const struct {
        size_t size;
        // r[1] holds the data count in its low 6 bits, plus 0x40 on the first fragment and 0x80 on
        // the last. So 8 bytes give 0xC0|8 = 0xC8, and 61 give 0x40|60 = 0x7C then 0x80|1 = 0x81.
        // 108 bytes give 60 and then 48, which is 0xB0.
        std::vector<unsigned char> seconds;  // the second byte of each report
    } cases[] = {
        {8, {0xC8}},
        {60, {0xFC}},
        {61, {0x7C, 0x81}},
        {108, {0x7C, 0xB0}},  // a 100-byte payload
        {1500, std::vector<unsigned char>(25, 0x3C)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes packet = Counting(c.size);
        const auto reports = OV5usbFragment(packet);
        std::vector<unsigned char> seconds;
        Bytes joined;
        for (const auto& r : reports) {
            EXPECT_EQ(r[0], 0);
            seconds.push_back(r[1]);
            // Data starts at byte 2, and the mask 0x3F drops the two flag bits from the count.
            joined.insert(joined.end(), r.begin() + 2, r.begin() + 2 + (r[1] & 0x3F));
        }
        std::vector<unsigned char> expected = c.seconds;
        // The 1500-byte case lists 25 plain 0x3C fragments. Its first gains 0x40 and its last
        // 0x80, becoming 0x7C and 0xBC.
        if (c.size == 1500) {
            expected.front() = 0x7C;
            expected.back() = 0xBC;
        }
        EXPECT_EQ(seconds, expected);
        EXPECT_EQ(joined, packet);
    }
    // Empty packets and packets over 1500 bytes (25 × 60) give no reports at all.
    EXPECT_TRUE(OV5usbFragment({}).empty());
    EXPECT_TRUE(OV5usbFragment(Bytes(1501)).empty());
}

TEST(UsbPackets, ReassemblyTakesWholePacketsAndDropsWhatDoesNotAddUp) {
    // An information packet with 100 payload bytes is 108 bytes in all, so two reports: the first
    // flagged 0x40 and the second 0x80.
    const Bytes payload100 = OV5usbEncodePacket(OV5usbPacketType::Information, Counting(100));
    const auto two = OV5usbFragment(payload100);
    // A packet header that claims 200 payload bytes, sent whole in one fragment.
    Bytes lying = OV5usbEncodePacket(OV5usbPacketType::Information, Counting(20));
    // Byte 6 is the low byte of the header's payload length. The 28-byte packet still fits one
    // report flagged both first and last.
    lying[6] = 200;
    const auto claimsTooMuch = OV5usbFragment(lying);
    // Five bytes, fewer than the 8-byte header, sent in one report.
    const auto tooShort = OV5usbFragment(HexBytes("00 00 00 00 01"));
    OV5usbReport oversized = two[0];
    // First and last flags with a count of 61, one more than a report's 60.
    oversized[1] = 0xC0 | 61;  // more data bytes than a report holds

    // Each case feeds a fresh reassembly. A last fragment with no first is dropped, a repeated
    // first fragment starts over, and a report whose byte 0 isn't 0 is skipped. The 26 reports of
    // 60 bytes would come to 1560 bytes, past the 1500 that fragmenting accepts.
    const struct {
        const char* name;
        std::vector<OV5usbReport> reports;
        bool complete;
    } cases[] = {
        {"two fragments", {two[0], two[1]}, true},
        {"the last alone", {two[1]}, false},
        {"the first twice then the last", {two[0], two[0], two[1]}, true},
        {"a foreign report in between is skipped", {two[0], Report({1, 0x81, 9}), two[1]}, true},
        {"length disagrees with the header", claimsTooMuch, false},
        {"shorter than a header", tooShort, false},
        {"a fragment claiming 61 bytes", {oversized}, false},
        {"past 1500 bytes", std::vector<OV5usbReport>(26, Report({0, 0x3C})), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OV5usbReassembly reassembly;
        bool complete = false;
        // complete keeps only the result of the last Add.
        for (const auto& r : c.reports) complete = reassembly.Add(r);
        EXPECT_EQ(complete, c.complete);
        // Take hands over the packet and leaves none behind; with nothing complete it gives an
        // empty vector.
        EXPECT_EQ(reassembly.Take(), c.complete ? payload100 : Bytes{});
        EXPECT_FALSE(reassembly.HasPacket());
    }
}

TEST(UsbPackets, AWaitingPacketIsKeptUntilTaken) {
    OV5usbReassembly reassembly;
    const Bytes first = OV5usbEncodeErase();
    // 108 bytes, so reports[1] is the last of two fragments.
    const auto reports = OV5usbFragment(OV5usbEncodeWrite(0, Counting(100)));
    // The 8-byte erase packet fits one report flagged first and last, so a single Add completes
    // it.
    EXPECT_TRUE(reassembly.Add(OV5usbFragment(first)[0]));
    // A continuation while a packet waits is not taken.
    EXPECT_TRUE(reassembly.Add(reports[1]));
    // The waiting erase comes out unchanged; the stray last fragment left no trace in it.
    EXPECT_EQ(reassembly.Take(), first);
}

TEST(UsbPackets, TlvsOfPacketsStayWithinTheirPayload) {
    // Byte 10 is the low byte of the TLV length. A length of 4 against 3 TLV bytes reaches one
    // byte past the payload the header's length 7 allows.
    Bytes passes = OV5usbEncodeTlvPacket(OV5usbPacketType::Information, HexBytes("11 AA 00"));
    passes[10] = 4;  // TLV length one byte past the payload
    // "payload without a TLV length" has 2 payload bytes, too few for the 4-byte prefix.
    // "truncated" drops the last byte, so the packet is shorter than its header claims.
    const struct {
        const char* name;
        Bytes packet;
        bool taken;
        Bytes tlv;
    } cases[] = {
        {"information", OV5usbEncodeTlvPacket(OV5usbPacketType::Information, HexBytes("11 AA 00")), true,
         HexBytes("11 AA 00")},
        {"empty programming answer", OV5usbEncodeTlvPacket(OV5usbPacketType::Programming, {}), true, {}},
        {"TLV passes the payload", passes, false, {}},
        {"payload without a TLV length",
         OV5usbEncodePacket(OV5usbPacketType::Programming, HexBytes("00 00")),
         false,
         {}},
        {"not a TLV type", OV5usbEncodeErase(), false, {}},
        {"truncated", Bytes(passes.begin(), passes.end() - 1), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::span<const unsigned char> tlv;
        // tlv is a view into c.packet, which stays alive for the comparison below.
        EXPECT_EQ(OV5usbPacketTlv(c.packet, tlv), c.taken);
        if (c.taken) {
            EXPECT_EQ(Bytes(tlv.begin(), tlv.end()), c.tlv);
        }
    }
}

TEST(UsbPackets, DeviceAnswersToFlashing) {
    // Erase done is the erase packet with an empty payload; one payload byte makes it false.
    EXPECT_TRUE(OV5usbIsEraseDone(HexBytes("00 00 00 00 10 00 00 00")));
    EXPECT_FALSE(OV5usbIsEraseDone(HexBytes("00 00 00 00 10 00 01 00 00")));
    // The ack's payload is a little-endian 32-bit address: 00 08 00 00 = 0x800 = 2048. A 3-byte
    // payload, or type 0x10 instead of 0x11, gives nullopt.
    EXPECT_EQ(OV5usbDecodeWriteAck(HexBytes("00 00 00 00 11 00 04 00 00 08 00 00")), 2048u);
    EXPECT_EQ(OV5usbDecodeWriteAck(HexBytes("00 00 00 00 11 00 03 00 00 08 00")), std::nullopt);
    EXPECT_EQ(OV5usbDecodeWriteAck(HexBytes("00 00 00 00 10 00 04 00 00 08 00 00")), std::nullopt);
}

TEST(UsbPackets, BootModeReports) {
    // Boot-mode reports have no 0x00 lead byte. They start with a command word, 2 for erase or 3
    // for write, little-endian in 4 bytes.
    EXPECT_EQ(Head(OV5usbEncodeBootErase(), 4), HexBytes("02 00 00 00"));
    OV5usbReport r{};
    ASSERT_TRUE(OV5usbEncodeBootWrite(96, HexBytes("0A 0B 0C 0D"), r));
    // Address 96 = 0x60 and data length 4 follow as little-endian 32-bit words, then the data and
    // zero fill. 33 data bytes are refused.
    EXPECT_EQ(Head(r, 17), HexBytes("03 00 00 00 60 00 00 00 04 00 00 00 0A 0B 0C 0D 00"));
    ASSERT_TRUE(OV5usbEncodeBootWrite(0, {}, r));
    EXPECT_EQ(Head(r, 12), HexBytes("03 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_FALSE(OV5usbEncodeBootWrite(0, Bytes(33), r));
}

TEST(UsbPackets, InformationReportsReadTextsWithinTheirFields) {
    // The layout read here: bytes 0 and 1 must be 0 and the name sits in bytes 2-19. Device type
    // is at 20-21 and platform at 22-23, little-endian, so 41 01 = 321 and 0C 20 = 8204. The
    // serial starts at 24, the device id is at 28-31, and the firmware name starts at 32.
    const OV5usbReport normal =
        Report(HexBytes("00 00 42 50 2D 35 00 00 00 00 00 00 00 00 00 00 00 00 00 00 41 01 0C 20 05 00 00 00 "
                        "78 56 34 12 57 42 50 5A 20 31 2E 30 00"));
    OV5_USB_INFO_REPORT info;
    ASSERT_TRUE(OV5usbDecodeInfoReport(normal, info));
    EXPECT_EQ(info.name, "BP-5");
    EXPECT_EQ(info.deviceType, 321);
    EXPECT_EQ(info.platform, 8204);
    EXPECT_EQ(info.serialNumber, 5);
    EXPECT_EQ(info.deviceId, 0x12345678u);
    EXPECT_EQ(info.firmwareName, "WBPZ 1.0");
    // Encoding the decoded fields reproduces the report byte for byte, zero padding included.
    EXPECT_EQ(OV5usbEncodeInfoReport(info), normal);

    OV5usbReport full = normal;
    // 18 bytes of 'N' with no zero give a 15-character name. The firmware field is likewise read
    // to at most 24 characters.
    std::fill(full.begin() + 2, full.begin() + 20, 'N');  // name and the bytes after it without a zero
    std::fill(full.begin() + 32, full.end(), 'F');
    ASSERT_TRUE(OV5usbDecodeInfoReport(full, info));
    EXPECT_EQ(info.name, std::string(15, 'N'));
    EXPECT_EQ(info.firmwareName, std::string(24, 'F'));
    // A first firmware byte of 0xFF marks the report as having no firmware.
    full[32] = 0xFF;
    ASSERT_TRUE(OV5usbDecodeInfoReport(full, info));
    EXPECT_FALSE(info.hasFirmware);
    // A nonzero byte 1, or a nonzero byte 0, means the report is not an information report.
    EXPECT_FALSE(OV5usbDecodeInfoReport(Report({0, 0x81}), info));
    EXPECT_FALSE(OV5usbDecodeInfoReport(Report({1, 0}), info));

    OV5usbReport boot{};
    std::fill(boot.begin(), boot.end(), 'B');
    // In the boot layout, platform sits at 18-19 and serial at 20-21. With no zero byte anywhere,
    // the name still stops at 17 characters and the firmware name at 24.
    boot[18] = 0x0C, boot[19] = 0x20, boot[20] = 5, boot[21] = 0;
    const OV5_USB_BOOT_INFO_REPORT bootInfo = OV5usbDecodeBootInfoReport(boot);
    EXPECT_EQ(bootInfo.name, std::string(17, 'B'));
    EXPECT_EQ(bootInfo.platform, 8204);
    EXPECT_EQ(bootInfo.serialNumber, 5);
    EXPECT_EQ(bootInfo.firmwareName, std::string(24, 'B'));
}

TEST(UsbPackets, DeviceInformationTlv) {
    // 1 {1 "BP", 2 321, 3 0x12345678, 4 5, 5 8204, 6 "FW"}, 9 "2026", 10 sixteen bytes
    const Bytes tlv = HexBytes(
        "C1 13 21 42 50 21 01 41 41 12 34 56 78 11 05 21 20 0C 21 46 57 "
        "48 32 30 32 36 C1 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 00");
    const OV5_USB_DEVICE_INFO info = OV5usbDecodeDeviceInfo(tlv);
    EXPECT_EQ(info.name, "BP");
    EXPECT_EQ(info.deviceType, 321);
    EXPECT_EQ(info.deviceId, 0x12345678u);
    EXPECT_EQ(info.serialNumber, 5);
    EXPECT_EQ(info.firmwarePlatform, 8204);
    EXPECT_EQ(info.firmwareName, "FW");
    EXPECT_EQ(info.encryptionTimestamp, "2026");
    ASSERT_TRUE(info.keyIdentifier.has_value());
    EXPECT_EQ((*info.keyIdentifier)[15], 0x0F);

    const struct {
        const char* name;
        Bytes tlv;
    } wrongIdentifier[] = {
        {"15 bytes", HexBytes("CA 0F 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 00")},
        {"17 bytes", HexBytes("CA 11 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 00")},
    };
    // Lengths one either side of 16 give no key identifier.
    for (const auto& c : wrongIdentifier) EXPECT_FALSE(OV5usbDecodeDeviceInfo(c.tlv).keyIdentifier) << c.name;
    // A 64-byte stamp is dropped whole rather than cut, leaving an empty string.
    Bytes longStamp = {0xC9, 64};
    longStamp.resize(2 + 64, 'x');
    EXPECT_EQ(OV5usbDecodeDeviceInfo(longStamp).encryptionTimestamp, "");
}

TEST(UsbPackets, ProgrammingTlv) {
    const unsigned char key[] = {0xA1, 0xA2, 0xA3};
    EXPECT_EQ(OV5usbEncodeProgramming("Beltpack 5", key, nullptr),
              HexBytes("B1 A1 42 65 6C 74 70 61 63 6B 20 35 39 A1 A2 A3 00"));
    // No key: an empty record 10; names are cut to 15 characters; family records follow.
    EXPECT_EQ(OV5usbEncodeProgramming("ABCDEFGHIJKLMNOPQ", {}, [](OVtlv& tlv) { return tlv.WriteInt(13, 7); }),
              HexBytes("C1 11 C1 0F 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 09 13 07 00"));
    // A key of 129 bytes, or a family callback that returns false, gives an empty vector.
    EXPECT_TRUE(OV5usbEncodeProgramming("x", Bytes(129), nullptr).empty());
    EXPECT_TRUE(OV5usbEncodeProgramming("x", {}, [](OVtlv&) { return false; }).empty());
}

TEST(UsbPackets, PacketTlvsAreWrappedForTheModelWithinTheBuffer) {
    Bytes out;
    // The literal key 0x00050141 in the next cases has serial 5 in its upper 16 bits and type 321
    // = 0x141 in its lower ones, the same numbers given to OV5usbDeviceKey here.
    ASSERT_TRUE(OV5usbWrapDeviceTlv(OV5usbDeviceKey(5, 321), 1, HexBytes("11 AA 00"), out));
    EXPECT_EQ(out, HexBytes("4E 05 01 41 31 11 AA 00 00"));
    ASSERT_TRUE(OV5usbWrapDeviceTlv(0x00050141, 2, {}, out));
    EXPECT_EQ(out, HexBytes("1E 05 01 41 02 00"));
    // With index 1, 1186 TLV bytes fit the wrapping buffer and 1187 do not.
    EXPECT_FALSE(OV5usbWrapDeviceTlv(0x00050141, 1, Bytes(1187), out));
    EXPECT_TRUE(OV5usbWrapDeviceTlv(0x00050141, 1, Bytes(1186), out));
}

}  // namespace

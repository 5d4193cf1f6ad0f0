/*
 * Builds and parses the datagrams of the update protocol. Each datagram starts with
 * kOV5updateMagic and has a big-endian 16-bit command code at bytes 4-5. Every builder starts from
 * the zero-filled buffer of OV5updateDatagram and writes its fields at fixed offsets. The
 * scan-answer parser checks the magic and code through OV5updateDecodeCode before reading anything
 * else. Byte order differs from field to field, so each field's order is fixed where it is
 * written.
 */
#include "OV5updatePackets.h"

#include <algorithm>

#include "OV5wireBytes.h"

namespace {

// Fixed offsets within a scan answer; the name field runs from byte 8 up to the hardware address
// at 26, which is 18 bytes.
constexpr size_t kNameOffset = 8;
constexpr size_t kMacOffset = 26;
constexpr size_t kSerialOffset = 32;
constexpr size_t kPlatformOffset = 48;
constexpr size_t kFirmwareOffset = 56;
constexpr unsigned char kNoFirmware = 0xFF;

// The text from `start` up to its zero byte, `end` or the range's end, whichever comes first.
std::string TextAt(std::span<const unsigned char> bytes, size_t start, size_t end) {
    // Clamping end to the range keeps the search inside the datagram; a start at or past end gives
    // an empty string.
    end = std::min(end, bytes.size());
    if (start >= end) return std::string();
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = std::find(first, bytes.begin() + static_cast<std::ptrdiff_t>(end), 0);
    return std::string(first, last);
}

}  // namespace

bool OV5updateDecodeCode(std::span<const unsigned char> datagram, uint16_t& code) {
    // A datagram too short for the header, or with a different prefix, is rejected before the code
    // bytes are read.
    if (datagram.size() < kOV5updateHeaderSize ||
        !std::equal(kOV5updateMagic.begin(), kOV5updateMagic.end(), datagram.begin()))
        return false;
    code = ov5wire::GetBE16(&datagram[4]);
    return true;
}

std::vector<unsigned char> OV5updateDatagram(OV5updateCode code, unsigned length) {
    // A length below the header size is raised to it, so bytes 4-5 always exist; every byte not
    // written later stays zero.
    std::vector<unsigned char> datagram(std::max(length, kOV5updateHeaderSize), 0);
    std::copy(kOV5updateMagic.begin(), kOV5updateMagic.end(), datagram.begin());
    ov5wire::PutBE16(&datagram[4], static_cast<uint16_t>(code));
    return datagram;
}

std::vector<unsigned char> OV5updateEncodeScan() {
    return OV5updateDatagram(OV5updateCode::Scan, kOV5updateHeaderSize);
}

std::vector<unsigned char> OV5updateEncodeAddressed(OV5updateCode code, uint32_t address) {
    std::vector<unsigned char> datagram = OV5updateDatagram(code, kOV5updateAddressedLength);
    // The 32-bit argument goes big-endian at byte 8.
    ov5wire::PutBE32(&datagram[8], address);
    return datagram;
}

std::vector<unsigned char> OV5updateEncodeErase(uint32_t eraseSize) {
    // The erase size travels in the address slot of an addressed datagram.
    return OV5updateEncodeAddressed(OV5updateCode::Erase, eraseSize);
}

std::vector<unsigned char> OV5updateEncodeWrite(std::span<const unsigned char> image, uint32_t offset) {
    std::vector<unsigned char> datagram = OV5updateDatagram(OV5updateCode::Write, kOV5updateWriteLength);
    // The block number is little-endian: offset divided by the block size, plus the first block.
    // An offset of three block sizes gives kOV5updateFirstBlock + 3, and an offset inside a block
    // is rounded down.
    ov5wire::PutLE32(&datagram[8], offset / kOV5updateBlockSize + kOV5updateFirstBlock);
    datagram[12] = 1;
    // An offset at or past the image end sends a zero block; the last block carries only the
    // remaining bytes, with zeros after them.
    if (offset < image.size()) {
        const size_t count = std::min<size_t>(kOV5updateBlockSize, image.size() - offset);
        std::copy_n(image.begin() + offset, count, datagram.begin() + 14);
    }
    return datagram;
}

std::vector<unsigned char> OV5updateEncodeDefaultConfig(const OV5_UPDATE_DEFAULT_CONFIG& record) {
    std::vector<unsigned char> datagram =
        OV5updateDatagram(OV5updateCode::DefaultConfig, kOV5updateDefaultConfigLength);
    // Hardware address at 8, serial number big-endian at 14, configuration identifier copied byte
    // for byte at 16.
    std::copy(record.mac.begin(), record.mac.end(), datagram.begin() + 8);
    ov5wire::PutBE16(&datagram[14], record.serialNumber);
    std::copy(record.configId.begin(), record.configId.end(), datagram.begin() + 16);
    return datagram;
}

std::vector<unsigned char> OV5updateEncodeNetworkAddress(const OV5_UPDATE_NETWORK_ADDRESS& record) {
    std::vector<unsigned char> datagram =
        OV5updateDatagram(OV5updateCode::NetworkAddress, kOV5updateNetworkAddressLength);
    ov5wire::PutBE16(&datagram[8], record.serialNumber);
    ov5wire::PutBE16(&datagram[10], record.platform);
    // Dynamic addressing leaves bytes 14-25 zero. Fixed addressing writes address, netmask and
    // gateway little-endian, unlike the big-endian serial number and platform.
    if (!record.dynamic) {
        ov5wire::PutLE32(&datagram[14], record.address);
        ov5wire::PutLE32(&datagram[18], record.netmask);
        ov5wire::PutLE32(&datagram[22], record.gateway);
    }
    return datagram;
}

bool OV5updateDecodeScanAnswer(std::span<const unsigned char> datagram, OV5_UPDATE_SCAN_ANSWER& answer) {
    uint16_t code = 0;
    if (!OV5updateDecodeCode(datagram, code) || code != static_cast<uint16_t>(OV5updateCode::ScanAnswer) ||
        datagram.size() < kOV5updateScanAnswerMinimum)
        return false;
    // The name has the bytes up to the hardware address; one that fills them all has no terminator.
    answer.name = TextAt(datagram, kNameOffset, kMacOffset);
    std::copy_n(datagram.begin() + kMacOffset, answer.mac.size(), answer.mac.begin());
    answer.serialNumber = ov5wire::GetBE16(&datagram[kSerialOffset]);
    answer.platform = ov5wire::GetBE16(&datagram[kPlatformOffset]);
    // 0xFF at byte 56 means no firmware. A 55 AA pair there is skipped before the name, which then
    // runs to a zero or to the datagram's end.
    if (datagram[kFirmwareOffset] == kNoFirmware) {
        answer.firmwareName = "No firmware";
    } else {
        const bool marked = datagram[kFirmwareOffset] == 0x55 && datagram[kFirmwareOffset + 1] == 0xAA;
        answer.firmwareName = TextAt(datagram, marked ? kFirmwareOffset + 2 : kFirmwareOffset, datagram.size());
    }
    return true;
}

unsigned OV5deviceTypeForPlatform(unsigned platform) {
    static constexpr struct {
        unsigned platform, type;
    } kTypes[] = {{8193, 257}, {8194, 520}, {8195, 769}, {8196, 770}, {8199, 898}, {8201, 771},  {8203, 774},
                  {8204, 321}, {8205, 772}, {8207, 258}, {8213, 902}, {8214, 518}, {8215, 519},  {8225, 899},
                  {8226, 900}, {8227, 901}, {8228, 897}, {8240, 776}, {8241, 777}, {8243, 4353}, {8244, 644}};
    // Linear search of the table: platform 8199 gives 898, and an unlisted platform gives 0.
    for (const auto& entry : kTypes)
        if (entry.platform == platform) return entry.type;
    return 0;
}

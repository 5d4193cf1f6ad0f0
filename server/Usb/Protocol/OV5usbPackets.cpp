/*
 * Encodes and decodes the USB wire formats: fixed-layout information reports, fragments that carry
 * packets across 62-byte feature reports, packet headers, firmware erase and write requests, and
 * the TLV messages exchanged with the model. An incoming report is classified first. It is then
 * either decoded as information or fed to OV5usbReassembly, whose finished packet is checked by
 * OV5usbDecodePacketHeader and opened by OV5usbPacketTlv. Outgoing packets are built by
 * OV5usbEncodePacket and cut into reports by OV5usbFragment. The normal and boot information
 * reports share the little-endian helpers and one field-layout description.
 */
#include "OV5usbPackets.h"

#include <algorithm>
#include <cstring>

namespace {

uint16_t GetLE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Example: bytes 78 56 34 12 give 0x12345678.
uint32_t GetLE32(const unsigned char* p) { return uint32_t{GetLE16(p)} | uint32_t{GetLE16(p + 2)} << 16; }
void PutLE16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void PutLE32(unsigned char* p, uint32_t v) {
    PutLE16(p, static_cast<uint16_t>(v));
    PutLE16(p + 2, static_cast<uint16_t>(v >> 16));
}

// A text field: up to its first zero byte, never past the field.
std::string FieldText(const unsigned char* field, size_t size) {
    // With no zero byte the whole field is text, so a 15-byte name field can yield 15 characters.
    const unsigned char* end = std::find(field, field + size, 0);
    return std::string(field, end);
}
void PutFieldText(unsigned char* field, size_t size, const std::string& text) {
    // At most the field's size is copied and no terminator is written. Shorter text ends in zeros
    // only because the encoders start from a zeroed report.
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Never a null pointer, also for an empty record.
const unsigned char* DataOf(std::span<const unsigned char> bytes) {
    static const unsigned char kNothing = 0;
    // data() of an empty span may be null; this gives WriteBlock a valid address for a zero-length
    // block.
    return bytes.empty() ? &kNothing : bytes.data();
}

// Where an information report holds the fields both kinds carry.
struct InfoLayout {
    unsigned nameOffset;
    unsigned nameSize;
    unsigned platformOffset;
    unsigned serialOffset;
    unsigned firmwareOffset;
};
constexpr InfoLayout kNormalLayout{2, 15, 22, 24, 32};
// The boot name field runs from byte 1 for 17 bytes, ending exactly where the platform starts at
// 18.
constexpr InfoLayout kBootLayout{1, 17, 18, 20, 26};
// Fields only a device in normal operation reports.
constexpr unsigned kTypeOffset = 20, kIdOffset = 28;
constexpr unsigned kFirmwareSize = 24;
// Bit 7 of the firmware name's first byte set says the device has no firmware
// (written as 0xFF).
constexpr unsigned char kNoFirmware = 0x80;

template <class Info>
void GetCommonFields(const OV5usbReport& r, const InfoLayout& at, Info& info) {
    info.name = FieldText(&r[at.nameOffset], at.nameSize);
    info.platform = GetLE16(&r[at.platformOffset]);
    info.serialNumber = GetLE16(&r[at.serialOffset]);
    // Example: a first byte of 0xFF has bit 7 set, so hasFirmware is false and the firmware name
    // stays empty.
    info.hasFirmware = (r[at.firmwareOffset] & kNoFirmware) == 0;
    info.firmwareName = info.hasFirmware ? FieldText(&r[at.firmwareOffset], kFirmwareSize) : std::string();
}

template <class Info>
void PutCommonFields(OV5usbReport& r, const InfoLayout& at, const Info& info) {
    PutFieldText(&r[at.nameOffset], at.nameSize, info.name);
    PutLE16(&r[at.platformOffset], info.platform);
    PutLE16(&r[at.serialOffset], info.serialNumber);
    if (info.hasFirmware)
        PutFieldText(&r[at.firmwareOffset], kFirmwareSize, info.firmwareName);
    else
        r[at.firmwareOffset] = 0xFF;
}

}  // namespace

OV5usbReportKind OV5usbClassifyReport(const OV5usbReport& report) {
    if (report[0] != 0) return OV5usbReportKind::Foreign;
    // A fragment's second byte is never 0: OV5usbFragment always puts at least one data byte in
    // it.
    return report[1] == 0 ? OV5usbReportKind::Information : OV5usbReportKind::Fragment;
}

bool OV5usbDecodeInfoReport(const OV5usbReport& r, OV5_USB_INFO_REPORT& info) {
    if (OV5usbClassifyReport(r) != OV5usbReportKind::Information) return false;
    GetCommonFields(r, kNormalLayout, info);
    info.deviceType = GetLE16(&r[kTypeOffset]);
    info.deviceId = GetLE32(&r[kIdOffset]);
    return true;
}

OV5usbReport OV5usbEncodeInfoReport(const OV5_USB_INFO_REPORT& info) {
    OV5usbReport r{};
    PutCommonFields(r, kNormalLayout, info);
    PutLE16(&r[kTypeOffset], info.deviceType);
    PutLE32(&r[kIdOffset], info.deviceId);
    return r;
}

// Nothing is checked here: the caller must already know the device is in boot mode.
OV5_USB_BOOT_INFO_REPORT OV5usbDecodeBootInfoReport(const OV5usbReport& r) {
    OV5_USB_BOOT_INFO_REPORT info;
    GetCommonFields(r, kBootLayout, info);
    return info;
}

OV5usbReport OV5usbEncodeBootInfoReport(const OV5_USB_BOOT_INFO_REPORT& info) {
    OV5usbReport r{};
    PutCommonFields(r, kBootLayout, info);
    return r;
}

bool OV5usbDecodeFragment(const OV5usbReport& report, OV5_USB_FRAGMENT& fragment) {
    if (OV5usbClassifyReport(report) != OV5usbReportKind::Fragment) return false;
    // The low six bits allow up to 63, and anything above the 60 a report can hold is refused.
    const unsigned count = report[1] & 0x3F;
    if (count > kOV5usbFragmentData) return false;
    fragment.first = (report[1] & kOV5usbFragmentFirst) != 0;
    fragment.last = (report[1] & kOV5usbFragmentLast) != 0;
    // The span points into the caller's report and is valid only as long as that report.
    fragment.data = std::span(report).subspan(2, count);
    return true;
}

// Example: a 130-byte packet gives reports of 60, 60 and 10 bytes with second bytes 0x7C, 0x3C and
// 0x8A. An 8-byte packet fits one report marked both first and last (0xC8). Byte 0 stays 0 because
// each new report is value-initialised.
std::vector<OV5usbReport> OV5usbFragment(std::span<const unsigned char> packet) {
    std::vector<OV5usbReport> reports;
    if (packet.empty() || packet.size() > kOV5usbMaxPacket) return reports;
    for (size_t offset = 0; offset < packet.size(); offset += kOV5usbFragmentData) {
        const size_t count = std::min<size_t>(kOV5usbFragmentData, packet.size() - offset);
        OV5usbReport& r = reports.emplace_back();
        r[1] = static_cast<unsigned char>(count | (offset == 0 ? kOV5usbFragmentFirst : 0) |
                                          (offset + count == packet.size() ? kOV5usbFragmentLast : 0));
        std::memcpy(&r[2], packet.data() + offset, count);
    }
    return reports;
}

bool OV5usbReassembly::Add(const OV5usbReport& report) {
    OV5_USB_FRAGMENT fragment;
    // A report that is not a fragment leaves the state alone.
    if (!OV5usbDecodeFragment(report, fragment)) return HasPacket();
    if (fragment.first) {
        // A first fragment also discards a complete packet that was still waiting to be taken.
        m_Fill = 0;
        m_Complete = 0;
        m_Assembling = true;
    } else if (m_Complete != 0 || !m_Assembling) {
        return HasPacket();
    }
    // Overflow drops the whole partial packet, and later continuations are ignored until the next
    // first fragment.
    if (m_Fill + fragment.data.size() > m_Buffer.size()) {
        m_Fill = 0;
        m_Assembling = false;
        return false;
    }
    std::copy(fragment.data.begin(), fragment.data.end(), m_Buffer.begin() + m_Fill);
    m_Fill += static_cast<unsigned>(fragment.data.size());
    if (!fragment.last) return false;
    m_Assembling = false;
    OV5_USB_PACKET_HDR header;
    // Only a packet whose header length matches is offered. m_Complete is then at least 8, so
    // nonzero means a packet is waiting, and a mismatched packet just vanishes.
    if (OV5usbDecodePacketHeader(std::span(m_Buffer).first(m_Fill), header)) m_Complete = m_Fill;
    m_Fill = 0;
    return HasPacket();
}

std::vector<unsigned char> OV5usbReassembly::Take() {
    // Copies the waiting bytes; with none waiting, m_Complete is 0 and the result is empty.
    std::vector<unsigned char> packet(m_Buffer.begin(), m_Buffer.begin() + m_Complete);
    m_Complete = 0;
    return packet;
}

bool OV5usbDecodePacketHeader(std::span<const unsigned char> packet, OV5_USB_PACKET_HDR& header) {
    // Bytes 0-3 are not checked. Example: payload length 4 requires a packet of exactly 12 bytes.
    if (packet.size() < OV5_USB_PACKET_HDR::kSize) return false;
    header.type = GetLE16(&packet[4]);
    header.payloadLength = GetLE16(&packet[6]);
    return packet.size() == OV5_USB_PACKET_HDR::kSize + header.payloadLength;
}

bool OV5usbPacketTlv(std::span<const unsigned char> packet, std::span<const unsigned char>& tlv) {
    OV5_USB_PACKET_HDR header;
    if (!OV5usbDecodePacketHeader(packet, header)) return false;
    if (header.type != static_cast<uint16_t>(OV5usbPacketType::Information) &&
        header.type != static_cast<uint16_t>(OV5usbPacketType::Programming))
        return false;
    // This rejects information or programming packets whose payload is under 4 bytes.
    if (packet.size() < OV5_USB_PACKET_HDR::kTlvOffset) return false;
    const unsigned length = GetLE16(&packet[10]);
    // Example: with payload length 20 the TLV may be at most 16 bytes; any bytes after it are
    // allowed and ignored.
    if (length > packet.size() - OV5_USB_PACKET_HDR::kTlvOffset) return false;
    tlv = packet.subspan(OV5_USB_PACKET_HDR::kTlvOffset, length);
    return true;
}

std::vector<unsigned char> OV5usbEncodePacket(OV5usbPacketType type, std::span<const unsigned char> payload) {
    // Keeps the whole packet within 1500 bytes, so OV5usbFragment accepts it.
    if (payload.size() > kOV5usbMaxPacket - OV5_USB_PACKET_HDR::kSize) return {};
    std::vector<unsigned char> packet(OV5_USB_PACKET_HDR::kSize + payload.size());
    PutLE16(&packet[4], static_cast<uint16_t>(type));
    PutLE16(&packet[6], static_cast<uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), packet.begin() + OV5_USB_PACKET_HDR::kSize);
    return packet;
}

std::vector<unsigned char> OV5usbEncodeTlvPacket(OV5usbPacketType type, std::span<const unsigned char> tlv) {
    // Payload bytes 0-1 stay zero. A TLV over 1488 bytes also ends up empty, because
    // OV5usbEncodePacket refuses the payload.
    std::vector<unsigned char> payload(4 + tlv.size());
    if (tlv.size() > 0xFFFF) return {};
    PutLE16(&payload[2], static_cast<uint16_t>(tlv.size()));
    std::copy(tlv.begin(), tlv.end(), payload.begin() + 4);
    return OV5usbEncodePacket(type, payload);
}

std::vector<unsigned char> OV5usbEncodeErase() { return OV5usbEncodePacket(OV5usbPacketType::Erase, {}); }

// Example: 1024 bytes at offset 0x400 give a 1028-byte payload and a 1036-byte packet. Offset 0
// with no data is the end mark.
std::vector<unsigned char> OV5usbEncodeWrite(uint32_t offset, std::span<const unsigned char> data) {
    if (data.size() > kOV5usbMaxBlock) return {};
    std::vector<unsigned char> payload(4 + data.size());
    PutLE32(payload.data(), offset);
    std::copy(data.begin(), data.end(), payload.begin() + 4);
    return OV5usbEncodePacket(OV5usbPacketType::Write, payload);
}

bool OV5usbIsEraseDone(std::span<const unsigned char> packet) {
    OV5_USB_PACKET_HDR header;
    return OV5usbDecodePacketHeader(packet, header) && header.type == static_cast<uint16_t>(OV5usbPacketType::Erase) &&
           header.payloadLength == 0;
}

// The acknowledgement's payload must be exactly the 4-byte offset, read at byte 8.
std::optional<uint32_t> OV5usbDecodeWriteAck(std::span<const unsigned char> packet) {
    OV5_USB_PACKET_HDR header;
    if (!OV5usbDecodePacketHeader(packet, header) || header.type != static_cast<uint16_t>(OV5usbPacketType::Write) ||
        header.payloadLength != 4)
        return std::nullopt;
    return GetLE32(&packet[8]);
}

OV5usbReport OV5usbEncodeBootErase() {
    OV5usbReport r{};
    r[0] = kOV5usbBootEraseReport;
    return r;
}

bool OV5usbEncodeBootWrite(uint32_t offset, std::span<const unsigned char> data, OV5usbReport& r) {
    if (data.size() > kOV5usbMaxBootBlock) return false;
    // Clears bytes left from a previous use of the same report. A full 32-byte block ends at byte
    // 44, inside the 62.
    r.fill(0);
    r[0] = kOV5usbBootWriteReport;
    PutLE32(&r[4], offset);
    PutLE32(&r[8], static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), r.begin() + 12);
    return true;
}

bool OV5usbWrapDeviceTlv(uint32_t key, unsigned record, std::span<const unsigned char> tlv,
                         std::vector<unsigned char>& out) {
    // Built in a buffer of fixed size, then trimmed to the bytes actually written.
    out.assign(kOV5usbTlvBuffer, 0);
    OVtlv top(out.data(), kOV5usbTlvBuffer, true);
    bool written = false;
    {
        // The device-level writer lives in its own block so it goes out of scope before the
        // top-level end mark is written.
        OVtlv device(key, &top);
        written = device.WriteBlock(record, DataOf(tlv), static_cast<unsigned>(tlv.size()));
    }
    if (!written || !top.WriteEnd()) return false;
    out.resize(top.Position());
    return true;
}

namespace {

std::optional<std::string> TextRecord(OVtlv& tlv, unsigned tag) {
    if (!tlv.Find(tag, true)) return std::nullopt;
    return FieldText(tlv.Data(), tlv.Length());
}
std::optional<int> IntRecord(OVtlv& tlv, unsigned tag) {
    int value = 0;
    if (!tlv.FindInt(tag, value)) return std::nullopt;
    return value;
}

}  // namespace

OV5_USB_DEVICE_INFO OV5usbDecodeDeviceInfo(std::span<const unsigned char> bytes) {
    OV5_USB_DEVICE_INFO info;
    OVtlv tlv(bytes.data(), static_cast<unsigned>(bytes.size()));
    {
        // Fields come from the child record with tag 1; any that are missing stay unset.
        OVtlv identity(1, &tlv);
        info.name = TextRecord(identity, 1);
        info.deviceType = IntRecord(identity, 2);
        if (auto id = IntRecord(identity, 3)) info.deviceId = static_cast<uint32_t>(*id);
        info.serialNumber = IntRecord(identity, 4);
        info.firmwarePlatform = IntRecord(identity, 5);
        info.firmwareName = TextRecord(identity, 6);
    }
    if (auto stamp = TextRecord(tlv, 9))
        info.encryptionTimestamp = stamp->size() <= kOV5usbMaxTimestampText ? *stamp : "";
    // Any other length leaves the key identifier unset.
    if (tlv.Find(10, true) && tlv.Length() == 16) {
        std::array<unsigned char, 16> identifier{};
        std::memcpy(identifier.data(), tlv.Data(), identifier.size());
        info.keyIdentifier = identifier;
    }
    return info;
}

std::vector<unsigned char> OV5usbEncodeProgramming(const std::string& name, std::span<const unsigned char> key,
                                                   const std::function<bool(OVtlv&)>& extras) {
    // A key over 128 bytes gives an empty result.
    if (key.size() > kOV5usbMaxKey) return {};
    std::vector<unsigned char> out(kOV5usbTlvBuffer, 0);
    OVtlv tlv(out.data(), kOV5usbTlvBuffer, true);
    bool ok = true;
    {
        OVtlv identity(kOV5usbProgramIdentity, &tlv);
        // Example: a 20-character name keeps its first 15 characters.
        const std::string cut = name.substr(0, kOV5usbMaxName);
        ok = identity.WriteBlock(kOV5usbProgramName, reinterpret_cast<const unsigned char*>(cut.data()),
                                 static_cast<unsigned>(cut.size()));
    }
    // A position of 0 means the identity record was not written.
    ok = ok && tlv.Position() > 0 && tlv.WriteBlock(kOV5usbProgramKey, DataOf(key), static_cast<unsigned>(key.size()));
    // An empty extras function adds nothing and counts as success.
    ok = ok && (!extras || extras(tlv)) && tlv.WriteEnd();
    if (!ok) return {};
    out.resize(tlv.Position());
    return out;
}

#pragma once
// Wire formats of the wireless beltpacks on USB. Everything travels in HID
// feature reports of 62 bytes (report number 0, first byte 0): information
// reports, and fragments of packets of at most 1500 bytes. Packets carry a
// type and a payload, for the information and programming types a TLV.
// Numbers are little-endian. Decoders never read past the range they are
// given and refuse sizes a device got wrong; encoders return the bytes.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "OVtlv.h"

constexpr uint16_t kOV5usbVendor = 0x6B3D;
constexpr uint16_t kOV5usbProductBootMode = 0x3001;
constexpr uint16_t kOV5usbProductNormal = 0x3010;

constexpr unsigned kOV5usbReportSize = 62;
using OV5usbReport = std::array<unsigned char, kOV5usbReportSize>;
// Data bytes one fragment carries: the report less its two leading bytes.
constexpr unsigned kOV5usbFragmentData = kOV5usbReportSize - 2;
constexpr unsigned kOV5usbMaxPacket = 1500;
// TLV messages between the hardware side and the model are built in this many bytes.
constexpr unsigned kOV5usbTlvBuffer = 1200;

enum class OV5usbPacketType : uint16_t {
    Information = 1,  // request (server) / information TLV (device)
    Programming = 2,  // programming TLV (server) / acknowledgement (device)
    Erase = 16,       // erase request (server) / erase done (device)
    Write = 17,       // block or end mark (server) / block written (device)
};

// --- feature reports ------------------------------------------------------

enum class OV5usbReportKind {
    Foreign,      // first byte not 0: not ours, skipped
    Information,  // second byte 0
    Fragment,     // second byte anything else
};
OV5usbReportKind OV5usbClassifyReport(const OV5usbReport& report);

// Information report of a device in normal operation.
//    0  1  0
//    1  1  0
//    2 15  device name, zero-padded (read only within the field)
//   20  2  device type
//   22  2  firmware platform
//   24  2  serial number
//   28  4  device id, 0 while the device is not ready
//   32 24  firmware name; bit 7 of its first byte set: no firmware
struct OV5_USB_INFO_REPORT {
    std::string name;
    uint16_t deviceType = 0;
    uint16_t platform = 0;
    uint16_t serialNumber = 0;
    uint32_t deviceId = 0;
    bool hasFirmware = true;
    std::string firmwareName;
};
// false unless it is an information report (first and second byte 0).
bool OV5usbDecodeInfoReport(const OV5usbReport& report, OV5_USB_INFO_REPORT& info);
OV5usbReport OV5usbEncodeInfoReport(const OV5_USB_INFO_REPORT& info);

// Information report of a device in boot mode (report number 0).
//    1 17  device name, up to a zero byte (read only within the field)
//   18  2  firmware platform
//   20  2  serial number
//   26 24  firmware name; bit 7 of byte 26 set: no firmware
struct OV5_USB_BOOT_INFO_REPORT {
    std::string name;
    uint16_t platform = 0;
    uint16_t serialNumber = 0;
    bool hasFirmware = true;
    std::string firmwareName;
};
OV5_USB_BOOT_INFO_REPORT OV5usbDecodeBootInfoReport(const OV5usbReport& report);
OV5usbReport OV5usbEncodeBootInfoReport(const OV5_USB_BOOT_INFO_REPORT& info);

// --- fragments ------------------------------------------------------------

// Second byte of a fragment: bit 7 last, bit 6 first, bits 0-5 data bytes.
constexpr unsigned char kOV5usbFragmentLast = 0x80;
constexpr unsigned char kOV5usbFragmentFirst = 0x40;

struct OV5_USB_FRAGMENT {
    bool first = false;
    bool last = false;
    std::span<const unsigned char> data;  // within the report
};
// false for anything but a fragment, and for one that claims more data bytes
// than a report holds.
bool OV5usbDecodeFragment(const OV5usbReport& report, OV5_USB_FRAGMENT& fragment);
// A packet cut into reports of at most 60 data bytes; empty for an empty
// packet or one longer than kOV5usbMaxPacket.
std::vector<OV5usbReport> OV5usbFragment(std::span<const unsigned char> packet);

// Reassembles the fragments of one device into packets. A first fragment
// starts over; later ones count only while a packet is being assembled and
// none waits to be taken. A packet that would pass kOV5usbMaxPacket bytes is
// dropped, and so is one whose length disagrees with its header or which is
// shorter than its header.
class OV5usbReassembly {
public:
    // true when a complete packet waits (for this report or an earlier one).
    bool Add(const OV5usbReport& report);
    bool HasPacket() const { return m_Complete != 0; }
    // The waiting packet (empty when none); the buffer is free again.
    std::vector<unsigned char> Take();

private:
    std::array<unsigned char, kOV5usbMaxPacket> m_Buffer{};
    unsigned m_Fill = 0;
    unsigned m_Complete = 0;
    bool m_Assembling = false;
};

// --- packets --------------------------------------------------------------

// Packet header; the whole packet is 8 + payload length bytes.
//    0  4  0
//    4  2  packet type
//    6  2  payload length p (bytes from offset 8 on)
// Information and programming packets start their payload with
//    8  2  0
//   10  2  TLV length t (t <= p - 4)
//   12  t  TLV
struct OV5_USB_PACKET_HDR {
    static constexpr unsigned kSize = 8;
    static constexpr unsigned kTlvOffset = 12;
    uint16_t type = 0;
    uint16_t payloadLength = 0;
};
// false when shorter than the header or than 8 + its payload length, or longer.
bool OV5usbDecodePacketHeader(std::span<const unsigned char> packet, OV5_USB_PACKET_HDR& header);
// The TLV of an information or programming packet; false when its length
// passes the payload or the packet is not one of them.
bool OV5usbPacketTlv(std::span<const unsigned char> packet, std::span<const unsigned char>& tlv);

std::vector<unsigned char> OV5usbEncodePacket(OV5usbPacketType type, std::span<const unsigned char> payload);
// An information or programming packet carrying tlv (an information request
// carries none).
std::vector<unsigned char> OV5usbEncodeTlvPacket(OV5usbPacketType type, std::span<const unsigned char> tlv);

// Firmware in normal operation: the erase request (no payload), a block of at
// most kOV5usbMaxBlock bytes at an offset (payload: offset, then the bytes),
// and the end mark (offset 0, no bytes). The device answers an erase with an
// erase packet without payload and each block with its offset.
constexpr unsigned kOV5usbMaxBlock = 1024;
std::vector<unsigned char> OV5usbEncodeErase();
// Empty when data is longer than kOV5usbMaxBlock.
std::vector<unsigned char> OV5usbEncodeWrite(uint32_t offset, std::span<const unsigned char> data);
bool OV5usbIsEraseDone(std::span<const unsigned char> packet);
// The offset a write acknowledgement names; none for anything else.
std::optional<uint32_t> OV5usbDecodeWriteAck(std::span<const unsigned char> packet);

// Firmware in boot mode: feature reports of their own report numbers, whose
// first byte repeats the number. The write report holds the offset (4-7) and
// the length n (8-11) and n <= kOV5usbMaxBootBlock bytes from 12 on; offset 0
// with no bytes is the end mark. Nothing is acknowledged.
constexpr uint8_t kOV5usbBootEraseReport = 2;
constexpr uint8_t kOV5usbBootWriteReport = 3;
constexpr unsigned kOV5usbMaxBootBlock = 32;
OV5usbReport OV5usbEncodeBootErase();
// false when data is longer than kOV5usbMaxBootBlock.
bool OV5usbEncodeBootWrite(uint32_t offset, std::span<const unsigned char> data, OV5usbReport& report);

// --- TLV messages ---------------------------------------------------------

// Device key: serial number x 65536 + device type.
constexpr uint32_t OV5usbDeviceKey(uint16_t serialNumber, uint16_t deviceType) {
    return uint32_t{serialNumber} << 16 | deviceType;
}

// Records of the messages between the hardware side and the model, under the
// device key: information (the device's information TLV), acknowledgement of
// programming data (towards the device: the programming TLV), status, and the
// outcome of the device's last firmware update.
enum OV5usbMessageRecord : unsigned {
    kOV5usbInfoRecord = 1,
    kOV5usbAckRecord = 2,
    kOV5usbStatusRecord = 18,
    kOV5usbUpdateRecord = 19
};
// Tags inside a status record; the server's address is 4 bytes, most
// significant first.
enum : unsigned {
    kOV5usbStatusType = 1,
    kOV5usbStatusPlatform = 2,
    kOV5usbStatusSerial = 3,
    kOV5usbStatusName = 4,
    kOV5usbStatusFirmware = 5,
    kOV5usbStatusBootMode = 6,
    kOV5usbStatusLogin = 7,
    kOV5usbStatusValue = 8,
    kOV5usbStatusAddress = 9,
};
// Tags inside an update record: the result (OV5usbUpdateResult), why it
// failed (text) and when it ended (number, seconds since 1970; absent while
// it runs).
enum : unsigned { kOV5usbUpdateResult = 1, kOV5usbUpdateReason = 2, kOV5usbUpdateTime = 3 };
enum class OV5usbUpdateResult : int { Running = 0, Done = 1, Failed = 2 };

// Wraps a packet's TLV for the model as {key: {record: tlv}} in a
// kOV5usbTlvBuffer-byte buffer; false when it does not fit.
bool OV5usbWrapDeviceTlv(uint32_t key, unsigned record, std::span<const unsigned char> tlv,
                         std::vector<unsigned char>& out);

// What a device's information TLV (the TLV of its type-1 packet) says:
//   1 { 1 name, 2 device type, 3 device id, 4 serial number,
//       5 firmware platform, 6 firmware name }
//   9 time stamp of its encryption key (text, at most 63 characters)
//  10 key identifier (exactly 16 bytes)
// Numbers are TLV integers; records that are missing or malformed stay unset.
struct OV5_USB_DEVICE_INFO {
    std::optional<std::string> name;
    std::optional<int> deviceType;
    std::optional<uint32_t> deviceId;
    std::optional<int> serialNumber;
    std::optional<int> firmwarePlatform;
    std::optional<std::string> firmwareName;
    std::optional<std::string> encryptionTimestamp;
    std::optional<std::array<unsigned char, 16>> keyIdentifier;
};
constexpr unsigned kOV5usbMaxTimestampText = 63;
OV5_USB_DEVICE_INFO OV5usbDecodeDeviceInfo(std::span<const unsigned char> tlv);

// The programming TLV the server sends (the TLV of its type-2 packet):
//   1 { 1 name, at most 15 characters }
//  10 the key to program; empty to program none
// followed by the records the device's family writes (extras, may be empty).
// Empty when it does not fit a kOV5usbTlvBuffer-byte buffer, the key is
// longer than kOV5usbMaxKey or extras fails.
enum OV5usbProgrammingTag : unsigned { kOV5usbProgramIdentity = 1, kOV5usbProgramName = 1, kOV5usbProgramKey = 10 };
constexpr unsigned kOV5usbMaxName = 15;
constexpr unsigned kOV5usbMaxKey = 128;
std::vector<unsigned char> OV5usbEncodeProgramming(const std::string& name, std::span<const unsigned char> key,
                                                   const std::function<bool(OVtlv&)>& extras);

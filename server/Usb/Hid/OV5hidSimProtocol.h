#pragma once
// The socket protocol of the simulated HID service (a stream on a Unix
// socket; the service listens, the server connects). Every message is one
// frame: a 16-bit big-endian length of what follows (1 to kOV5hidSimMaxFrame),
// a message type and its fields, numbers big-endian:
//   0x01 attached     service -> server  handle(4) vendor(2) product(2)
//   0x02 detached     service -> server  handle(4)
//   0x03 input report service -> server  handle(4) report bytes (1 to 64)
//   0x04 reply        service -> server  request(4) status(1, 0 = success) data
//   0x11 open         server -> service  request(4) handle(4)
//   0x12 close        server -> service  handle(4)
//   0x13 property     server -> service  request(4) handle(4) name
//   0x14 get feature  server -> service  request(4) handle(4) report number(1)
//   0x15 set feature  server -> service  request(4) handle(4) report number(1) report(62)
// Every request gets one reply with its request number: an open or set
// feature without data, a property with its text, a get feature with the 62
// bytes of the report.
#include <cstdint>
#include <span>
#include <vector>

constexpr unsigned kOV5hidSimMaxFrame = 1024;

enum class OV5hidSimType : uint8_t {
    Attached = 0x01,
    Detached = 0x02,
    InputReport = 0x03,
    Reply = 0x04,
    Open = 0x11,
    Close = 0x12,
    Property = 0x13,
    GetFeature = 0x14,
    SetFeature = 0x15,
};

// One message; each type uses the fields its line above names.
struct OV5_HIDSIM_MESSAGE {
    OV5hidSimType type = OV5hidSimType::Reply;
    uint32_t request = 0;
    uint32_t handle = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint8_t reportId = 0;
    uint8_t status = 0;
    std::vector<unsigned char> data{};  // input report, reply data, property name, set feature report

    bool operator==(const OV5_HIDSIM_MESSAGE&) const = default;
};

// The whole frame, length included; empty when the message cannot be sent
// (data of the wrong size for its type, or a frame too long).
std::vector<unsigned char> OV5hidSimEncode(const OV5_HIDSIM_MESSAGE& message);

enum class OV5hidSimDecoded {
    Incomplete,  // more bytes are needed; nothing consumed
    Message,     // message filled, consumed bytes used
    Invalid,     // a frame with an unknown type or wrong field sizes: consumed bytes skip it
    Broken,      // a length of 0 or past kOV5hidSimMaxFrame: the stream cannot be followed
};
// Decodes the frame at the start of bytes; `consumed` tells where it stopped.
OV5hidSimDecoded OV5hidSimDecode(std::span<const unsigned char> bytes, OV5_HIDSIM_MESSAGE& message, size_t& consumed);

#pragma once
// Wire formats of the device network (UDP port 5810): the datagram framing,
// the 12-byte packet header, the status packets of the devices and the
// payloads of every packet type, as plain records with encoders and decoders
// over byte ranges. Byte orders are explicit: multi-byte payload fields are
// big-endian except the configuration identifier, the device identifier and
// the request identifier, which are little-endian and compared and echoed byte
// for byte. Decoders never read past the range they are given and reject what
// is too short; encoders return the bytes written, 0 when the output is too
// small.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

// Every datagram on the network socket starts with these two bytes ("Q5").
constexpr std::array<unsigned char, 2> kOV5networkMagic = {0x51, 0x35};
constexpr uint16_t kOV5networkPort = 5810;
constexpr uint16_t kOV5discoveryPort = 9221;
constexpr uint16_t kOV5updatePort = 6464;
// The network socket receives into this many bytes; a datagram is at most one
// byte shorter (the socket keeps one byte free).
constexpr unsigned kOV5networkReceiveCapacity = 1498;
constexpr unsigned kOV5networkMaxDatagram = kOV5networkReceiveCapacity - 1;
constexpr unsigned kOV5networkMaxPacket = kOV5networkMaxDatagram - 2;
// A TLV payload is written into this many bytes and followed by one zero byte.
constexpr unsigned kOV5tlvPayloadArea = 1024;

enum class OV5packetType : uint8_t {
    StatusFirst = 0x60,        // '`': status; also selects the server's interface
    StatusLast = 0x67,         // 'g'
    ConfigInformation = 0x68,  // 'h'
    ConfigData = 0x69,         // 'i'
    Adopt = 0x6A,              // 'j'
    Verify = 0x6B,             // 'k'
    IdVerify = 0x6C,           // 'l'
    Unused = 0x6D,             // 'm'
    NetworkInfo = 0x6E,        // 'n'
    DeviceServer = 0x6F,       // 'o': the configuration-server link
    Usb = 0x72,                // 'r': belongs to the USB link, dropped here
};

enum class OV5packetSub : uint8_t {
    Request = 0,  // also a setting pushed by the server
    Answer = 1,
    Refusal = 2,  // for 'i'; an answer elsewhere
    Alive = 3,
};

constexpr bool OV5isStatusType(uint8_t type) { return type >= 0x60 && type <= 0x67; }
// Types that every sender scrambles and every receiver must unscramble first.
constexpr bool OV5isScrambledType(uint8_t type) { return type >= 0x68 && type <= 0x6F; }

// The header in front of every packet (also called OV5_ENCRYPTED_PACKET where
// the scrambling is concerned).
//   0  1  type
//   1  1  flags: bit 7 payload scrambled, bits 0-6 sub-code
//   2  2  length, big-endian: header plus payload, the payload padded to 16
//   4  4  scramble seed, little-endian
//   8  4  scramble check, little-endian
struct OV5_PROTOCOL_HDR {
    static constexpr unsigned kSize = 12;
    static constexpr uint8_t kScrambled = 0x80;

    uint8_t type = 0;
    uint8_t flags = 0;
    uint16_t length = 0;
    uint32_t seed = 0;
    uint32_t check = 0;

    uint8_t SubCode() const { return flags & 0x7F; }
    bool IsScrambled() const { return (flags & kScrambled) != 0; }
};
using OV5_ENCRYPTED_PACKET = OV5_PROTOCOL_HDR;

// false when fewer than 12 bytes are given.
bool OV5decodeHeader(std::span<const unsigned char> packet, OV5_PROTOCOL_HDR& header);
// Writes 12 bytes; 0 when out is shorter.
unsigned OV5encodeHeader(const OV5_PROTOCOL_HDR& header, std::span<unsigned char> out);

// The packet inside a datagram: the bytes after the magic, or false when the
// datagram does not start with it.
bool OV5unframeDatagram(std::span<const unsigned char> datagram, std::span<const unsigned char>& packet);

// The send buffer of the network socket: the working length of the packet
// (header plus payload; not transmitted), then the datagram, which is the
// magic followed by the packet.
struct OV5networkSocketPacket {
    uint16_t length = 0;
    std::array<unsigned char, kOV5networkMaxDatagram> datagram = {};

    std::span<unsigned char> Packet() { return std::span<unsigned char>(datagram).subspan(kOV5networkMagic.size()); }
};

// A packet header with the given type and sub-code followed by the payload:
// the header's length is 12 + payload (before scrambling pads it). Returns the
// bytes written, 0 when out is too small or the total exceeds 65535.
unsigned OV5encodePacket(uint8_t type, uint8_t subCode, std::span<const unsigned char> payload,
                         std::span<unsigned char> out);

// Status packets of the devices ('`' to 'g', never scrambled), 16 bytes:
//   0  1  type
//   1  2  not interpreted by the server (byte 1 non-zero: the device wants its
//         identifier verified when the server does not know it)
//   3  1  level byte
//   4  8  configuration identifier the device runs, little-endian (0: none)
//  12  4  device identifier, little-endian
struct OV5_STATUS_PACKET {
    static constexpr unsigned kSize = 16;

    uint8_t type = 0x60;
    std::array<uint8_t, 2> reserved = {};
    uint8_t level = 0;
    uint64_t configId = 0;
    uint32_t deviceId = 0;

    // A level byte of 1 to 127 (as a signed byte) makes the packet ignored.
    bool IsIgnored() const { return static_cast<int8_t>(level) > 0; }
    // Bit 7: a level report.
    bool IsLevelReport() const { return (level & 0x80) != 0; }
    // Bits 0-6 minus 84.
    int AudioLevel() const { return (level & 0x7F) - 84; }
};
// false for types above 'g' or fewer than 16 bytes. The server reads every
// packet of a type below 'h' this way.
bool OV5decodeStatus(std::span<const unsigned char> packet, OV5_STATUS_PACKET& status);
unsigned OV5encodeStatus(const OV5_STATUS_PACKET& status, std::span<unsigned char> out);

// Configuration data request ('i' 0), payload 32 bytes:
//   0  4  request identifier, little-endian (0 when a server joins)
//   4  4  byte offset into the configuration image, big-endian
//   8  8  configuration identifier, little-endian
//  16 16  password digest
struct OV5_CONFIG_DATA_REQUEST {
    static constexpr unsigned kSize = 32;
    // The part of a request that an answer echoes.
    static constexpr unsigned kEchoSize = 16;

    uint32_t requestId = 0;
    uint32_t offset = 0;
    uint64_t configId = 0;
    std::array<uint8_t, 16> digest = {};
};
bool OV5decodeConfigDataRequest(std::span<const unsigned char> payload, OV5_CONFIG_DATA_REQUEST& request);
unsigned OV5encodeConfigDataRequest(const OV5_CONFIG_DATA_REQUEST& request, std::span<unsigned char> out);

// Configuration data answer ('i' 1) or refusal ('i' 2): the first 16 bytes of
// the request echoed, then for an answer 1024 bytes of the image (zero-filled
// past its end) or nothing at the end of the image; a refusal has no data.
struct OV5_CONFIG_DATA_ANSWER {
    static constexpr unsigned kPieceSize = 1024;

    uint32_t requestId = 0;
    uint32_t offset = 0;
    uint64_t configId = 0;
    std::vector<unsigned char> data;  // empty: end of image (or a refusal)
};
// false under 16 bytes; data is whatever follows the echo.
bool OV5decodeConfigDataAnswer(std::span<const unsigned char> payload, OV5_CONFIG_DATA_ANSWER& answer);
unsigned OV5encodeConfigDataAnswer(const OV5_CONFIG_DATA_ANSWER& answer, std::span<unsigned char> out);

// Adopt ('j' 0), payload 32 bytes:
//   0 16  configuration password digest of the adopting server
//  16  8  configuration identifier in network form (OV5configId::ToNetwork), little-endian
//  24  4  random value, big-endian
//  28  4  random value, big-endian
struct OV5_ADOPT {
    static constexpr unsigned kSize = 32;

    std::array<uint8_t, 16> digest = {};
    uint64_t configId = 0;
    std::array<uint32_t, 2> random = {};
};
bool OV5decodeAdopt(std::span<const unsigned char> payload, OV5_ADOPT& adopt);
unsigned OV5encodeAdopt(const OV5_ADOPT& adopt, std::span<unsigned char> out);

// Device verification ('k' 0) and device-identifier verification ('l' 0),
// payload 16 bytes, all big-endian:
//   0  4  the verified device's address ('k') or the device identifier asked about ('l')
//   4 12  three random values
struct OV5_VERIFY {
    static constexpr unsigned kSize = 16;

    uint32_t subject = 0;
    std::array<uint32_t, 3> random = {};

    // What a 'k' answer must carry: the wrapping sum of the three random values.
    uint32_t Token() const { return random[0] + random[1] + random[2]; }
};
bool OV5decodeVerify(std::span<const unsigned char> payload, OV5_VERIFY& verify);
unsigned OV5encodeVerify(const OV5_VERIFY& verify, std::span<unsigned char> out);

// Verification answer ('k' 1 or 2) and identifier answer ('l' 1): 4 bytes
// (the token, big-endian, for 'k'; not examined for 'l'), then a TLV.
struct OV5_VERIFY_ANSWER {
    static constexpr unsigned kMinSize = 4;

    uint32_t token = 0;
    std::span<const unsigned char> tlv;  // within the decoded payload
};
// false under 4 bytes.
bool OV5decodeVerifyAnswer(std::span<const unsigned char> payload, OV5_VERIFY_ANSWER& answer);
unsigned OV5encodeVerifyAnswer(uint32_t token, std::span<const unsigned char> tlv, std::span<unsigned char> out);

// TLV payloads ('h', 'n'): the TLV stream followed by one zero byte. The
// stream is at most 1024 bytes. Decoding gives the payload as received (the
// TLV reader stops at the zero byte); it is never read past its length.
unsigned OV5encodeTlvPayload(std::span<const unsigned char> tlv, std::span<unsigned char> out);

// A received packet after unscrambling: its header and its payload, which is
// exactly the received bytes after the header.
struct OV5_RECEIVED_PACKET {
    OV5_PROTOCOL_HDR header;
    std::span<const unsigned char> payload;
};
// false under 12 bytes.
bool OV5splitPacket(std::span<const unsigned char> packet, OV5_RECEIVED_PACKET& received);

// The least payload an unscrambled packet of types 'h' to 'o' must carry for
// its type and sub-code: 'i' requests 32, 'i' answers and refusals 16, 'j'
// adopts 32, 'k' and 'l' requests 16, their answers 4; 0 for the rest.
unsigned OV5minimumPayload(uint8_t type, uint8_t subCode);

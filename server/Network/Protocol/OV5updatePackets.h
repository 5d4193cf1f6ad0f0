#pragma once
// Wire format of the firmware update port (UDP 6464): scan, scan answers,
// the flashing exchange (connect, erase, write, disconnect), the default
// configuration and the network address packet. Every datagram starts with
// an 8-byte header:
//    0  3  "Q-Q"
//    3  1  0
//    4  2  code, big-endian
//    6  2  0
// Records are plain; encoders return the whole datagram, decoders read only
// the bytes they are given and refuse what is too short. Addresses are host
// order in the records.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr std::array<unsigned char, 3> kOV5updateMagic = {'Q', '-', 'Q'};
constexpr unsigned kOV5updateHeaderSize = 8;

enum class OV5updateCode : uint16_t {
    Scan = 0x0010,
    ScanAnswer = 0x0011,
    Connect = 0x0020,
    ConnectAnswer = 0x0021,
    Disconnect = 0x0030,
    DisconnectAnswer = 0x0031,
    NetworkAddress = 0x0088,
    Erase = 0x0140,
    EraseDone = 0x0141,
    Restart = 0x0142,
    Write = 0x0250,
    WriteAcknowledged = 0x0251,
    WriteAcknowledgedToo = 0x0252,
    DefaultConfig = 0x0310,
};

// Lengths of the datagrams the server sends.
constexpr unsigned kOV5updateAddressedLength = 12;  // connect, disconnect, erase
constexpr unsigned kOV5updateWriteLength = 526;
constexpr unsigned kOV5updateDefaultConfigLength = 32;
constexpr unsigned kOV5updateNetworkAddressLength = 282;
// One write carries this many image bytes; blocks are numbered from this.
constexpr unsigned kOV5updateBlockSize = 256;
constexpr uint32_t kOV5updateFirstBlock = 2;
// A scan answer is at least this long.
constexpr unsigned kOV5updateScanAnswerMinimum = 58;

// What a device tells about itself when it answers a scan.
struct OV5_UPDATE_SCAN_ANSWER {
    // At bytes 8-25, cut at its first zero byte.
    std::string name;
    std::array<unsigned char, 6> mac = {};
    uint16_t serialNumber = 0;
    uint16_t platform = 0;
    // From byte 56 (58 after the mark 0x55 0xAA) to its zero byte or the
    // datagram end; "No firmware" when byte 56 is 0xFF.
    std::string firmwareName;
};

struct OV5_UPDATE_DEFAULT_CONFIG {
    std::array<unsigned char, 6> mac = {};
    uint16_t serialNumber = 0;
    // The configuration identifier in its 16-byte binary form.
    std::array<unsigned char, 16> configId = {};
};

struct OV5_UPDATE_NETWORK_ADDRESS {
    uint16_t serialNumber = 0;
    uint16_t platform = 0;
    // Dynamic: the device takes its address automatically; the three
    // addresses are not sent.
    bool dynamic = false;
    uint32_t address = 0;
    uint32_t netmask = 0;
    uint32_t gateway = 0;
};

// The code of a datagram; false when it is shorter than the header or lacks the magic.
bool OV5updateDecodeCode(std::span<const unsigned char> datagram, uint16_t& code);
// A datagram of `length` bytes (at least the header) with the header written and zeros after it.
std::vector<unsigned char> OV5updateDatagram(OV5updateCode code, unsigned length);

std::vector<unsigned char> OV5updateEncodeScan();
// Connect or disconnect: the device's address at 8-11, big-endian.
std::vector<unsigned char> OV5updateEncodeAddressed(OV5updateCode code, uint32_t address);
std::vector<unsigned char> OV5updateEncodeErase(uint32_t eraseSize);
// The block of `image` at byte `offset` (zero bytes past the image end).
std::vector<unsigned char> OV5updateEncodeWrite(std::span<const unsigned char> image, uint32_t offset);
std::vector<unsigned char> OV5updateEncodeDefaultConfig(const OV5_UPDATE_DEFAULT_CONFIG& record);
std::vector<unsigned char> OV5updateEncodeNetworkAddress(const OV5_UPDATE_NETWORK_ADDRESS& record);

// False unless the datagram is a scan answer of at least kOV5updateScanAnswerMinimum bytes.
bool OV5updateDecodeScanAnswer(std::span<const unsigned char> datagram, OV5_UPDATE_SCAN_ANSWER& answer);
// Connect and disconnect answers, erase done, restart and write acknowledgements
// carry nothing the server reads beyond their code.

// The device type of a firmware platform as a scan answer names it; 0 for a
// platform not listed.
unsigned OV5deviceTypeForPlatform(unsigned platform);

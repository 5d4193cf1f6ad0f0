#pragma once
// One device's part of a configuration-server packet: the unit in which a
// device link carries its handshakes, property streams and acknowledges.
//
// Layout (the packet around the parts belongs to the network item):
//   0  4  device id, little-endian; 0 the network item itself, 0xFFFFFFFF ends the list
//   4  1  kind (OV5devicePartKind)
//   5  1  data length in bytes (0 to 255)
//   6  1  sequence number of the sender
//   7  1  acknowledged sequence number (the last one received from the peer)
//   8  n  data, then zero padding to a multiple of 4
#include <cstdint>
#include <vector>

enum class OV5devicePartKind : uint8_t {
    Handshake = 0,
    Data = 2,          // property-stream records
    SendInterval = 3,  // a TLV asking for a longer send wait (from the device only)
};

struct OV5_CONFIG_SERVER_DEVICE_PART {
    static constexpr unsigned kHeaderSize = 8;
    static constexpr unsigned kMaxData = 255;
    static constexpr uint32_t kNetworkItemId = 0;
    static constexpr uint32_t kEndOfParts = 0xFFFFFFFFu;

    uint32_t deviceId = 0;
    uint8_t kind = 0;
    uint8_t sequence = 0;
    uint8_t acknowledge = 0;
    std::vector<unsigned char> data;  // at most kMaxData bytes
};

// Bytes a part with `dataLength` data bytes takes: the header and the data padded to 4.
constexpr unsigned OV5devicePartSize(unsigned dataLength) {
    return OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize + ((dataLength + 3u) & ~3u);
}

// Writes `part` at `out`; returns the bytes written (OV5devicePartSize), or 0
// when the part holds more than kMaxData bytes or does not fit `capacity`.
unsigned EncodeDevicePart(const OV5_CONFIG_SERVER_DEVICE_PART& part, unsigned char* out, unsigned capacity);

// Writes the record that ends a list of parts (id 0xFFFFFFFF, nothing else);
// 0 when it does not fit.
unsigned EncodeEndOfParts(unsigned char* out, unsigned capacity);

// Reads the part at [begin, end). Returns the bytes it takes, its padding
// included as far as the range holds it, or 0 when the header or the data
// runs past the end; then `error` (when given) tells why. Nothing past `end`
// is read.
unsigned DecodeDevicePart(const unsigned char* begin, const unsigned char* end, OV5_CONFIG_SERVER_DEVICE_PART& part,
                          const char** error = nullptr);

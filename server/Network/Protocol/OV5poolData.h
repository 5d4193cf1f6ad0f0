#pragma once
// Wire formats of wireless pool data: what an access point stores about its
// radio system (name, PARI, time stamp, the access points and clients of the
// pool) and what a wireless client stores, both as TLV; and the device
// commands that read (0x3E0A) and program (0x3F0A) an access point's pool
// data in pieces over its device link. Plain records and free functions over
// byte ranges; decoders never read past the range and reject what is malformed.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class OVtlv;

// Device commands of the pool exchange with an access point.
enum OV5poolCommand : unsigned { kOV5poolReadCommand = 0x3E0A, kOV5poolProgramCommand = 0x3F0A };
// The pool data of an access point is written into, and read back into, this many bytes.
constexpr unsigned kOV5poolDataCapacity = 13064;
// Program commands carry at most this many bytes of pool data after the offset.
constexpr unsigned kOV5poolChunkBytes = 64;
// A program answer with this offset asks the server to read the pool data.
constexpr uint16_t kOV5poolReadRequestOffset = 0xFFFE;

// Tags of an access point's pool data.
enum OV5poolTag : unsigned {
    kOV5poolTagName = 1,
    kOV5poolTagPari = 2,
    kOV5poolTagTimestamp = 3,
    kOV5poolTagAccessPoints = 11,
    kOV5poolTagClients = 21,
};
// Tags of a client's pool data: one container holding the rest.
enum OV5clientPoolTag : unsigned {
    kOV5clientPoolTagRegion = 2,
    kOV5clientPoolTagConnectionType = 10,
    kOV5clientPoolTagPari = 11,
    kOV5clientPoolTagName = 12,
    kOV5clientPoolTagTimestamp = 13,
    kOV5clientPoolTagContainer = 11,
};

// Names longer than this are left out when written.
constexpr size_t kOV5poolNameWriteLimit = 400;
// At most this many characters of a pool name are read.
constexpr size_t kOV5poolNameReadLimit = 63;
constexpr unsigned kOV5pariBytes = 5;
constexpr unsigned kOV5poolMemberNameBytes = 15;

// One access point record (24 bytes):
//   0  15  name, zero padded (not always terminated)
//  15   1  radio part number
//  16   2  device type, little-endian
//  18   2  zero
//  20   4  device identifier, little-endian
struct OV5_POOL_ACCESS_POINT {
    static constexpr unsigned kSize = 24;

    std::string name;
    uint8_t rpn = 0;
    uint16_t deviceType = 0;
    uint32_t deviceId = 0;
    bool operator==(const OV5_POOL_ACCESS_POINT&) const = default;
};

// One client record (28 bytes):
//   0  15  name, zero padded
//  15   5  IPUI, big-endian
//  20   2  device type, little-endian
//  22   2  zero
//  24   4  device identifier, little-endian
struct OV5_POOL_CLIENT {
    static constexpr unsigned kSize = 28;

    std::string name;
    uint64_t ipui = 0;
    uint16_t deviceType = 0;
    uint32_t deviceId = 0;
    bool operator==(const OV5_POOL_CLIENT&) const = default;
};

// An access point's pool data. The PARI is five bytes big-endian; the time
// stamp a TLV integer. Absent records leave their field unset.
struct OV5_POOL_DATA {
    bool hasName = false;
    std::string name;
    bool hasPari = false;
    uint64_t pari = 0;
    bool hasTimestamp = false;
    uint32_t timestamp = 0;
    std::vector<OV5_POOL_ACCESS_POINT> accessPoints;
    std::vector<OV5_POOL_CLIENT> clients;
    bool operator==(const OV5_POOL_DATA&) const = default;
};

// A wireless client's pool data (container tag 11).
struct OV5_CLIENT_POOL_DATA {
    int region = 0;
    int connectionType = 0;
    uint64_t pari = 0;
    bool hasName = false;
    std::string name;
    uint32_t timestamp = 0;
    bool operator==(const OV5_CLIENT_POOL_DATA&) const = default;
};

// Writes the records of `data` (all access points in one tag-11 record, all
// clients in one tag-21 record) and the end mark into `out`; the bytes
// written, 0 when they do not fit.
unsigned OV5EncodePoolData(const OV5_POOL_DATA& data, std::span<unsigned char> out);
// Reads pool data; false when the bytes hold no readable record at all.
// Member records are read from every tag-11 and tag-21 record, whole records
// only.
bool OV5DecodePoolData(std::span<const unsigned char> bytes, OV5_POOL_DATA& data);

// Writes the container of a client's pool data into `tlv`; false when it does not fit.
bool OV5WriteClientPoolData(const OV5_CLIENT_POOL_DATA& data, OVtlv& tlv);
// Reads the container from `tlv` (from its start); false when there is none.
bool OV5ReadClientPoolData(OVtlv& tlv, OV5_CLIENT_POOL_DATA& data);

// The read request: the offset, 16-bit little-endian.
std::vector<unsigned char> OV5EncodePoolReadRequest(uint16_t offset);
// A read answer: the offset, then the data from it (none: the end).
struct OV5_POOL_READ_ANSWER {
    uint16_t offset = 0;
    std::span<const unsigned char> data;
};
bool OV5DecodePoolReadAnswer(std::span<const unsigned char> bytes, OV5_POOL_READ_ANSWER& answer);

// A program chunk: the offset, 16-bit little-endian, then the data.
std::vector<unsigned char> OV5EncodePoolProgramChunk(uint16_t offset, std::span<const unsigned char> data);
// A program answer: the offset and a 16-bit result, both little-endian.
struct OV5_POOL_PROGRAM_ANSWER {
    uint16_t offset = 0;
    uint16_t result = 0;
};
bool OV5DecodePoolProgramAnswer(std::span<const unsigned char> bytes, OV5_POOL_PROGRAM_ANSWER& answer);

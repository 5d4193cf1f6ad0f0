#pragma once
// The binary configuration image: what the devices need of the configuration,
// compiled into one block that is served to them in pieces.
//
// Layout (header numbers big-endian unless noted):
//   0   4  magic "ORV5"
//   4   4  length of the first section, header included
//   8   4  total length when script sections follow, else 0
//   12  4  zero
//   16  16 MD5 of the first section's data (offset 32 up to its length)
//   32  n  TLV: 1 settings, 2 groups, 3 users, 4 rooms; end byte 0x00; zero
//          padding to a multiple of 16
// A script section, present when scripts exist, follows directly:
//   0   4  kind 1, least significant byte first
//   4   4  length of the section, header included
//   8   8  zero
//   16  16 MD5 of the section's data
//   32  m  TLV: one record per script; end byte; zero padding to 16
#include <cstdint>
#include <memory>

class OVtlv;

// A compiled image. The configuration root holds one; the state logic
// compiles into a scratch one to see whether the image changed.
struct OV5binaryInfo {
    static constexpr unsigned kCapacity = 0x100000;

    std::unique_ptr<unsigned char[]> buffer;  // kCapacity bytes once allocated
    unsigned length = 0;                      // valid bytes
    std::uint32_t timeStamp = 0;              // OV_TIMESTAMP of the last compile

    // The buffer, allocated (zeroed) on first use and then reused.
    unsigned char* Buffer();
};

// A part of the configuration that the image carries. The parts of the first
// section (settings, groups, users, rooms) each add their own record, tagged
// as below, to the section's TLV and find it there again on load; the scripts
// write one record per script into the TLV of a script section.
class OV5binarySection {
public:
    virtual ~OV5binarySection() = default;
    // Writes the part into `out`; false when something did not fit (what
    // fitted stays, the image stays well formed).
    virtual bool AddToBinary(OVtlv* out) = 0;
    // Reads the part back from `in`, a reader over the whole TLV of the
    // section (first section or script section). Must not compile the image.
    virtual bool LoadFromBinary(OVtlv* in) = 0;
};

// The parts an image is built from (in this order) or loaded into; a missing
// part contributes nothing. The script section is written only when
// withScripts is set; on load, every script section that checks out goes to
// `scripts`.
struct OV5binarySections {
    // Tags of the first-section records.
    static constexpr unsigned kSettingsTag = 1;
    static constexpr unsigned kGroupsTag = 2;
    static constexpr unsigned kUsersTag = 3;
    static constexpr unsigned kRoomsTag = 4;

    OV5binarySection* settings = nullptr;
    OV5binarySection* groups = nullptr;
    OV5binarySection* users = nullptr;
    OV5binarySection* rooms = nullptr;
    OV5binarySection* scripts = nullptr;
    bool withScripts = false;
};

constexpr unsigned kBinaryHeaderSize = 32;
constexpr unsigned kBinaryScriptSectionKind = 1;
// Longest image served to devices and slave servers.
constexpr unsigned kBinaryMaxServedLength = 0x1FFFF;

// Header numbers of an image; zero where the bytes are missing.
struct OV5binaryHeader {
    bool magic = false;
    std::uint32_t firstLength = 0;
    std::uint32_t totalLength = 0;
};

OV5binaryHeader OV5binaryReadHeader(const unsigned char* data, unsigned length);

// Compiles an image into `buffer` (capacity at least 64 bytes). Returns the
// image length: the larger of the first section's length and the total.
unsigned OV5binaryWriteImage(unsigned char* buffer, unsigned capacity, const OV5binarySections& parts);

// Whether an image is sound enough to install: magic, first-section length
// (header included, at least 32) and total length within `length`, and the
// first section's digest.
bool OV5binaryCheckImage(const unsigned char* data, unsigned length);

// The length a loaded image is served with: the larger of the first-section
// length and the total, neither counted beyond `length`.
unsigned OV5binaryImageLength(const unsigned char* data, unsigned length);

// Hands an image to its parts: the first section to settings, groups, users
// and rooms (its digest is not checked), then each script section that
// checks out to the scripts. The walk over the sections after the
// first ends at a section of 32 bytes or less, one that would end past the
// total length (or past `length`) and one whose digest does not match.
void OV5binaryReadImage(const unsigned char* data, unsigned length, const OV5binarySections& parts);

// The binary time stamp (settings record, tag 3) of an image's first section.
bool OV5binaryReadTimeStamp(const unsigned char* data, unsigned length, std::uint32_t& stamp);

/*
 * Builds and parses a binary configuration image made of sections, each with a header and
 * MD5-checked data. The first section holds the TLV of settings, groups, users and rooms. An
 * optional second section, written only when `withScripts` is set, holds scripts. A section's
 * header carries the magic (first section only), its length at bytes 4 to 7 and the digest of its
 * data at bytes 16 to 31. The first header also holds the image's total length at bytes 8 to 11.
 * That total stays zero when no script section was written, and the readers take zero to mean a
 * single section.
 */
#include "OV5binaryImage.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "MD5.h"
#include "OVtlv.h"

namespace {

constexpr unsigned char kMagic[4] = {'O', 'R', 'V', '5'};
constexpr unsigned kDigestOffset = 16;
constexpr unsigned kDigestSize = 16;

void PutBigEndian32(unsigned char* at, std::uint32_t value) {
    for (unsigned i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * (3 - i)));
}

std::uint32_t GetBigEndian32(const unsigned char* at) {
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
}

std::uint32_t GetLittleEndian32(const unsigned char* at) {
    return std::uint32_t(at[3]) << 24 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[1]) << 8 | at[0];
}

void Digest(const unsigned char* data, unsigned length, unsigned char* out) {
    MD5 md5;
    md5.Init();
    md5.Update(data, length);
    md5.Final();
    std::memcpy(out, md5.digest, kDigestSize);
}

// The digest of a section's data (after its 32-byte header) equals the one in
// its header. The caller made sure `sectionLength` bytes are there.
bool DigestMatches(const unsigned char* section, unsigned sectionLength) {
    unsigned char digest[kDigestSize];
    Digest(section + kBinaryHeaderSize, sectionLength - kBinaryHeaderSize, digest);
    return std::memcmp(digest, section + kDigestOffset, kDigestSize) == 0;
}

// Writes a section's data: the TLV that `fill` produces, the end byte and zero
// padding to a multiple of 16. Returns the padded length, 0 when not even the
// end byte fits.
template <class Fill>
unsigned WriteSectionData(unsigned char* data, unsigned capacity, Fill fill) {
    // Rounding down, for example 100 to 96, keeps the padded length within the capacity: with 37
    // bytes used, the padding reaches 48.
    capacity &= ~15u;  // the padding must stay inside
    if (capacity == 0) return 0;
    OVtlv tlv(data, capacity, true);
    fill(tlv);
    // The end byte is what OV5binaryReadImage relies on to stop the first section, so a section
    // without it is reported as failed.
    if (!tlv.WriteEnd()) return 0;
    const unsigned used = tlv.Position();
    const unsigned padded = (used + 15) & ~15u;
    std::memset(data + used, 0, padded - used);
    return padded;
}

void WritePart(OVtlv& tlv, OV5binarySection* part) {
    if (part != nullptr) part->AddToBinary(&tlv);
}

// Each part gets a reader of its own over the section's TLV.
void ReadPart(const unsigned char* data, unsigned length, OV5binarySection* part) {
    if (part == nullptr) return;
    OVtlv reader(data, length);
    part->LoadFromBinary(&reader);
}

}  // namespace

unsigned char* OV5binaryInfo::Buffer() {
    // Allocated on first use and zero-filled by the value-initialising `new`.
    if (!buffer) buffer.reset(new unsigned char[kCapacity]());
    return buffer.get();
}

OV5binaryHeader OV5binaryReadHeader(const unsigned char* data, unsigned length) {
    OV5binaryHeader header;
    // Fewer than 12 bytes give a default-constructed header.
    if (data == nullptr || length < 12) return header;
    header.magic = std::memcmp(data, kMagic, sizeof kMagic) == 0;
    header.firstLength = GetBigEndian32(data + 4);
    header.totalLength = GetBigEndian32(data + 8);
    return header;
}

unsigned OV5binaryWriteImage(unsigned char* buffer, unsigned capacity, const OV5binarySections& parts) {
    if (buffer == nullptr || capacity < 2 * kBinaryHeaderSize) return 0;
    std::memset(buffer, 0, kBinaryHeaderSize);
    const unsigned firstData =
        WriteSectionData(buffer + kBinaryHeaderSize, capacity - kBinaryHeaderSize, [&](OVtlv& tlv) {
            WritePart(tlv, parts.settings);
            WritePart(tlv, parts.groups);
            WritePart(tlv, parts.users);
            WritePart(tlv, parts.rooms);
        });
    if (firstData == 0) return 0;
    const unsigned firstLength = kBinaryHeaderSize + firstData;
    // The digest covers only the data after the header, never the header itself.
    Digest(buffer + kBinaryHeaderSize, firstData, buffer + kDigestOffset);
    PutBigEndian32(buffer + 4, firstLength);
    // The magic goes in only after the length and digest are in place.
    std::memcpy(buffer, kMagic, sizeof kMagic);

    // The script section needs room for its own header and at least as much again. Without it, the
    // image ends after the first section and its total length stays zero.
    if (!parts.withScripts || capacity - firstLength < 2 * kBinaryHeaderSize) return firstLength;
    unsigned char* section = buffer + firstLength;
    std::memset(section, 0, kBinaryHeaderSize);
    const unsigned scriptData =
        WriteSectionData(section + kBinaryHeaderSize, capacity - firstLength - kBinaryHeaderSize,
                         [&](OVtlv& tlv) { WritePart(tlv, parts.scripts); });
    if (scriptData == 0) return firstLength;
    const unsigned sectionLength = kBinaryHeaderSize + scriptData;
    // The other three bytes are zero from the memset, so the little-endian read in
    // OV5binaryReadImage sees this kind, provided it fits in one byte.
    section[0] = kBinaryScriptSectionKind;  // least significant byte first
    PutBigEndian32(section + 4, sectionLength);
    Digest(section + kBinaryHeaderSize, scriptData, section + kDigestOffset);
    const unsigned total = firstLength + sectionLength;
    PutBigEndian32(buffer + 8, total);
    return total;
}

bool OV5binaryCheckImage(const unsigned char* data, unsigned length) {
    if (data == nullptr || length < kBinaryHeaderSize) return false;
    const OV5binaryHeader header = OV5binaryReadHeader(data, length);
    if (!header.magic) return false;
    // The digest is checked for the first section only; later sections are checked as
    // OV5binaryReadImage walks them.
    if (header.firstLength < kBinaryHeaderSize || header.firstLength > length) return false;
    if (header.totalLength > length) return false;
    return DigestMatches(data, header.firstLength);
}

unsigned OV5binaryImageLength(const unsigned char* data, unsigned length) {
    const OV5binaryHeader header = OV5binaryReadHeader(data, length);
    // Example: first length 400, total 0 and 1000 bytes available give 400. With a total of 1400,
    // the result is capped at 1000.
    return std::max(std::min(header.firstLength, length), std::min(header.totalLength, length));
}

void OV5binaryReadImage(const unsigned char* data, unsigned length, const OV5binarySections& parts) {
    if (data == nullptr || length < kBinaryHeaderSize) return;
    // The first section is read up to its end byte, whatever its length says.
    const unsigned char* first = data + kBinaryHeaderSize;
    // The length in the header is ignored here; each reader stops at the end byte instead.
    const unsigned firstLength = length - kBinaryHeaderSize;
    ReadPart(first, firstLength, parts.settings);
    ReadPart(first, firstLength, parts.groups);
    ReadPart(first, firstLength, parts.users);
    ReadPart(first, firstLength, parts.rooms);

    const OV5binaryHeader header = OV5binaryReadHeader(data, length);
    if (header.totalLength == 0) return;
    const std::uint64_t end = std::min<std::uint64_t>(header.totalLength, length);
    // 64-bit arithmetic keeps `at + sectionLength` from wrapping when it is built from 32-bit
    // header fields.
    std::uint64_t at = header.firstLength;
    while (at + kBinaryHeaderSize <= end) {
        const unsigned char* section = data + at;
        const std::uint32_t sectionLength = GetBigEndian32(section + 4);
        // A section with no data beyond its header would never advance `at`, so the walk stops
        // there. A section reaching past the end stops it too.
        if (sectionLength <= kBinaryHeaderSize || at + sectionLength > end) return;
        if (!DigestMatches(section, sectionLength)) return;
        // Sections of any other kind pass their digest check and are skipped.
        if (GetLittleEndian32(section) == kBinaryScriptSectionKind)
            ReadPart(section + kBinaryHeaderSize, sectionLength - kBinaryHeaderSize, parts.scripts);
        at += sectionLength;
    }
}

bool OV5binaryReadTimeStamp(const unsigned char* data, unsigned length, std::uint32_t& stamp) {
    if (data == nullptr || length < kBinaryHeaderSize) return false;
    const OV5binaryHeader header = OV5binaryReadHeader(data, length);
    // When the recorded first length is shorter than a header, the whole buffer is searched
    // instead.
    const unsigned end = header.firstLength >= kBinaryHeaderSize ? std::min(header.firstLength, length) : length;
    OVtlv first(data + kBinaryHeaderSize, end - kBinaryHeaderSize);
    OVtlv settings(OV5binarySections::kSettingsTag, &first);
    int value = 0;
    // Record 3 inside the settings record holds the stamp. The int is reinterpreted as unsigned,
    // so negative values wrap.
    if (!settings.FindInt(3, value)) return false;
    stamp = static_cast<std::uint32_t>(value);
    return true;
}

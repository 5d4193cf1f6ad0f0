/*
 * Encodes and decodes the pool data of access points and wireless clients as TLV through OVtlv. It
 * also builds and parses the small offset-prefixed bodies of the pool read and program exchange.
 * Member records have a fixed layout packed by hand, with little-endian 16- and 32-bit fields and
 * a five-byte big-endian PARI or IPUI. All records of one kind go into a single block. Decoding
 * resets the output record first, so fields absent from the bytes keep their defaults, and it
 * skips unknown tags and anything it cannot read whole.
 */
#include "OV5poolData.h"

#include <algorithm>
#include <cstring>

#include "OV5wireBytes.h"
#include "OVtlv.h"

namespace {

// Low byte first: 0x1234 becomes 34 12, and GetLE16 reverses it.
void PutLE16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
uint16_t GetLE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
using ov5wire::GetLE32;
using ov5wire::PutLE32;
// Writes the low five bytes of v most significant first: 0x0102030405 gives 01 02 03 04 05, and
// any bits above the fortieth are dropped.
void PutPari(unsigned char* p, uint64_t v) {
    for (unsigned i = 0; i < kOV5pariBytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (kOV5pariBytes - 1 - i)));
}
// Inverse of PutPari: five bytes shifted in from the left, so the result always fits in 40 bits.
uint64_t GetPari(const unsigned char* p) {
    uint64_t v = 0;
    for (unsigned i = 0; i < kOV5pariBytes; ++i) v = v << 8 | p[i];
    return v;
}
// Fills the whole 15-byte field: a longer name is cut to 15 bytes with no terminator, and a
// shorter one is followed by zeros.
void PutName(unsigned char* p, const std::string& name) {
    std::memset(p, 0, kOV5poolMemberNameBytes);
    std::memcpy(p, name.data(), std::min<size_t>(name.size(), kOV5poolMemberNameBytes));
}
// Up to the first zero, within the field.
std::string GetName(const unsigned char* p, size_t size) {
    // A field with no zero in its first size bytes gives all of them, which is how a 15-character
    // member name written by PutName is read back.
    size_t length = 0;
    while (length < size && p[length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(p), length);
}

bool WriteName(OVtlv& tlv, unsigned tag, const std::string& name) {
    // A name over the write limit is skipped yet counts as success, so encoding goes on without
    // that record.
    if (name.size() > kOV5poolNameWriteLimit) return true;
    return tlv.WriteBlock(tag, reinterpret_cast<const unsigned char*>(name.data()), static_cast<unsigned>(name.size()));
}

bool ReadInt(OVtlv& tlv, unsigned tag, int& value) { return tlv.FindInt(tag, value); }

}  // namespace

unsigned OV5EncodePoolData(const OV5_POOL_DATA& data, std::span<unsigned char> out) {
    OVtlv tlv(out.data(), static_cast<unsigned>(out.size()), true);
    // Records go out in a fixed order: name, PARI, time stamp, access points, clients. Any write
    // that does not fit returns 0 at once, so the caller never gets a partial length.
    if (data.hasName && !WriteName(tlv, kOV5poolTagName, data.name)) return 0;
    if (data.hasPari) {
        unsigned char pari[kOV5pariBytes];
        PutPari(pari, data.pari);
        if (!tlv.WriteBlock(kOV5poolTagPari, pari, kOV5pariBytes)) return 0;
    }
    // The time stamp is cast to int for the TLV integer; a value above 0x7FFFFFFF goes out
    // negative and OV5DecodePoolData casts it back to the same uint32_t.
    if (data.hasTimestamp && !tlv.WriteInt(kOV5poolTagTimestamp, static_cast<int>(data.timestamp))) return 0;
    if (!data.accessPoints.empty()) {
        // All access points share one block of 24 bytes each, so three make 72; zero-initialising
        // it leaves bytes 18-19 of every record zero.
        std::vector<unsigned char> records(data.accessPoints.size() * OV5_POOL_ACCESS_POINT::kSize, 0);
        unsigned char* p = records.data();
        for (const OV5_POOL_ACCESS_POINT& ap : data.accessPoints) {
            PutName(p, ap.name);
            p[15] = ap.rpn;
            PutLE16(p + 16, ap.deviceType);
            PutLE32(p + 20, ap.deviceId);
            p += OV5_POOL_ACCESS_POINT::kSize;
        }
        if (!tlv.WriteBlock(kOV5poolTagAccessPoints, records.data(), static_cast<unsigned>(records.size()))) return 0;
    }
    if (!data.clients.empty()) {
        // Client records are 28 bytes each: the IPUI fills bytes 15-19, and bytes 22-23 stay zero
        // from the initialisation.
        std::vector<unsigned char> records(data.clients.size() * OV5_POOL_CLIENT::kSize, 0);
        unsigned char* p = records.data();
        for (const OV5_POOL_CLIENT& client : data.clients) {
            PutName(p, client.name);
            PutPari(p + 15, client.ipui);
            PutLE16(p + 20, client.deviceType);
            PutLE32(p + 24, client.deviceId);
            p += OV5_POOL_CLIENT::kSize;
        }
        if (!tlv.WriteBlock(kOV5poolTagClients, records.data(), static_cast<unsigned>(records.size()))) return 0;
    }
    // The returned length includes the end mark written here.
    if (!tlv.WriteEnd()) return 0;
    return tlv.Position();
}

bool OV5DecodePoolData(std::span<const unsigned char> bytes, OV5_POOL_DATA& data) {
    // Resetting first means a field missing from bytes reads as its default, and the member lists
    // hold only what this call decodes.
    data = OV5_POOL_DATA{};
    OVtlv tlv(bytes.data(), static_cast<unsigned>(bytes.size()));
    // Set by any record, even one with an unknown tag, so false means the reader could not step to
    // a single record.
    bool any = false;
    while (tlv.Next()) {
        any = true;
        const unsigned char* p = tlv.Data();
        const unsigned length = tlv.Length();
        switch (tlv.Tag()) {
            case kOV5poolTagName:
                data.hasName = true;
                // At most 63 bytes of the name record are scanned, and the scan stops earlier at a
                // zero.
                data.name = GetName(p, std::min<size_t>(length, kOV5poolNameReadLimit));
                break;
            case kOV5poolTagPari:
                // A PARI record shorter than five bytes is ignored and hasPari stays false; bytes
                // beyond the fifth are not read.
                if (length >= kOV5pariBytes) {
                    data.hasPari = true;
                    data.pari = GetPari(p);
                }
                break;
            case kOV5poolTagTimestamp: {
                int value = 0;
                if (tlv.ReadInt(value)) {
                    data.hasTimestamp = true;
                    data.timestamp = static_cast<uint32_t>(value);
                }
                break;
            }
            case kOV5poolTagAccessPoints:
                // Only whole 24-byte records are read: a 50-byte block yields two access points
                // and its last 2 bytes are ignored. Each further tag-11 record appends to the same
                // list.
                for (unsigned at = 0; at + OV5_POOL_ACCESS_POINT::kSize <= length; at += OV5_POOL_ACCESS_POINT::kSize) {
                    const unsigned char* r = p + at;
                    data.accessPoints.push_back(
                        {GetName(r, kOV5poolMemberNameBytes), r[15], GetLE16(r + 16), GetLE32(r + 20)});
                }
                break;
            case kOV5poolTagClients:
                // Only whole 28-byte records are read: a 60-byte block yields two clients and 4
                // bytes are ignored.
                for (unsigned at = 0; at + OV5_POOL_CLIENT::kSize <= length; at += OV5_POOL_CLIENT::kSize) {
                    const unsigned char* r = p + at;
                    data.clients.push_back(
                        {GetName(r, kOV5poolMemberNameBytes), GetPari(r + 15), GetLE16(r + 20), GetLE32(r + 24)});
                }
                break;
            default: break;
        }
    }
    return any;
}

bool OV5WriteClientPoolData(const OV5_CLIENT_POOL_DATA& data, OVtlv& tlv) {
    // Every field goes through container, which is built from the container tag and tlv. The &&
    // chain stops at the first write that does not fit and reports false.
    OVtlv container(kOV5clientPoolTagContainer, &tlv);
    unsigned char pari[kOV5pariBytes];
    PutPari(pari, data.pari);
    return container.WriteInt(kOV5clientPoolTagRegion, data.region) &&
           container.WriteInt(kOV5clientPoolTagConnectionType, data.connectionType) &&
           container.WriteBlock(kOV5clientPoolTagPari, pari, kOV5pariBytes) &&
           (!data.hasName || WriteName(container, kOV5clientPoolTagName, data.name)) &&
           container.WriteInt(kOV5clientPoolTagTimestamp, static_cast<int>(data.timestamp));
}

bool OV5ReadClientPoolData(OVtlv& tlv, OV5_CLIENT_POOL_DATA& data) {
    data = OV5_CLIENT_POOL_DATA{};
    // Without the container tag there is nothing to read, and data stays at its defaults.
    if (!tlv.Find(kOV5clientPoolTagContainer, true)) return false;
    // A separate reader over just the container's bytes, so the searches below look only inside
    // it.
    OVtlv container(tlv.Data(), tlv.Length());
    int value = 0;
    // Each field is optional: one that is not found keeps its default from the reset above.
    if (ReadInt(container, kOV5clientPoolTagRegion, value)) data.region = value;
    if (container.FindInt(kOV5clientPoolTagConnectionType, value)) data.connectionType = value;
    // A PARI shorter than five bytes leaves pari at 0.
    if (container.Find(kOV5clientPoolTagPari, true) && container.Length() >= kOV5pariBytes)
        data.pari = GetPari(container.Data());
    if (container.Find(kOV5clientPoolTagName, true)) {
        data.hasName = true;
        data.name = GetName(container.Data(), std::min<size_t>(container.Length(), kOV5poolNameReadLimit));
    }
    if (container.FindInt(kOV5clientPoolTagTimestamp, value)) data.timestamp = static_cast<uint32_t>(value);
    // true once the container exists, even if none of its fields were found.
    return true;
}

std::vector<unsigned char> OV5EncodePoolReadRequest(uint16_t offset) {
    // Only the offset, low byte first: 0x0102 becomes 02 01.
    std::vector<unsigned char> bytes(2);
    PutLE16(bytes.data(), offset);
    return bytes;
}

bool OV5DecodePoolReadAnswer(std::span<const unsigned char> bytes, OV5_POOL_READ_ANSWER& answer) {
    if (bytes.size() < 2) return false;
    answer.offset = GetLE16(bytes.data());
    // data points into bytes, so it is valid only while the caller's buffer is; an empty remainder
    // marks the end.
    answer.data = bytes.subspan(2);
    return true;
}

std::vector<unsigned char> OV5EncodePoolProgramChunk(uint16_t offset, std::span<const unsigned char> data) {
    // Two offset bytes, then data copied as given; its size is not limited here.
    std::vector<unsigned char> bytes(2 + data.size());
    PutLE16(bytes.data(), offset);
    std::copy(data.begin(), data.end(), bytes.begin() + 2);
    return bytes;
}

bool OV5DecodePoolProgramAnswer(std::span<const unsigned char> bytes, OV5_POOL_PROGRAM_ANSWER& answer) {
    // Bytes past the first four are not read.
    if (bytes.size() < 4) return false;
    answer.offset = GetLE16(bytes.data());
    answer.result = GetLE16(bytes.data() + 2);
    return true;
}

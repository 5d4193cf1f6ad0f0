/*
 * Reads and writes the per-device part records of a configuration-server packet, using the byte
 * layout the header describes. EncodeDevicePart writes the 8-byte header, then the data, then zero
 * padding up to a multiple of 4. EncodeEndOfParts reuses it with an empty part that carries the
 * end-of-list id. DecodeDevicePart reads the same layout back and checks the header and data
 * against the range before it reads them.
 */
#include "OV5devicePart.h"

#include <algorithm>
#include <cstring>

namespace {

void PutId(unsigned char* out, uint32_t id) {
    // Writes the id least significant byte first, so 0x01020304 becomes 04 03 02 01;
    // DecodeDevicePart puts it back together in the same order.
    for (unsigned i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(id >> (8 * i));
}

}  // namespace

unsigned EncodeDevicePart(const OV5_CONFIG_SERVER_DEVICE_PART& part, unsigned char* out, unsigned capacity) {
    const size_t length = part.data.size();
    // The length must fit the one-byte length field at offset 5; it is checked here before the
    // cast below would truncate it.
    if (length > OV5_CONFIG_SERVER_DEVICE_PART::kMaxData) return 0;
    const unsigned size = OV5devicePartSize(static_cast<unsigned>(length));
    if (out == nullptr || size > capacity) return 0;
    PutId(out, part.deviceId);
    out[4] = part.kind;
    out[5] = static_cast<unsigned char>(length);
    out[6] = part.sequence;
    out[7] = part.acknowledge;
    if (length != 0) std::memcpy(out + OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize, part.data.data(), length);
    // The padding is cleared: with 5 data bytes the size is 8 + 8 = 16, so out[13] to out[15] are
    // zeroed.
    std::fill(out + OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize + length, out + size, 0);
    return size;
}

unsigned EncodeEndOfParts(unsigned char* out, unsigned capacity) {
    OV5_CONFIG_SERVER_DEVICE_PART end;
    end.deviceId = OV5_CONFIG_SERVER_DEVICE_PART::kEndOfParts;
    return EncodeDevicePart(end, out, capacity);
}

unsigned DecodeDevicePart(const unsigned char* begin, const unsigned char* end, OV5_CONFIG_SERVER_DEVICE_PART& part,
                          const char** error) {
    // A null begin or a reversed range counts as zero bytes and fails the header check.
    const size_t available = begin != nullptr && end > begin ? static_cast<size_t>(end - begin) : 0;
    if (available < OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize) {
        if (error != nullptr) *error = "part header runs past the end";
        return 0;
    }
    const unsigned length = begin[5];
    if (available - OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize < length) {
        if (error != nullptr) *error = "part data runs past the end";
        return 0;
    }
    part.deviceId = static_cast<uint32_t>(begin[0]) | static_cast<uint32_t>(begin[1]) << 8 |
                    static_cast<uint32_t>(begin[2]) << 16 | static_cast<uint32_t>(begin[3]) << 24;
    part.kind = begin[4];
    part.sequence = begin[6];
    part.acknowledge = begin[7];
    const unsigned char* data = begin + OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize;
    part.data.assign(data, data + length);
    // The reported size may stop short of the padding: a 5-byte part in a 14-byte range reports
    // 14, not 16, so a caller stepping through the parts lands exactly on end.
    return static_cast<unsigned>(std::min<size_t>(OV5devicePartSize(length), available));
}

// The walk over the first record of each tag.
#include "OVtlvWalk.h"

#include <algorithm>
#include <vector>

#include "OVtlv.h"

OV5decodeStop OV5walkFirstRecords(std::span<const unsigned char> bytes,
                                  const std::function<void(unsigned, std::span<const unsigned char>)>& record) {
    OVtlv tlv(bytes.data(), static_cast<unsigned>(bytes.size()));
    std::vector<unsigned> seen;
    OV5decodeStop stop;
    while (tlv.Next()) {
        stop.offset = tlv.Position();
        if (std::find(seen.begin(), seen.end(), tlv.Tag()) != seen.end()) continue;
        seen.push_back(tlv.Tag());
        record(tlv.Tag(), std::span<const unsigned char>(tlv.Data(), tlv.Length()));
    }
    // The reader stops at an end mark, at the end, or before a record it
    // cannot take; only the last is a fault.
    stop.complete = stop.offset == bytes.size() || bytes[stop.offset] == 0x00;
    return stop;
}

bool OV5recordUnsigned(std::span<const unsigned char> data, unsigned& value) {
    if (data.empty()) return false;
    value = 0;
    for (unsigned char byte : data) value = (value << 8) | byte;
    return true;
}

bool OV5recordInt(std::span<const unsigned char> data, int& value) {
    unsigned bits = 0;
    if (!OV5recordUnsigned(data, bits)) return false;
    // Fewer than four bytes: the first one's sign fills the rest.
    if (data.size() < 4 && (data[0] & 0x80) != 0) bits |= ~0u << (8 * data.size());
    value = static_cast<int>(bits);
    return true;
}

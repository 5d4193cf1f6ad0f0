#pragma once
// The records a TLV reader yields, as values a test compares whole.
#include <vector>

#include "OVtlv.h"

struct TlvRecord {
    unsigned tag;
    std::vector<unsigned char> data;
    bool operator==(const TlvRecord&) const = default;
};

// Every record from the reader's position on, until Next() fails.
inline std::vector<TlvRecord> ReadTlvRecords(OVtlv& reader) {
    std::vector<TlvRecord> records;
    while (reader.Next()) records.push_back({reader.Tag(), {reader.Data(), reader.Data() + reader.Length()}});
    return records;
}

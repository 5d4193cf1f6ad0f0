#pragma once
// Reading a run of TLV records (OVtlv.h) into a plain record: the first
// record of each tag is handed on, and the reader says where it stopped.
#include <cstddef>
#include <functional>
#include <span>

// Where a decoder stopped: the offset of the first byte it did not take, and
// whether that is where the records end (the end of the bytes or an end
// mark) rather than the start of a record that is cut off or malformed.
struct OV5decodeStop {
    std::size_t offset = 0;
    bool complete = false;
};

// Calls `record` with the tag and the data of the first record of each tag,
// in the order they come; later records of a tag (after a reset mark) are
// skipped. The data lies within `bytes`.
OV5decodeStop OV5walkFirstRecords(std::span<const unsigned char> bytes,
                                  const std::function<void(unsigned, std::span<const unsigned char>)>& record);

// A record's data as a big-endian number of at most its last four bytes;
// false for an empty record.
bool OV5recordUnsigned(std::span<const unsigned char> data, unsigned& value);
// The same as OVtlv::ReadInt reads it: the first byte sign-extended.
bool OV5recordInt(std::span<const unsigned char> data, int& value);

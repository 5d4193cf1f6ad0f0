#pragma once
// What the fuzz targets share: the check that stops the fuzzer at a broken
// rule, and the reader of inputs made of records, each a control byte, a
// big-endian 16-bit length and that many bytes (cut at the input's end).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace fuzzinput {

// Stops the run, so that the fuzzer keeps the input that broke a rule.
inline void Check(bool condition) {
    if (!condition) std::abort();
}

struct Record {
    uint8_t control = 0;
    // Exactly the record's bytes, so that reads past them are caught.
    std::vector<unsigned char> bytes;
};

class Records {
public:
    Records(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}

    // The next record, at most `most` bytes of it; false at the input's end.
    bool Next(Record& record, size_t most = SIZE_MAX) {
        if (m_At + 3 > m_Size) return false;
        record.control = m_Data[m_At];
        const size_t length =
            std::min<size_t>(size_t{m_Data[m_At + 1]} << 8 | m_Data[m_At + 2], std::min(m_Size - m_At - 3, most));
        m_At += 3;
        record.bytes.assign(m_Data + m_At, m_Data + m_At + length);
        m_At += length;
        return true;
    }

private:
    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_At = 0;
};

}  // namespace fuzzinput

/*
 * Helpers that turn byte sequences into integers and back, in big-endian order (first byte most
 * significant) or little-endian order (first byte least significant); each Get reads exactly the
 * bytes its Put of the same width writes.
 */
#pragma once
// Reading and writing integers of a given byte order at a byte pointer; the
// callers check the room first.
#include <cstdint>

namespace ov5wire {

// Each byte is promoted to int before the shift and OR, and the cast keeps the low 16 bits; bytes
// 0x12 0x34 give 0x1234.
inline uint16_t GetBE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t GetBE32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint32_t GetLE32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// Bytes 0-3 form the low half and bytes 4-7 the high half; bytes 01 00 00 00 02 00 00 00 give
// 0x0000000200000001.
inline uint64_t GetLE64(const unsigned char* p) { return uint64_t{GetLE32(p)} | uint64_t{GetLE32(p + 4)} << 32; }

inline void PutBE16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void PutBE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline void PutLE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
// The low 32 bits go first, so all eight bytes come out least significant first, which GetLE64
// reads back unchanged.
inline void PutLE64(unsigned char* p, uint64_t v) {
    PutLE32(p, static_cast<uint32_t>(v));
    PutLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace ov5wire

/*
 * Converts a Uuid's fields to and from 16 bytes with the integer fields in big-endian order, and
 * to and from the 36-character hexadecimal text. GenerateGUID fills one from the system uuid
 * library's bytes through FromBinary.
 */
#include "Uuid.h"

#include <cstdio>
#include <uuid/uuid.h>

namespace {

void PutBigEndian32(unsigned char* out, uint32_t value) {
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

void PutBigEndian16(unsigned char* out, uint16_t value) {
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value);
}

uint32_t GetBigEndian32(const unsigned char* in) {
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

uint16_t GetBigEndian16(const unsigned char* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

}  // namespace

void Uuid::ToBinary(unsigned char* bytes) const {
    // Fixed byte order regardless of the host: Data1 0x12345678 is written as 12 34 56 78. Data4
    // is copied byte for byte.
    PutBigEndian32(bytes, Data1);
    PutBigEndian16(bytes + 4, Data2);
    PutBigEndian16(bytes + 6, Data3);
    for (int i = 0; i < 8; ++i) bytes[8 + i] = Data4[i];
}

void Uuid::FromBinary(const unsigned char* bytes) {
    Data1 = GetBigEndian32(bytes);
    Data2 = GetBigEndian16(bytes + 4);
    Data3 = GetBigEndian16(bytes + 6);
    for (int i = 0; i < 8; ++i) Data4[i] = bytes[8 + i];
}

void Uuid::ToStringBuffer(char* buffer) const {
    // The text is always 36 characters; the bound only guards the caller's buffer.
    std::snprintf(buffer, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(Data1),
                  static_cast<unsigned>(Data2), static_cast<unsigned>(Data3), Data4[0], Data4[1], Data4[2], Data4[3],
                  Data4[4], Data4[5], Data4[6], Data4[7]);
}

std::string Uuid::ToString() const {
    // 36 characters plus the terminator.
    char buffer[37];
    ToStringBuffer(buffer);
    return std::string(buffer);
}

Uuid& Uuid::FromString(const char* text) {
    // A null text leaves every field as it was.
    if (text == nullptr) return *this;
    // sscanf stores field by field and stops at the first mismatch, which is
    // exactly the "keep what did not parse" behaviour the value nodes rely on.
    std::sscanf(text, "%8x-%4hx-%4hx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &Data1, &Data2, &Data3, &Data4[0],
                &Data4[1], &Data4[2], &Data4[3], &Data4[4], &Data4[5], &Data4[6], &Data4[7]);
    return *this;
}

void GenerateGUID(Uuid& uuid) {
    uuid_t bytes;
    // uuid_t holds 16 bytes in the order FromBinary reads them, so the fields come out as the
    // library laid them down.
    uuid_generate(bytes);
    uuid.FromBinary(bytes);
}

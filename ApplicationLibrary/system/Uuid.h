#pragma once
#include <cstdint>
#include <string>

// A 128-bit identifier. Binary form is RFC 4122 byte order (big-endian fields),
// text form is 36 lower-case characters.
struct Uuid {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};

    void ToBinary(unsigned char* bytes) const;    // writes 16 bytes
    void FromBinary(const unsigned char* bytes);  // reads 16 bytes
    void ToStringBuffer(char* buffer) const;      // at least 37 bytes
    std::string ToString() const;
    Uuid& FromString(const char* text);  // fields after the first mismatch keep their values
    bool operator==(const Uuid& other) const = default;
};

void GenerateGUID(Uuid& uuid);

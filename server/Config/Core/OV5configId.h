#pragma once
// The 64-bit identity of a configuration. Its text is the upper and lower 32
// bits in lower-case hexadecimal, "%08x-%08x"; a UUID text is accepted too
// and gives the same number as the UUID's first eight bytes.
#include <cstdint>
#include <string>

#include "Uuid.h"
#include "jsObject.h"

extern const char* const _jsTYPE_OV5configId;

class OV5configId : public jsObject {
public:
    explicit OV5configId(const char* name, jsObject* parent = nullptr);
    ~OV5configId() override;

    bool IsObject() override;
    bool IsString() override;
    // Reads the long (UUID) or the short form. A text that cannot be read, or
    // gives all 64 bits set, leaves the value as it was; the node is
    // reassigned and marked changed in every case.
    bool SetString(const char* text) override;
    std::string Value() override;

    OV5configId& operator=(const Uuid& uuid);
    OV5configId& operator=(uint64_t value);
    using jsObject::operator=;

    // The text form equals `text` (jsObject::operator== compares the key instead).
    bool operator==(const std::string& text) const;
    bool operator==(uint64_t value) const { return m_Id == value; }
    bool operator==(const OV5configId& other) const { return m_Id == other.m_Id; }

    uint64_t GetValue() const { return m_Id; }
    bool HasValue() const { return m_Id != 0; }
    // 16 bytes: the value big-endian, twice.
    void ToBinary(unsigned char* bytes) const;
    // The value with its 16-bit words w3 w2 w1 w0 (most significant first)
    // rearranged to w0 w1 w3 w2, as device packets carry it.
    uint64_t ToNetwork() const;

    // The text form of `value` (17 characters).
    static std::string Format(uint64_t value);
    // Reads either text form; false when it cannot be read.
    static bool Parse(const char* text, uint64_t& value);

private:
    void Store(uint64_t value);

    uint64_t m_Id = 0;
};

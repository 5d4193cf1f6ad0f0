#pragma once
// The 40-bit identity of a radio, shown as five dash-separated bytes
// ("01-02-03-04-05", most significant first). Devices prefer its binary form.
#include <cstdint>
#include <string>

#include "jsObject.h"

extern const char* const _jsTYPE_OV5dectId;

class OV5dectId : public jsObject {
public:
    explicit OV5dectId(const char* name, jsObject* parent = nullptr);
    ~OV5dectId() override;

    bool IsObject() override;
    bool IsString() override;
    bool UseDataNotString() override;
    // Dashes are ignored; exactly ten hexadecimal digits must remain (other
    // characters count as 0). True only when the value changed.
    bool SetString(const char* text) override;
    // The bytes as one big-endian number; the low 40 bits are kept.
    void SetData(const unsigned char* bytes, int size) override;
    // Five bytes big-endian; 5, or 0 when the buffer is shorter.
    int GetData(unsigned char* bytes, int size) override;
    std::string Value() override;

    // Keeps the low 40 bits.
    virtual OV5dectId& operator=(uint64_t value);
    using jsObject::operator=;

    uint64_t GetValue() const { return m_Id; }
    // Ten upper-case hexadecimal digits, used as a child key.
    std::string ConvertToKey() const;

    static constexpr int kBytes = 5;

private:
    // Stores the low 40 bits and signals when they differ; true when they did.
    bool Store(uint64_t value);
    void UpdateText();

    char m_Text[20];
    uint64_t m_Id = 0;
};

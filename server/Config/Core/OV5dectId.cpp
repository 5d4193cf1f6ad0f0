/*
 * Holds a radio's 40-bit identity and keeps its dashed text form cached beside it. Every setter
 * ends in Store, which masks the value to 40 bits, refreshes the text and signals only on a real
 * change. The assignment and binary setters reassign the node first; the text setter does not.
 */
#include "OV5dectId.h"

#include <algorithm>
#include <cstdio>

#include "OV5hex.h"

const char* const _jsTYPE_OV5dectId = "OV5dectId";

namespace {
constexpr uint64_t kMask40 = (uint64_t{1} << 40) - 1;
constexpr size_t kDigits = 10;
}  // namespace

// Builds the text at once, so a fresh node shows 00-00-00-00-00.
OV5dectId::OV5dectId(const char* name, jsObject* parent) : jsObject(name, parent, _jsTYPE_OV5dectId) { UpdateText(); }

OV5dectId::~OV5dectId() = default;

bool OV5dectId::IsObject() { return false; }
bool OV5dectId::IsString() { return true; }
bool OV5dectId::UseDataNotString() { return true; }

void OV5dectId::UpdateText() {
    std::snprintf(m_Text, sizeof m_Text, "%02X-%02X-%02X-%02X-%02X", static_cast<unsigned>((m_Id >> 32) & 0xFF),
                  static_cast<unsigned>((m_Id >> 24) & 0xFF), static_cast<unsigned>((m_Id >> 16) & 0xFF),
                  static_cast<unsigned>((m_Id >> 8) & 0xFF), static_cast<unsigned>(m_Id & 0xFF));
}

bool OV5dectId::Store(uint64_t value) {
    value &= kMask40;
    if (value == m_Id) return false;
    m_Id = value;
    UpdateText();
    Changed(this, 0);
    return true;
}

OV5dectId& OV5dectId::operator=(uint64_t value) {
    Reassign();
    Store(value);
    return *this;
}

void OV5dectId::SetData(const unsigned char* bytes, int size) {
    uint64_t value = 0;
    // Example: six bytes 01 to 06 fold to 0x010203040506, and Store keeps 0x0203040506, the last
    // five bytes.
    for (int i = 0; bytes && i < size; ++i) value = (value << 8) | bytes[i];
    Reassign();
    Store(value);
}

int OV5dectId::GetData(unsigned char* bytes, int size) {
    if (!bytes || size < kBytes) return 0;
    for (int i = 0; i < kBytes; ++i) bytes[i] = static_cast<unsigned char>(m_Id >> (8 * (kBytes - 1 - i)));
    return kBytes;
}

bool OV5dectId::SetString(const char* text) {
    if (!text) return false;
    char digits[kDigits];
    size_t count = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '-') continue;
        // An eleventh character that is not a dash is refused before it can overrun the
        // ten-character buffer.
        if (count == kDigits) return false;  // too long
        digits[count++] = *p;
    }
    if (count != kDigits) return false;
    uint64_t value = 0;
    // Other characters count as 0.
    for (char c : digits) value = (value << 4) | static_cast<uint64_t>(std::max(OV5hexDigit(c), 0));
    return Store(value);
}

std::string OV5dectId::Value() { return m_Text; }

std::string OV5dectId::ConvertToKey() const {
    char key[24];
    // The value never exceeds 40 bits, so this always gives exactly ten zero-padded digits;
    // 0x0102030405 gives "0102030405".
    std::snprintf(key, sizeof key, "%010llX", static_cast<unsigned long long>(m_Id));
    return key;
}

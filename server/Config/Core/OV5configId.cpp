/*
 * Holds a configuration's 64-bit identity as a tree node whose text is its value. Text comes in
 * through Parse and goes out through Format. Parse reads either the short form or a UUID's first
 * eight bytes, and the UUID assignment folds those same eight bytes, so both routes give one
 * number. Store handles every numeric assignment: it signals a change when the node was unassigned
 * or when the value differs.
 */
#include "OV5configId.h"

#include <cstdio>
#include <cstring>

const char* const _jsTYPE_OV5configId = "OV5configId";

namespace {
constexpr size_t kUuidTextMinimum = 24;  // shorter texts are read in the short form
constexpr uint64_t kAllOnes = ~uint64_t{0};
}  // namespace

OV5configId::OV5configId(const char* name, jsObject* parent) : jsObject(name, parent, _jsTYPE_OV5configId) {}

OV5configId::~OV5configId() = default;

bool OV5configId::IsObject() { return false; }
bool OV5configId::IsString() { return true; }

bool OV5configId::Parse(const char* text, uint64_t& value) {
    if (!text) return false;
    unsigned first = 0, second = 0, third = 0;
    // A UUID text has 36 characters and the short form has 17, so the length picks the form.
    // Example: "12345678-9abc-def0-…" gives 0x123456789ABCDEF0.
    if (std::strlen(text) >= kUuidTextMinimum) {
        if (std::sscanf(text, "%8x-%4x-%4x", &first, &second, &third) != 3) return false;
        value = (uint64_t{first} << 32) | (uint64_t{second} << 16) | third;
        return true;
    }
    if (std::sscanf(text, "%8x-%8x", &first, &second) != 2) return false;
    value = (uint64_t{first} << 32) | second;
    return true;
}

std::string OV5configId::Format(uint64_t value) {
    // The 17 characters and the terminator fit in 20 bytes.
    char text[20];
    std::snprintf(text, sizeof text, "%08x-%08x", static_cast<unsigned>(value >> 32),
                  static_cast<unsigned>(value & 0xFFFFFFFFu));
    return text;
}

bool OV5configId::SetString(const char* text) {
    uint64_t value = 0;
    if (Parse(text, value) && value != kAllOnes) m_Id = value;
    m_Unassigned = false;
    Changed(this, 0);
    return true;
}

std::string OV5configId::Value() { return Format(m_Id); }

void OV5configId::Store(uint64_t value) {
    // The first store after unassignment signals even when the value equals the current one. Later
    // stores signal only when the value differs.
    if (m_Unassigned) {
        m_Unassigned = false;
    } else if (value == m_Id) {
        return;
    }
    m_Id = value;
    Changed(this, 0);
}

OV5configId& OV5configId::operator=(const Uuid& uuid) {
    unsigned char bytes[16];
    uuid.ToBinary(bytes);
    uint64_t value = 0;
    // Folds the first eight bytes big-endian, which gives the same number Parse reads from the
    // UUID's text.
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    Store(value);
    return *this;
}

OV5configId& OV5configId::operator=(uint64_t value) {
    Store(value);
    return *this;
}

bool OV5configId::operator==(const std::string& text) const { return Format(m_Id) == text; }

void OV5configId::ToBinary(unsigned char* bytes) const {
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(m_Id >> (56 - 8 * i));
        bytes[8 + i] = bytes[i];
    }
}

uint64_t OV5configId::ToNetwork() const {
    const uint64_t w0 = m_Id & 0xFFFF;
    const uint64_t w1 = (m_Id >> 16) & 0xFFFF;
    const uint64_t w2 = (m_Id >> 32) & 0xFFFF;
    const uint64_t w3 = (m_Id >> 48) & 0xFFFF;
    // Example: 0x1111222233334444 becomes 0x4444333311112222.
    return (w0 << 48) | (w1 << 32) | (w3 << 16) | w2;
}

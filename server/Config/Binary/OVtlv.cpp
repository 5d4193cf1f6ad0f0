#include "OVtlv.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned char ResetMark = 0x10;
constexpr unsigned char EndMark = 0x00;
constexpr unsigned FirstExtensionCode = 12;

// Extension bytes needed for a value (0 when it fits into the nibble).
unsigned FieldSize(unsigned value) {
    if (value < FirstExtensionCode) return 0;
    if (value < 0x100u) return 1;
    if (value < 0x10000u) return 2;
    if (value < 0x1000000u) return 3;
    return 4;
}

// Bytes of the shortest two's complement form that keeps the sign.
unsigned IntSize(int value) {
    if (value >= -128 && value <= 127) return 1;
    if (value >= -32768 && value <= 32767) return 2;
    if (value >= -8388608 && value <= 8388607) return 3;
    return 4;
}

}  // namespace

OVtlv::OVtlv(unsigned char* buffer, unsigned size, bool writeMode)
    : m_buffer(buffer), m_size(buffer ? size : 0), m_writeMode(writeMode) {}

// A reader never writes into its buffer, so dropping const here is safe.
OVtlv::OVtlv(const unsigned char* buffer, unsigned size) : OVtlv(const_cast<unsigned char*>(buffer), size, false) {}

OVtlv::OVtlv(unsigned tag, OVtlv* parent) : m_parent(parent) {
    if (!parent) return;
    m_writeMode = parent->m_writeMode;
    if (m_writeMode) {
        m_buffer = parent->Create(tag);
        if (m_buffer) {
            m_size = parent->ChildCapacity();
            m_ownsSlot = true;
        }
    } else if (parent->Find(tag, true)) {
        m_buffer = parent->m_data;
        m_size = parent->m_length;
    }
}

OVtlv::~OVtlv() {
    if (m_ownsSlot) m_parent->Close(m_position);
}

// ---------------------------------------------------------------- writing

bool OVtlv::CanWrite() const { return m_writeMode && m_buffer && !m_childOpen; }

// Every record must leave one byte free for the end mark.
bool OVtlv::Fits(std::uint64_t bytes) const { return std::uint64_t(m_position) + bytes < m_size; }

unsigned OVtlv::HeaderSize(unsigned tag, unsigned length) const {
    unsigned base = m_tag;
    unsigned size = 1;
    if (base >= tag) {
        base = 0;
        size += 1;  // reset mark
    }
    return size + FieldSize(tag - base) + FieldSize(length);
}

// Unchecked: the caller made sure HeaderSize() bytes fit.
void OVtlv::PutHeader(unsigned tag, unsigned length) {
    if (m_tag >= tag) {
        m_buffer[m_position++] = ResetMark;
        m_tag = 0;
    }
    unsigned headerAt = m_position++;
    unsigned tagCode = PutField(tag - m_tag);
    unsigned lengthCode = PutField(length);
    m_buffer[headerAt] = static_cast<unsigned char>(lengthCode << 4 | tagCode);
    m_tag = tag;
}

unsigned OVtlv::PutField(unsigned value) {
    unsigned bytes = FieldSize(value);
    for (unsigned i = bytes; i > 0; --i) m_buffer[m_position++] = static_cast<unsigned char>(value >> (8 * (i - 1)));
    return bytes == 0 ? value : FirstExtensionCode - 1 + bytes;
}

unsigned OVtlv::WriteField(unsigned value) {
    unsigned bytes = FieldSize(value);
    if (bytes == 0) return value;
    if (!CanWrite() || std::uint64_t(m_position) + bytes > m_size) return 0;
    return PutField(value);
}

bool OVtlv::WriteHeader(unsigned tag, unsigned length) {
    if (!CanWrite() || tag == 0 || !Fits(HeaderSize(tag, length))) return false;
    PutHeader(tag, length);
    return true;
}

bool OVtlv::WriteBlock(unsigned tag, const unsigned char* data, unsigned length) {
    if (!CanWrite() || tag == 0 || (length > 0 && !data)) return false;
    if (!Fits(std::uint64_t(HeaderSize(tag, length)) + length)) return false;
    PutHeader(tag, length);
    if (length > 0) std::memcpy(m_buffer + m_position, data, length);
    m_position += length;
    return true;
}

bool OVtlv::WriteInt(unsigned tag, int value) {
    unsigned char bytes[4];
    unsigned count = IntSize(value);
    auto bits = static_cast<std::uint32_t>(value);
    for (unsigned i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * (count - 1 - i)));
    return WriteBlock(tag, bytes, count);
}

bool OVtlv::WriteEnd() {
    if (!CanWrite() || m_position >= m_size) return false;
    m_buffer[m_position++] = EndMark;
    return true;
}

void OVtlv::Zero(std::uint64_t from, std::uint64_t to) {
    to = std::min<std::uint64_t>(to, m_size);
    if (from < to) std::memset(m_buffer + from, 0, to - from);
}

unsigned OVtlv::ChildCapacity() const {
    unsigned remaining = m_size - m_position;
    return remaining > ChildReserve ? remaining - ChildReserve : 0;
}

unsigned char* OVtlv::Create(unsigned tag) {
    if (!CanWrite() || tag == 0) return nullptr;
    // The tag is parked at the write position (least significant byte first)
    // until Close writes the real header there; only what fits is stored.
    Zero(m_position, std::uint64_t(m_position) + ChildReserve);
    for (unsigned i = 0; i < 4 && m_position + i < m_size; ++i)
        m_buffer[m_position + i] = static_cast<unsigned char>(tag >> (8 * i));
    std::uint64_t childStart = std::min<std::uint64_t>(std::uint64_t(m_position) + ChildReserve, m_size);
    Zero(childStart, m_size);
    m_childOpen = true;
    m_childTag = tag;
    return m_buffer + childStart;
}

bool OVtlv::Close(unsigned childLength) {
    if (!m_childOpen) return false;
    m_childOpen = false;
    unsigned tag = m_childTag;
    bool fits = childLength <= ChildCapacity() && Fits(std::uint64_t(HeaderSize(tag, childLength)) + childLength);
    if (!fits) {
        // Drop the placeholder and whatever the child wrote.
        Zero(m_position, m_size);
        return false;
    }
    unsigned childStart = m_position + ChildReserve;
    PutHeader(tag, childLength);
    if (childLength > 0) std::memmove(m_buffer + m_position, m_buffer + childStart, childLength);
    m_position += childLength;
    // The header is at most ChildReserve bytes shorter than the gap, so this
    // also clears the stale tail of the moved bytes.
    Zero(m_position, std::uint64_t(m_position) + ChildReserve);
    return true;
}

unsigned char* OVtlv::IncreaseBuffer(unsigned char* newBuffer, unsigned newSize) {
    // A nested container's bytes must stay inside its parent, and an open
    // child points into the current buffer.
    if (!m_writeMode || m_parent || m_childOpen || !newBuffer || newSize <= m_size) return newBuffer;
    if (m_size > 0) std::memcpy(newBuffer, m_buffer, m_size);
    std::memset(newBuffer + m_size, 0, newSize - m_size);
    unsigned char* old = m_buffer;
    m_buffer = newBuffer;
    m_size = newSize;
    return old;
}

// ---------------------------------------------------------------- reading

void OVtlv::Rewind() {
    m_position = 0;
    m_tag = 0;
    m_length = 0;
    m_data = nullptr;
}

// Reads a field of the given code; false when its extension is cut off.
bool OVtlv::ReadField(unsigned code, unsigned& value) {
    if (code < FirstExtensionCode) {
        value = code;
        return true;
    }
    unsigned bytes = code - (FirstExtensionCode - 1);
    if (m_size - m_position < bytes) return false;
    value = 0;
    for (unsigned i = 0; i < bytes; ++i) value = value << 8 | m_buffer[m_position++];
    return true;
}

bool OVtlv::Next() {
    m_length = 0;
    m_data = nullptr;
    if (m_position >= m_size) {
        Rewind();
        return false;
    }
    unsigned char header = m_buffer[m_position++];
    if ((header & 0x0F) == 0) {
        if (header != ResetMark) return false;  // end mark
        m_tag = 0;
        if (m_position >= m_size) return false;
        header = m_buffer[m_position++];
    }
    unsigned difference = 0;
    unsigned length = 0;
    if (!ReadField(header & 0x0F, difference) || !ReadField(header >> 4, length)) {
        m_position = m_size;
        return false;
    }
    m_tag += difference;
    if (length > m_size - m_position) {
        m_position = m_size;
        return false;
    }
    m_data = m_buffer + m_position;
    m_length = length;
    m_position += length;
    return true;
}

bool OVtlv::Find(unsigned tag, bool fromStart) {
    if (fromStart || m_tag > tag) {
        Rewind();
    } else if (m_data && m_tag == tag) {
        return true;
    }
    while (Next()) {
        if (m_tag == tag) return true;
    }
    return false;
}

bool OVtlv::ReadInt(int& value) const {
    if (!m_data || m_length == 0) return false;
    std::uint32_t bits = (m_data[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (unsigned i = 0; i < m_length; ++i) bits = bits << 8 | m_data[i];
    value = static_cast<int>(bits);
    return true;
}

bool OVtlv::FindInt(unsigned tag, int& value) { return Find(tag, true) && ReadInt(value); }

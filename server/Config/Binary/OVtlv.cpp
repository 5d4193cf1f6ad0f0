/*
 * Implements a compact TLV container over a caller-owned byte buffer. A header byte holds a
 * tag-difference code in its low nibble and a length code in its high nibble; values of 12 or more
 * need 1-4 big-endian extension bytes. Tags are stored as the difference from the previous record,
 * a reset mark restarts them from 0, and a zero byte ends the records. Writers append within a
 * fixed size and always keep one byte for the end mark. A nested writer writes behind a reserved
 * gap, and its destructor's Close moves its bytes down behind the real header. Readers step
 * through records with Next and keep a running tag.
 */
#include "OVtlv.h"

#include <algorithm>
#include <cstring>

namespace {

// A header with tag code 0 and length code 1; Next reads it as a reset of the running tag.
constexpr unsigned char ResetMark = 0x10;
constexpr unsigned char EndMark = 0x00;
// Codes 12 to 15 stand for 1 to 4 extension bytes; values 0 to 11 fit in the nibble itself.
constexpr unsigned FirstExtensionCode = 12;

// Extension bytes needed for a value (0 when it fits into the nibble).
unsigned FieldSize(unsigned value) {
    // Example: 300 needs 2 extension bytes and gets code 13.
    if (value < FirstExtensionCode) return 0;
    if (value < 0x100u) return 1;
    if (value < 0x10000u) return 2;
    if (value < 0x1000000u) return 3;
    return 4;
}

// Bytes of the shortest two's complement form that keeps the sign.
unsigned IntSize(int value) {
    // Example: 200 needs 2 bytes (00 C8), since one byte would read back as negative.
    if (value >= -128 && value <= 127) return 1;
    if (value >= -32768 && value <= 32767) return 2;
    if (value >= -8388608 && value <= 8388607) return 3;
    return 4;
}

}  // namespace

// Without a buffer the size is 0, so every read and write fails.
OVtlv::OVtlv(unsigned char* buffer, unsigned size, bool writeMode)
    : m_Buffer(buffer), m_Size(buffer ? size : 0), m_WriteMode(writeMode) {}

// A reader never writes into its buffer, so dropping const here is safe.
OVtlv::OVtlv(const unsigned char* buffer, unsigned size) : OVtlv(const_cast<unsigned char*>(buffer), size, false) {}

// Writing: the child fills the parent's area behind the reserved gap. Reading: the child covers
// the value of the parent's first record with that tag; without such a record its buffer stays
// null.
OVtlv::OVtlv(unsigned tag, OVtlv* parent) : m_Parent(parent) {
    if (!parent) return;
    m_WriteMode = parent->m_WriteMode;
    if (m_WriteMode) {
        m_Buffer = parent->Create(tag);
        if (m_Buffer) {
            m_Size = parent->ChildCapacity();
            m_OwnsSlot = true;
        }
    } else if (parent->Find(tag, true)) {
        m_Buffer = parent->m_Data;
        m_Size = parent->m_Length;
    }
}

OVtlv::~OVtlv() {
    // Its write position is the child's length. The parent accepts no writes until this runs.
    if (m_OwnsSlot) m_Parent->Close(m_Position);
}

// ---------------------------------------------------------------- writing

bool OVtlv::CanWrite() const { return m_WriteMode && m_Buffer && !m_ChildOpen; }

// Every record must leave one byte free for the end mark.
bool OVtlv::Fits(std::uint64_t bytes) const { return std::uint64_t(m_Position) + bytes < m_Size; }

// Example: running tag 5, tag 8 and length 20 give 1 + 0 + 1 = 2 bytes. Tag 3 would first need a
// reset mark, for 3 bytes.
unsigned OVtlv::HeaderSize(unsigned tag, unsigned length) const {
    unsigned base = m_Tag;
    unsigned size = 1;
    if (base >= tag) {
        base = 0;
        size += 1;  // reset mark
    }
    return size + FieldSize(tag - base) + FieldSize(length);
}

// Unchecked: the caller made sure HeaderSize() bytes fit.
void OVtlv::PutHeader(unsigned tag, unsigned length) {
    if (m_Tag >= tag) {
        m_Buffer[m_Position++] = ResetMark;
        m_Tag = 0;
    }
    unsigned headerAt = m_Position++;
    // Tag extension bytes come before length extension bytes, the order ReadField reads them back.
    // Example: difference 3 and length 20 give C3 14.
    unsigned tagCode = PutField(tag - m_Tag);
    unsigned lengthCode = PutField(length);
    m_Buffer[headerAt] = static_cast<unsigned char>(lengthCode << 4 | tagCode);
    m_Tag = tag;
}

unsigned OVtlv::PutField(unsigned value) {
    unsigned bytes = FieldSize(value);
    for (unsigned i = bytes; i > 0; --i) m_Buffer[m_Position++] = static_cast<unsigned char>(value >> (8 * (i - 1)));
    // Example: 300 writes 01 2C and returns code 13.
    return bytes == 0 ? value : FirstExtensionCode - 1 + bytes;
}

unsigned OVtlv::WriteField(unsigned value) {
    unsigned bytes = FieldSize(value);
    if (bytes == 0) return value;
    if (!CanWrite() || std::uint64_t(m_Position) + bytes > m_Size) return 0;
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
    if (length > 0) std::memcpy(m_Buffer + m_Position, data, length);
    m_Position += length;
    return true;
}

bool OVtlv::WriteInt(unsigned tag, int value) {
    unsigned char bytes[4];
    unsigned count = IntSize(value);
    auto bits = static_cast<std::uint32_t>(value);
    // Most significant byte first; ReadInt sign-extends from the first byte's top bit.
    for (unsigned i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * (count - 1 - i)));
    return WriteBlock(tag, bytes, count);
}

bool OVtlv::WriteEnd() {
    // The end mark may take the byte that Fits keeps free.
    if (!CanWrite() || m_Position >= m_Size) return false;
    m_Buffer[m_Position++] = EndMark;
    return true;
}

void OVtlv::Zero(std::uint64_t from, std::uint64_t to) {
    to = std::min<std::uint64_t>(to, m_Size);
    if (from < to) std::memset(m_Buffer + from, 0, to - from);
}

unsigned OVtlv::ChildCapacity() const {
    unsigned remaining = m_Size - m_Position;
    // The gap for the header is held back from what the child may use.
    return remaining > ChildReserve ? remaining - ChildReserve : 0;
}

unsigned char* OVtlv::Create(unsigned tag) {
    if (!CanWrite() || tag == 0) return nullptr;
    // The tag is parked at the write position (least significant byte first)
    // until Close writes the real header there; only what fits is stored.
    Zero(m_Position, std::uint64_t(m_Position) + ChildReserve);
    for (unsigned i = 0; i < 4 && m_Position + i < m_Size; ++i)
        m_Buffer[m_Position + i] = static_cast<unsigned char>(tag >> (8 * i));
    // Everything from the child's start to the end is zeroed, so the child begins on a clean area.
    std::uint64_t childStart = std::min<std::uint64_t>(std::uint64_t(m_Position) + ChildReserve, m_Size);
    Zero(childStart, m_Size);
    m_ChildOpen = true;
    m_ChildTag = tag;
    return m_Buffer + childStart;
}

bool OVtlv::Close(unsigned childLength) {
    if (!m_ChildOpen) return false;
    m_ChildOpen = false;
    unsigned tag = m_ChildTag;
    // The child must also fit with its header in the parent's own space, leaving the end-mark
    // byte.
    bool fits = childLength <= ChildCapacity() && Fits(std::uint64_t(HeaderSize(tag, childLength)) + childLength);
    if (!fits) {
        // Drop the placeholder and whatever the child wrote.
        Zero(m_Position, m_Size);
        return false;
    }
    unsigned childStart = m_Position + ChildReserve;
    PutHeader(tag, childLength);
    // The areas can overlap, hence memmove.
    if (childLength > 0) std::memmove(m_Buffer + m_Position, m_Buffer + childStart, childLength);
    m_Position += childLength;
    // The header is at most ChildReserve bytes shorter than the gap, so this
    // also clears the stale tail of the moved bytes.
    Zero(m_Position, std::uint64_t(m_Position) + ChildReserve);
    return true;
}

unsigned char* OVtlv::IncreaseBuffer(unsigned char* newBuffer, unsigned newSize) {
    // A nested container's bytes must stay inside its parent, and an open
    // child points into the current buffer.
    if (!m_WriteMode || m_Parent || m_ChildOpen || !newBuffer || newSize <= m_Size) return newBuffer;
    if (m_Size > 0) std::memcpy(newBuffer, m_Buffer, m_Size);
    std::memset(newBuffer + m_Size, 0, newSize - m_Size);
    unsigned char* old = m_Buffer;
    m_Buffer = newBuffer;
    m_Size = newSize;
    return old;
}

// ---------------------------------------------------------------- reading

void OVtlv::Rewind() {
    m_Position = 0;
    m_Tag = 0;
    m_Length = 0;
    m_Data = nullptr;
}

// Reads a field of the given code; false when its extension is cut off.
bool OVtlv::ReadField(unsigned code, unsigned& value) {
    if (code < FirstExtensionCode) {
        value = code;
        return true;
    }
    unsigned bytes = code - (FirstExtensionCode - 1);
    // The position never passes m_Size, so this difference cannot underflow.
    if (m_Size - m_Position < bytes) return false;
    value = 0;
    for (unsigned i = 0; i < bytes; ++i) value = value << 8 | m_Buffer[m_Position++];
    return true;
}

bool OVtlv::Next() {
    m_Length = 0;
    m_Data = nullptr;
    // Running out of bytes rewinds, so a later Next starts again from the first record.
    if (m_Position >= m_Size) {
        Rewind();
        return false;
    }
    unsigned char header = m_Buffer[m_Position++];
    if ((header & 0x0F) == 0) {
        // Any other byte with a zero low nibble, the end mark among them, ends the reading.
        if (header != ResetMark) return false;  // end mark
        m_Tag = 0;
        if (m_Position >= m_Size) return false;
        header = m_Buffer[m_Position++];
    }
    unsigned difference = 0;
    unsigned length = 0;
    if (!ReadField(header & 0x0F, difference) || !ReadField(header >> 4, length)) {
        // A cut-off header or value moves to the end, so the following Next rewinds.
        m_Position = m_Size;
        return false;
    }
    m_Tag += difference;
    if (length > m_Size - m_Position) {
        m_Position = m_Size;
        return false;
    }
    m_Data = m_Buffer + m_Position;
    m_Length = length;
    m_Position += length;
    return true;
}

bool OVtlv::Find(unsigned tag, bool fromStart) {
    // Starts over when asked, or when the reader is already past the tag; if it sits on a record
    // with that tag, that record is kept.
    if (fromStart || m_Tag > tag) {
        Rewind();
    } else if (m_Data && m_Tag == tag) {
        return true;
    }
    while (Next()) {
        if (m_Tag == tag) return true;
    }
    return false;
}

bool OVtlv::ReadInt(int& value) const {
    if (!m_Data || m_Length == 0) return false;
    // Starting from all ones when the first byte's top bit is set extends the sign: FF gives -1,
    // 00 C8 gives 200.
    std::uint32_t bits = (m_Data[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (unsigned i = 0; i < m_Length; ++i) bits = bits << 8 | m_Data[i];
    value = static_cast<int>(bits);
    return true;
}

bool OVtlv::FindInt(unsigned tag, int& value) { return Find(tag, true) && ReadInt(value); }

#pragma once
// Compact tag-length-value container exchanged with the devices.
//
// Wire format of one record:
//   header byte      low nibble: tag code, high nibble: length code
//   tag extension    0-4 bytes, big-endian, when the tag code is 12-15
//   length extension 0-4 bytes, big-endian, when the length code is 12-15
//   data             length bytes
// A code 0-11 is the value itself; 12-15 means the value follows in 1-4 bytes.
// The tag value is the difference to the previous record's tag (increasing
// within a run). 0x10 is a reset mark (running tag back to 0), 0x00 the end
// mark; any other header with tag code 0 also ends reading.
//
// An OVtlv works in place over a byte buffer owned by the caller. Writers keep
// at least one byte free after every record so that the end mark always fits
// (WriteEnd). A failed write leaves the container exactly as it was.
#include <cstdint>

class OVtlv {
public:
    // Top-level container. size is the capacity when writing, the data length
    // when reading.
    OVtlv(unsigned char* buffer, unsigned size, bool writeMode);
    // Top-level reader over bytes the container must never modify.
    OVtlv(const unsigned char* buffer, unsigned size);
    // Nested container for one tag of the parent, in the parent's mode. A
    // writer places its bytes inside the parent's buffer and is closed into the
    // parent by the destructor; a reader reads the data of the parent's record
    // with that tag (empty when there is none).
    OVtlv(unsigned tag, OVtlv* parent);
    ~OVtlv();

    OVtlv(const OVtlv&) = delete;
    OVtlv& operator=(const OVtlv&) = delete;

    // Room a nested writer reserves in front of its bytes: the longest header
    // (1 + 4 + 4) plus a reset mark.
    static constexpr unsigned ChildReserve = 10;

    // --- writing ---
    bool WriteHeader(unsigned tag, unsigned length);
    // Appends the extension bytes for value and returns its nibble code. For a
    // value of 12 or more that does not fit (or in read mode) nothing is
    // written and 0 is returned.
    unsigned WriteField(unsigned value);
    bool WriteBlock(unsigned tag, const unsigned char* data, unsigned length);
    // Shortest big-endian two's complement form (1 to 4 bytes).
    bool WriteInt(unsigned tag, int value);
    // Appends the end mark 0x00 (a finished top-level container).
    bool WriteEnd();

    // Opens a child area for tag (as used by the nested constructor): returns
    // the start of the child's bytes, or nullptr in read mode, without a
    // buffer, for tag 0 or while another child is open. The child may use
    // ChildCapacity() bytes; Close then turns it into a record of the parent.
    unsigned char* Create(unsigned tag);
    unsigned ChildCapacity() const;
    // Closes the open child with the given number of bytes written. On failure
    // the child's bytes are discarded and the position stays where it was.
    bool Close(unsigned childLength);

    // Moves a top-level writer to a larger buffer: copies the current bytes,
    // zeroes the rest and returns the old buffer for the caller to release.
    // When nothing is adopted (read mode, nested container, open child, no new
    // buffer or not larger) the new buffer is returned unchanged.
    unsigned char* IncreaseBuffer(unsigned char* newBuffer, unsigned newSize);

    // --- reading ---
    // Reads the next record; false at the end, at an end mark or on a
    // malformed/truncated record. Running past the end rewinds the reader.
    bool Next();
    // Looks for a record with tag, from the start or onwards from the current
    // record.
    bool Find(unsigned tag, bool fromStart);
    // Current record as an integer (big-endian, first byte sign-extended).
    // False when there is no current record or it is empty.
    bool ReadInt(int& value) const;
    // Find(tag, true) followed by ReadInt.
    bool FindInt(unsigned tag, int& value);

    // --- state ---
    OVtlv* Parent() const { return m_Parent; }
    unsigned char* Buffer() const { return m_Buffer; }
    unsigned Size() const { return m_Size; }
    unsigned Position() const { return m_Position; }
    bool IsWriteMode() const { return m_WriteMode; }
    // Reading: tag of the current record; writing: tag of the last record.
    unsigned Tag() const { return m_Tag; }
    // Current record's data (nullptr before the first record / after a failure).
    unsigned Length() const { return m_Length; }
    const unsigned char* Data() const { return m_Data; }

private:
    bool CanWrite() const;
    bool Fits(std::uint64_t bytes) const;
    unsigned HeaderSize(unsigned tag, unsigned length) const;
    void PutHeader(unsigned tag, unsigned length);
    unsigned PutField(unsigned value);
    bool ReadField(unsigned code, unsigned& value);
    void Zero(std::uint64_t from, std::uint64_t to);
    void Rewind();

    OVtlv* m_Parent = nullptr;
    unsigned char* m_Buffer = nullptr;
    unsigned m_Size = 0;
    unsigned m_Position = 0;
    bool m_WriteMode = false;
    unsigned m_Tag = 0;
    unsigned m_Length = 0;
    unsigned char* m_Data = nullptr;

    // Writer side of nesting: the child currently open in this container, and
    // whether this container holds an open slot in its parent.
    bool m_ChildOpen = false;
    unsigned m_ChildTag = 0;
    bool m_OwnsSlot = false;
};

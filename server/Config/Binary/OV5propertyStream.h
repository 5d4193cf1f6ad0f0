#pragma once
// Property streams: changed properties and commands exchanged with a device.
//
// Records (multi-byte integers little-endian unless noted; "current" is the
// running property address, 0 at the start of every decoded block):
//   0x00-0x7F            property current+nibble, value = bits 4-6 (-4..3)
//   0x8n len data        property current+n carrying len bytes
//   0x9n b               property current+n, signed 8-bit value
//   0xAn b0 b1           property current+n, signed 16-bit value
//   0xBn b0 b1 b2 b3     property current+n, 32-bit value
//   0xCn                 current := n*16
//   0xDn b1              current := b1*256 + n*16
//   0xEn b1 b2 b3        current := b3<<24 | b2<<16 | b1<<8 | n*16
//   0xF0 L cmd(BE) data  command, L counts command and data (L-2 data bytes)
//   0xF1 L(BE,2) cmd data
//   0xF2-0xF7 cmd data   short command, L = first byte AND 7
//   0xF8-0xFF            invalid
// A property record makes its address the current address.
#include <cstdint>
#include <vector>

class OV5propertyStreamBuffer {
public:
    // Area size used by devices and network items.
    static constexpr unsigned DeviceCapacity = 140;

    explicit OV5propertyStreamBuffer(unsigned capacity = DeviceCapacity);

    // Appends a property record (and a base record when the address is not
    // within 15 above the current address). With data, value is the byte
    // count (0 to 255). All or nothing: false, with the buffer unchanged, when
    // the records do not fit.
    bool AddProperty(unsigned address, int value, const unsigned char* data);
    // Appends a command record (command 0 to 0xFFFF; without data the length
    // counts as 0). All or nothing, like AddProperty.
    bool AddCommand(unsigned command, const unsigned char* data, unsigned length);

    // Empties the buffer (length 0, current address 0).
    void Clear();

    const unsigned char* Data() const { return m_Data.data(); }
    unsigned Length() const { return m_Length; }
    unsigned Capacity() const { return static_cast<unsigned>(m_Data.size()); }
    unsigned CurrentAddress() const { return m_CurrentAddress; }

private:
    bool Append(const unsigned char* bytes, unsigned count, const unsigned char* data, unsigned dataLength);

    std::vector<unsigned char> m_Data;
    unsigned m_Length = 0;
    unsigned m_CurrentAddress = 0;
};

// Decodes the records of one received block and hands each to the owner.
// Owners derive from this class; a callback returning false defers its record:
// decoding stops and the next HandlePacketNext() call starts with that record
// again.
class OV5propertyStreamHandler {
public:
    virtual ~OV5propertyStreamHandler() = default;

    // value is the property value, or the byte count when data is given.
    virtual bool OnPropertyReceived(unsigned address, int value, unsigned char* data);
    // data is nullptr when the command carries no data.
    virtual bool OnCommandReceived(unsigned command, unsigned char* data, unsigned length);

    // Hands the handler a block to decode (a copy is kept, so the caller's
    // bytes may go away while records are deferred). Any data still pending
    // is dropped; owners pass a new block only while IsIdle().
    void StartPacket(const unsigned char* data, unsigned count);
    // Decodes the pending records; false when a callback refused one.
    bool HandlePacketNext();

    bool IsIdle() const { return m_Remaining == 0; }
    unsigned CurrentAddress() const { return m_CurrentAddress; }
    unsigned Remaining() const { return m_Remaining; }

private:
    // Outcome of decoding the record at the read position.
    enum class Step { Accepted, Deferred, End };
    Step HandleRecord();
    void Reset();

    unsigned m_CurrentAddress = 0;
    std::vector<unsigned char> m_Packet;
    unsigned m_Position = 0;  // start of the unread data in m_Packet
    unsigned m_Remaining = 0;
};

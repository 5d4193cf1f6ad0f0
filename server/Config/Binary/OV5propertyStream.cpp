/*
 * Encodes and decodes the compact property stream. OV5propertyStreamBuffer appends property and
 * command records to a fixed-size area and tracks the running address, inserting base records when
 * an address is out of reach. OV5propertyStreamHandler copies a received block and decodes it one
 * record at a time with DecodeRecord, following the same running address, and passes properties
 * and commands to its virtual callbacks. A refused record leaves the read position and address
 * unchanged, so decoding can resume at that record later.
 */
#include "OV5propertyStream.h"

#include <algorithm>
#include <cstring>

namespace {

// Largest offset a property record's nibble can hold; addresses further above the current one, or
// below it, need a base record first.
constexpr unsigned MaxAddressOffset = 15;
// A data-carrying property record has a single length byte.
constexpr unsigned MaxPropertyBytes = 255;
constexpr unsigned MaxCommand = 0xFFFF;
constexpr unsigned MaxCommandLength = 0xFFFF;
// total is at least 2 (the command bytes), so the short form yields first bytes 0xF2 to 0xF6 and
// never collides with the long forms 0xF0 and 0xF1.
constexpr unsigned ShortCommandLimit = 7;  // L below this fits the first byte

// Index 0 is the least significant byte.
unsigned char Byte(std::uint32_t value, unsigned index) { return static_cast<unsigned char>(value >> (8 * index)); }

// One decoded record of a property stream.
struct PropertyStreamRecord {
    // SilentProperty is a data record with zero bytes: it moves the address but reaches no
    // callback. Base records only move the address.
    enum class Kind { Property, SilentProperty, Base, Command };
    Kind kind = Kind::Base;
    unsigned size = 0;         // bytes the record occupies
    unsigned nextAddress = 0;  // current address after the record
    unsigned address = 0;
    int value = 0;
    unsigned command = 0;
    unsigned char* data = nullptr;
    unsigned length = 0;
};

// Bits 4-6 read as a signed 3-bit number: first byte 0x63 gives 6, which becomes 6 - 8 = -2.
int ThreeBitValue(unsigned char first) {
    int value = (first >> 4) & 0x07;
    return (value & 0x04) ? value - 8 : value;
}

// bytes[count-1] is the most significant: {0x34, 0x12} gives 0x1234.
std::uint32_t LittleEndian(const unsigned char* bytes, unsigned count) {
    std::uint32_t value = 0;
    for (unsigned i = count; i > 0; --i) value = value << 8 | bytes[i - 1];
    return value;
}

// Decodes the property record with the given value bytes after its first byte.
bool DecodeIntegerProperty(const unsigned char* p, unsigned remaining, unsigned valueBytes,
                           PropertyStreamRecord& record) {
    if (remaining < 1 + valueBytes) return false;
    std::uint32_t bits = LittleEndian(p + 1, valueBytes);
    switch (valueBytes) {
        // Sign-extends from the record's width: the single byte 0xFF gives -1.
        case 1: record.value = static_cast<std::int8_t>(bits); break;
        case 2: record.value = static_cast<std::int16_t>(bits); break;
        default: record.value = static_cast<std::int32_t>(bits); break;
    }
    record.size = 1 + valueBytes;
    return true;
}

// Command record whose length byte(s) take lengthBytes after the first byte
// (0 for the short form, where the first byte holds the length).
bool DecodeCommand(unsigned char* p, unsigned remaining, unsigned lengthBytes, PropertyStreamRecord& record) {
    if (remaining < 1 + lengthBytes) return false;
    // Short form: length in the low three bits; 0xF0: one length byte; 0xF1: two bytes, most
    // significant first, so F1 01 00 gives 256.
    unsigned length = lengthBytes == 0 ? (p[0] & 0x07) : lengthBytes == 1 ? p[1] : (unsigned(p[1]) << 8 | p[2]);
    unsigned header = 1 + lengthBytes;
    // The length must cover the two command bytes. remaining is at least header here (checked
    // above), so the subtraction cannot underflow.
    if (length < 2 || remaining - header < length) return false;
    record.kind = PropertyStreamRecord::Kind::Command;
    // The command number is big-endian, unlike integer property values.
    record.command = unsigned(p[header]) << 8 | p[header + 1];
    record.length = length - 2;
    record.data = record.length > 0 ? p + header + 2 : nullptr;
    record.size = header + length;
    return true;
}

// Decodes the record at p; false when it is invalid or cut off.
bool DecodeRecord(unsigned char* p, unsigned remaining, unsigned current, PropertyStreamRecord& record) {
    unsigned char first = p[0];
    unsigned nibble = first & 0x0F;
    // Base records override this with their new address, and property records with their own
    // address, below.
    record.nextAddress = current;
    record.address = current + nibble;
    switch (first >> 4) {
        case 0x0:
        case 0x1:
        case 0x2:
        case 0x3:
        case 0x4:
        case 0x5:
        case 0x6:
        case 0x7:
            record.kind = PropertyStreamRecord::Kind::Property;
            record.value = ThreeBitValue(first);
            record.size = 1;
            break;
        case 0x8: {
            // Checked in two steps so that remaining - 2 cannot underflow.
            if (remaining < 2 || remaining - 2 < p[1]) return false;
            unsigned count = p[1];
            // A zero count is a silent record: no callback, though it still becomes the current
            // address.
            record.kind = count > 0 ? PropertyStreamRecord::Kind::Property : PropertyStreamRecord::Kind::SilentProperty;
            record.value = static_cast<int>(count);
            record.data = count > 0 ? p + 2 : nullptr;
            record.size = 2 + count;
            break;
        }
        case 0x9:
        case 0xA:
        case 0xB: {
            static constexpr unsigned valueBytes[] = {1, 2, 4};
            record.kind = PropertyStreamRecord::Kind::Property;
            // 0x9n takes 1 value byte, 0xAn 2 and 0xBn 4.
            if (!DecodeIntegerProperty(p, remaining, valueBytes[(first >> 4) - 0x9], record)) return false;
            break;
        }
        case 0xC:
            record.kind = PropertyStreamRecord::Kind::Base;
            // Example: 0xC5 sets the current address to 0x50.
            record.nextAddress = nibble << 4;
            record.size = 1;
            return true;
        case 0xD:
            if (remaining < 2) return false;
            record.kind = PropertyStreamRecord::Kind::Base;
            // Example: 0xD3 0x12 sets the current address to 0x1230.
            record.nextAddress = unsigned(p[1]) << 8 | nibble << 4;
            record.size = 2;
            return true;
        case 0xE:
            if (remaining < 4) return false;
            record.kind = PropertyStreamRecord::Kind::Base;
            // Example: 0xE3 01 02 03 sets the current address to 0x03020130.
            record.nextAddress = LittleEndian(p + 1, 3) << 8 | nibble << 4;
            record.size = 4;
            return true;
        default:
            if (first == 0xF0) return DecodeCommand(p, remaining, 1, record);
            if (first == 0xF1) return DecodeCommand(p, remaining, 2, record);
            // 0xF2-0xF7 are short commands; 0xF8 and above are invalid and end the block.
            if (first <= 0xF7) return DecodeCommand(p, remaining, 0, record);
            return false;
    }
    // Every property kind, silent ones included, makes its address the current one.
    record.nextAddress = record.address;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- buffer

OV5propertyStreamBuffer::OV5propertyStreamBuffer(unsigned capacity) : m_Data(capacity, 0) {}

// Append only writes below m_Length, so zeroing the used part leaves the whole area zero.
void OV5propertyStreamBuffer::Clear() {
    // What was sent may have been secret (a network key): it does not stay behind.
    std::fill_n(m_Data.begin(), m_Length, 0);
    m_Length = 0;
    m_CurrentAddress = 0;
}

bool OV5propertyStreamBuffer::Append(const unsigned char* bytes, unsigned count, const unsigned char* data,
                                     unsigned dataLength) {
    // Summed in 64 bits against overflow, and checked before any copy, so a failed append changes
    // nothing.
    if (std::uint64_t(m_Length) + count + dataLength > m_Data.size()) return false;
    std::memcpy(m_Data.data() + m_Length, bytes, count);
    m_Length += count;
    if (dataLength > 0) std::memcpy(m_Data.data() + m_Length, data, dataLength);
    m_Length += dataLength;
    return true;
}

bool OV5propertyStreamBuffer::AddProperty(unsigned address, int value, const unsigned char* data) {
    // The byte count must fit the record's single length byte.
    if (data && (value < 0 || value > int(MaxPropertyBytes))) return false;
    // Room for up to four base bytes plus up to five property bytes.
    unsigned char record[9];
    unsigned count = 0;
    unsigned current = m_CurrentAddress;

    // Example: current 0x20 and address 0x35 differ by 21, so base 0xC3 moves to 0x30 and the
    // property uses offset 5.
    if (address < current || address - current > MaxAddressOffset) {
        auto nibble = static_cast<unsigned char>((address >> 4) & 0x0F);
        if (address <= 0xFF) {
            record[count++] = 0xC0 | nibble;
        } else if (address <= 0xFFFF) {
            record[count++] = 0xD0 | nibble;
            record[count++] = Byte(address, 1);
        } else {
            record[count++] = 0xE0 | nibble;
            record[count++] = Byte(address, 1);
            record[count++] = Byte(address, 2);
            record[count++] = Byte(address, 3);
        }
        // Only the local copy moves; m_CurrentAddress changes after a successful append, which
        // keeps a failure from leaving a stale address.
        current = address & ~0x0Fu;
    }

    auto offset = static_cast<unsigned char>(address - current);
    auto bits = static_cast<std::uint32_t>(value);
    unsigned dataLength = 0;
    if (data) {
        record[count++] = 0x80 | offset;
        record[count++] = Byte(bits, 0);
        // The value is the byte count; the bytes follow the record.
        dataLength = bits;
    } else if (value >= -4 && value <= 3) {
        // Example: value -2 at offset 3 gives 0x63. The top bit stays 0, which keeps the byte in
        // the 0x00-0x7F range.
        record[count++] = static_cast<unsigned char>(offset | (bits & 0x07) << 4);
    } else if (value >= -128 && value <= 127) {
        record[count++] = 0x90 | offset;
        record[count++] = Byte(bits, 0);
    } else if (value >= -32768 && value <= 32767) {
        record[count++] = 0xA0 | offset;
        record[count++] = Byte(bits, 0);
        record[count++] = Byte(bits, 1);
    } else {
        record[count++] = 0xB0 | offset;
        for (unsigned i = 0; i < 4; ++i) record[count++] = Byte(bits, i);
    }

    if (!Append(record, count, data, dataLength)) return false;
    // Matches the decoder, where a property's address becomes the current address.
    m_CurrentAddress = address;
    return true;
}

bool OV5propertyStreamBuffer::AddCommand(unsigned command, const unsigned char* data, unsigned length) {
    if (command > MaxCommand) return false;
    // total counts the two command bytes as well as the data.
    if (!data) length = 0;
    if (length > MaxCommandLength - 2) return false;
    unsigned total = length + 2;

    unsigned char record[5];
    unsigned count = 0;
    // Example: command 0x0102 without data gives F2 01 02; totals 7 to 255 use 0xF0 and one length
    // byte, larger ones 0xF1 and two bytes.
    if (total < ShortCommandLimit) {
        record[count++] = static_cast<unsigned char>(0xF0 | total);
    } else if (total <= 0xFF) {
        record[count++] = 0xF0;
        record[count++] = Byte(total, 0);
    } else {
        record[count++] = 0xF1;
        record[count++] = Byte(total, 1);
        record[count++] = Byte(total, 0);
    }
    record[count++] = Byte(command, 1);
    record[count++] = Byte(command, 0);
    return Append(record, count, data, length);
}

// ---------------------------------------------------------------- handler

bool OV5propertyStreamHandler::OnPropertyReceived(unsigned, int, unsigned char*) { return true; }

// The default callbacks accept and drop every record.
bool OV5propertyStreamHandler::OnCommandReceived(unsigned, unsigned char*, unsigned) { return true; }

// Reset drops any pending data and the running address; an empty block leaves the handler idle.
void OV5propertyStreamHandler::StartPacket(const unsigned char* data, unsigned count) {
    Reset();
    if (!data || count == 0) return;
    m_Packet.assign(data, data + count);
    m_Remaining = count;
}

void OV5propertyStreamHandler::Reset() {
    m_CurrentAddress = 0;
    m_Packet.clear();
    m_Position = 0;
    m_Remaining = 0;
}

OV5propertyStreamHandler::Step OV5propertyStreamHandler::HandleRecord() {
    PropertyStreamRecord record;
    // An invalid or cut-off record ends the block; HandlePacketNext then discards what is left.
    if (!DecodeRecord(m_Packet.data() + m_Position, m_Remaining, m_CurrentAddress, record)) return Step::End;

    bool accepted = true;
    if (record.kind == PropertyStreamRecord::Kind::Property)
        accepted = OnPropertyReceived(record.address, record.value, record.data);
    else if (record.kind == PropertyStreamRecord::Kind::Command)
        accepted = OnCommandReceived(record.command, record.data, record.length);
    // Nothing has advanced, so the next call decodes the same record again with the same current
    // address.
    if (!accepted) return Step::Deferred;

    // Base and silent records also advance here, without any callback.
    m_CurrentAddress = record.nextAddress;
    m_Position += record.size;
    m_Remaining -= record.size;
    return Step::Accepted;
}

// Runs until the block is used up or invalid, then resets so the handler is idle. A deferral
// returns false with the position kept.
bool OV5propertyStreamHandler::HandlePacketNext() {
    while (m_Remaining > 0) {
        Step step = HandleRecord();
        if (step == Step::Deferred) return false;
        if (step == Step::End) break;
    }
    Reset();
    return true;
}

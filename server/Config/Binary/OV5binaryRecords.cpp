/*
 * Packs the image's channel records into little-endian bit fields and unpacks them, and writes the
 * plain TLV values and the settings records. Each pack function builds a 64-bit word with Field,
 * cutting every value to its width, and the matching write function stores the low bytes of it;
 * each read function gathers up to the record's size with ReadBytes and picks the fields out again
 * with Bits. The special and direct channels store levels as 6-bit codes from
 * ConvertToCompleteLevel, so their level range is narrower than the plain channel's. The settings
 * writers leave out every field that equals its default.
 */
#include "OV5binaryRecords.h"

#include <algorithm>
#include <cstring>

#include "OVtlv.h"

namespace {

// The low `width` bits of a field value (negative values in two's complement).
std::uint64_t Field(int value, unsigned width) {
    // Negative values keep their two's-complement low bits: -1 at width 2 gives 3, and level -99
    // plus 50 at width 6 gives 15.
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)) & ((std::uint64_t(1) << width) - 1);
}

int Bits(std::uint64_t bits, unsigned first, unsigned width) {
    // No sign is restored; callers that store signed values undo their own offset or use
    // PriorityFromBits.
    return static_cast<int>((bits >> first) & ((std::uint64_t(1) << width) - 1));
}

// A two-bit priority: 3 is the stored form of -1.
int PriorityFromBits(int bits) { return bits == 3 ? -1 : bits; }

// Little-endian number of at most `size` bytes; missing bytes count as 0.
std::uint64_t ReadBytes(const unsigned char* data, unsigned length, unsigned size) {
    std::uint64_t bits = 0;
    // A null pointer reads as all zero; at most size bytes are taken even from a longer buffer, so
    // extra bytes are ignored.
    const unsigned count = data ? std::min(length, size) : 0;
    for (unsigned i = 0; i < count; ++i) bits |= std::uint64_t(data[i]) << (8 * i);
    return bits;
}

void WriteBytes(std::uint64_t bits, unsigned char* out, unsigned size) {
    // Bytes above size are dropped, so the record holds only the low size bytes of bits.
    for (unsigned i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

bool WriteUnless(OVtlv* out, unsigned tag, int value, int omitted) {
    // A value equal to its default is not written and counts as success, so the chains below go
    // on.
    return value == omitted || out->WriteInt(tag, value);
}

}  // namespace

// ---------------------------------------------------------------- channels

std::uint64_t OV5binaryPackChannel(const CHANNEL_COMPLETE_TYPE& c) {
    // An unassigned channel packs to all zero whatever its other fields hold, and reads back as a
    // channel with assign 0.
    if (c.assign == 0) return 0;
    // Bit 12 and bits 48..63 stay zero. Level carries an offset of 50 so -50..13 fit 0..63: assign
    // 5 at level 0 puts 5 in bits 0..11 and 50 in bits 16..21.
    return Field(c.assign, 12) | Field(c.listen, 1) << 13 | Field(c.talkMode, 2) << 14 | Field(c.level + 50, 6) << 16 |
           Field(c.pan, 2) << 22 | Field(c.callMode, 2) << 24 | Field(c.cueMode, 2) << 26 | Field(c.priority, 2) << 28 |
           Field(c.listenMode, 2) << 30 | Field(c.channelMode, 6) << 32 | Field(c.overrideId, 10) << 38;
}

CHANNEL_COMPLETE_TYPE OV5binaryUnpackChannel(std::uint64_t bits) {
    CHANNEL_COMPLETE_TYPE c;
    c.assign = Bits(bits, 0, 12);
    c.listen = Bits(bits, 13, 1);
    c.talkMode = Bits(bits, 14, 2);
    // Undoes the offset: a stored 15 reads as -35, which is what the off level -99 becomes.
    c.level = Bits(bits, 16, 6) - 50;
    c.pan = Bits(bits, 22, 2);
    c.callMode = Bits(bits, 24, 2);
    c.cueMode = Bits(bits, 26, 2);
    c.priority = PriorityFromBits(Bits(bits, 28, 2));
    c.listenMode = Bits(bits, 30, 2);
    c.channelMode = Bits(bits, 32, 6);
    c.overrideId = Bits(bits, 38, 10);
    return c;
}

void OV5binaryWriteChannel(const CHANNEL_COMPLETE_TYPE& channel, unsigned char out[kChannelRecordSize]) {
    WriteBytes(OV5binaryPackChannel(channel), out, kChannelRecordSize);
}

CHANNEL_COMPLETE_TYPE OV5binaryReadChannel(const unsigned char* data, unsigned length) {
    return OV5binaryUnpackChannel(ReadBytes(data, length, kChannelRecordSize));
}

// ---------------------------------------------------------------- special channels

unsigned ConvertToCompleteLevel(int level) {
    // Below -60 is off. -60..-49 all give code 1 and so read back as -49: -55 gives 1 and returns
    // as -49.
    if (level < -60) return 0;
    if (level < -49) return 1;
    // -48..12 map to 2..62; 13 and above are capped at 62, which reads back as 12.
    if (level < 13) return static_cast<unsigned>(level + 50);
    return 62;
}

// The off code reads as -99, not the -50 that code - 50 would give.
int ConvertFromCompleteLevel(unsigned code) { return code == 0 ? -99 : static_cast<int>(code) - 50; }

std::uint32_t OV5binaryPackSpecialChannel(const OV5_BINARY_USER_SPECIAL_CHANNEL_& c, bool withDim) {
    if (c.assign == 0) return 0;
    // The level code is at most 62, so it fits its six bits without a mask; the whole result fits
    // 24 bits and survives the cut to 32.
    std::uint64_t bits =
        Field(c.assign, 10) | std::uint64_t(ConvertToCompleteLevel(c.level)) << 10 | Field(c.pan, 2) << 16;
    // Without Dim, bits 18..23 stay zero.
    if (withDim) bits |= std::uint64_t(ConvertToCompleteLevel(c.dim)) << 18;
    return static_cast<std::uint32_t>(bits);
}

OV5_BINARY_USER_SPECIAL_CHANNEL_ OV5binaryUnpackSpecialChannel(std::uint32_t bits, bool withDim) {
    OV5_BINARY_USER_SPECIAL_CHANNEL_ c;
    c.assign = Bits(bits, 0, 10);
    c.level = ConvertFromCompleteLevel(static_cast<unsigned>(Bits(bits, 10, 6)));
    c.pan = Bits(bits, 16, 2);
    // Without Dim, dim keeps its default 0 rather than becoming -99.
    if (withDim) c.dim = ConvertFromCompleteLevel(static_cast<unsigned>(Bits(bits, 18, 6)));
    return c;
}

void OV5binaryWriteSpecialChannel(const OV5_BINARY_USER_SPECIAL_CHANNEL_& channel, bool withDim,
                                  unsigned char out[kSpecialChannelRecordSize]) {
    WriteBytes(OV5binaryPackSpecialChannel(channel, withDim), out, kSpecialChannelRecordSize);
}

OV5_BINARY_USER_SPECIAL_CHANNEL_ OV5binaryReadSpecialChannel(const unsigned char* data, unsigned length, bool withDim) {
    return OV5binaryUnpackSpecialChannel(static_cast<std::uint32_t>(ReadBytes(data, length, kSpecialChannelRecordSize)),
                                         withDim);
}

std::uint16_t OV5binaryPackDirectChannel(const OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_& c) {
    // There is no assign field here, so a direct channel with all fields zero still packs its
    // level code, which for level 0 is 50.
    return static_cast<std::uint16_t>(ConvertToCompleteLevel(c.level) | Field(c.priority, 2) << 6 |
                                      Field(c.cueMode, 2) << 8 | Field(c.pan, 2) << 10);
}

OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_ OV5binaryUnpackDirectChannel(std::uint16_t bits) {
    OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_ c;
    c.level = ConvertFromCompleteLevel(static_cast<unsigned>(Bits(bits, 0, 6)));
    // A stored 3 reads back as -1, so a priority of 3 does not survive the round trip.
    c.priority = PriorityFromBits(Bits(bits, 6, 2));
    c.cueMode = Bits(bits, 8, 2);
    c.pan = Bits(bits, 10, 2);
    return c;
}

void OV5binaryWriteDirectChannel(const OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_& channel,
                                 unsigned char out[kDirectChannelRecordSize]) {
    WriteBytes(OV5binaryPackDirectChannel(channel), out, kDirectChannelRecordSize);
}

OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_ OV5binaryReadDirectChannel(const unsigned char* data, unsigned length) {
    return OV5binaryUnpackDirectChannel(static_cast<std::uint16_t>(ReadBytes(data, length, kDirectChannelRecordSize)));
}

// ---------------------------------------------------------------- plain TLV values

bool OV5binaryWriteText(OVtlv* out, unsigned tag, const char* text) {
    if (out == nullptr) return false;
    // A null text is written as an empty record.
    if (text == nullptr) text = "";
    // The scan stops one past the limit, so a long text is not measured to its end.
    const std::size_t length = strnlen(text, kMaxTextLength + 1);
    if (length > kMaxTextLength) return false;
    return out->WriteBlock(tag, reinterpret_cast<const unsigned char*>(text), static_cast<unsigned>(length));
}

// Stores bytes from the least significant up while any higher bits remain: 0x1234 gives 34 12, and
// 0 gives an empty record.
bool OV5binaryWriteLittleEndian(OVtlv* out, unsigned tag, std::uint64_t value) {
    if (out == nullptr) return false;
    unsigned char bytes[8];
    unsigned count = 0;
    while (value != 0) {
        bytes[count++] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
    return out->WriteBlock(tag, bytes, count);
}

std::uint64_t OV5binaryReadLittleEndian(const unsigned char* data, unsigned length) {
    // Bytes past the eighth are ignored; fewer bytes give the smaller number.
    return ReadBytes(data, length, 8);
}

// ---------------------------------------------------------------- user settings

bool OV5binaryWriteUserSettings(const OV5binaryUserSettingsRecord& s, OVtlv* out) {
    // The && chain stops at the first record that does not fit, leaving the earlier ones in out.
    if (out == nullptr) return false;
    // Tag 9 comes before tag 4; the writer puts a reset mark in between.
    return WriteUnless(out, 2, s.activeTime, 1) && WriteUnless(out, 3, s.toneLevel, -12) &&
           WriteUnless(out, 9, s.alertTone, 0) && WriteUnless(out, 4, s.replyMode, 2) &&
           WriteUnless(out, 5, s.priorityDim, -6) && WriteUnless(out, 6, s.popupMode, 3) &&
           WriteUnless(out, 7, s.cueTimeout, 3) && WriteUnless(out, 8, s.isolate, 0) &&
           WriteUnless(out, 12, s.roomId, 0) && WriteUnless(out, 13, s.roomDim, 0);
}

bool OV5binaryWriteSecurity(const OV5binarySecurityRecord& s, OVtlv* out) {
    if (out == nullptr) return false;
    const int values[] = {s.channelLevel, s.menuAccess,   s.configClone, s.userSelect, s.channel,
                          s.special,      s.userSettings, s.audio,       s.device};
    // Tags follow the array order from 2: channelLevel gets 2 and device 10, each left out while
    // it holds the default 1.
    unsigned tag = 2;
    for (int value : values) {
        if (!WriteUnless(out, tag++, value, 1)) return false;
    }
    return true;
}

#pragma once
// Packed records of the binary configuration image: plain records and the
// functions that turn them into bytes and back. (The text data of users,
// groups and rooms has its codec with them: OV5writeTextData and
// OV5readTextData in OV5numberedCollection.h.) Every packed record is stored
// least significant byte first; every field is cut to its bit width. Readers
// take at most the record's size from the given bytes and count missing
// bytes as 0.
#include <cstdint>

class OVtlv;

// ---------------------------------------------------------------- channels

// One user channel, 8 bytes (64 bits):
//   0..11 Assign, 12 zero, 13 Listen, 14..15 TalkMode, 16..21 Level + 50
//   (modulo 64), 22..23 Pan, 24..25 CallMode, 26..27 CueMode, 28..29 Priority,
//   30..31 ListenMode, 32..37 ChannelMode, 38..47 Override, 48..63 zero.
// All zero when Assign is 0.
struct CHANNEL_COMPLETE_TYPE {
    int assign = 0;  // stored identifier
    int listen = 1;  // lowest bit only
    int talkMode = 3;
    int level = 0;  // -50..13 survive; the off value -99 reads back as -35
    int pan = 0;
    int callMode = 3;
    int cueMode = 0;
    int priority = 0;  // -1 is stored as 3 and read back as -1
    int listenMode = 0;
    int channelMode = 0;
    int overrideId = 0;  // "Override"
};

constexpr unsigned kChannelRecordSize = 8;

std::uint64_t OV5binaryPackChannel(const CHANNEL_COMPLETE_TYPE& channel);
CHANNEL_COMPLETE_TYPE OV5binaryUnpackChannel(std::uint64_t bits);
void OV5binaryWriteChannel(const CHANNEL_COMPLETE_TYPE& channel, unsigned char out[kChannelRecordSize]);
CHANNEL_COMPLETE_TYPE OV5binaryReadChannel(const unsigned char* data, unsigned length);

// ---------------------------------------------------------------- special channels

// Level code of the special channels: 0 below -60 (off), 1 for -60..-50,
// level + 50 for -49..12, 62 above 12.
unsigned ConvertToCompleteLevel(int level);
// 0 gives the off value -99, any other code gives code - 50.
int ConvertFromCompleteLevel(unsigned code);

// Program (with Dim), announce and emergency channel, 3 bytes (24 bits):
//   0..9 Assign, 10..15 level code of Level, 16..17 Pan, 18..23 level code of
//   Dim (program only, else zero). All zero when Assign is 0.
struct OV5_BINARY_USER_SPECIAL_CHANNEL_ {
    int assign = 0;
    int level = 0;
    int pan = 0;
    int dim = 0;  // program only
};

// Direct channel, 2 bytes (16 bits):
//   0..5 level code of Level, 6..7 Priority, 8..9 CueMode, 10..11 Pan, 12..15 zero.
struct OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_ {
    int level = 0;
    int priority = 0;  // -1 is stored as 3 and read back as -1
    int cueMode = 0;
    int pan = 0;
};

constexpr unsigned kSpecialChannelRecordSize = 3;
constexpr unsigned kDirectChannelRecordSize = 2;

std::uint32_t OV5binaryPackSpecialChannel(const OV5_BINARY_USER_SPECIAL_CHANNEL_& channel, bool withDim);
OV5_BINARY_USER_SPECIAL_CHANNEL_ OV5binaryUnpackSpecialChannel(std::uint32_t bits, bool withDim);
void OV5binaryWriteSpecialChannel(const OV5_BINARY_USER_SPECIAL_CHANNEL_& channel, bool withDim,
                                  unsigned char out[kSpecialChannelRecordSize]);
OV5_BINARY_USER_SPECIAL_CHANNEL_ OV5binaryReadSpecialChannel(const unsigned char* data, unsigned length, bool withDim);

std::uint16_t OV5binaryPackDirectChannel(const OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_& channel);
OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_ OV5binaryUnpackDirectChannel(std::uint16_t bits);
void OV5binaryWriteDirectChannel(const OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_& channel,
                                 unsigned char out[kDirectChannelRecordSize]);
OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_ OV5binaryReadDirectChannel(const unsigned char* data, unsigned length);

// ---------------------------------------------------------------- plain TLV values

// Texts longer than this are left out of the image.
constexpr unsigned kMaxTextLength = 400;

// A text record (the characters without terminator). False when the text is
// longer than kMaxTextLength or does not fit.
bool OV5binaryWriteText(OVtlv* out, unsigned tag, const char* text);

// A 64-bit number as bytes, least significant first, with its most
// significant zero bytes left out (0 gives an empty record).
bool OV5binaryWriteLittleEndian(OVtlv* out, unsigned tag, std::uint64_t value);
// Reads such a number back (at most 8 bytes).
std::uint64_t OV5binaryReadLittleEndian(const unsigned char* data, unsigned length);

// ---------------------------------------------------------------- user settings

// The user settings record: (tag, integer) pairs, each written only when it
// differs from the default below, in this order: 2 ActiveTime [1],
// 3 ToneLevel [-12], 9 AlertTone [0], 4 ReplyMode [2], 5 PriorityDim [-6],
// 6 PopupMode [3], 7 CueTimeout [3], 8 Isolate [0], 12 RoomId [0], 13 RoomDim [0].
struct OV5binaryUserSettingsRecord {
    int activeTime = 1;
    int toneLevel = -12;
    int alertTone = 0;
    int replyMode = 2;
    int priorityDim = -6;
    int popupMode = 3;
    int cueTimeout = 3;
    int isolate = 0;
    int roomId = 0;
    int roomDim = 0;
};

// The security settings record: tags 2..10 for ChannelLevel, MenuAccess,
// ConfigClone, UserSelect, Channel, Special, UserSettings, Audio and Device,
// each written only when it is not 1.
struct OV5binarySecurityRecord {
    int channelLevel = 1;
    int menuAccess = 1;
    int configClone = 1;
    int userSelect = 1;
    int channel = 1;
    int special = 1;
    int userSettings = 1;
    int audio = 1;
    int device = 1;
};

// Both return false when a field did not fit. An all-default record writes nothing.
bool OV5binaryWriteUserSettings(const OV5binaryUserSettingsRecord& settings, OVtlv* out);
bool OV5binaryWriteSecurity(const OV5binarySecurityRecord& security, OVtlv* out);

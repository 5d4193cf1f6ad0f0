/*
 * Fixes the bit layouts of the packed channel, special-channel and direct-channel records, and the
 * TLV forms of the settings, security, text and little-endian values. Each channel case sets one
 * field on a bare channel, checks the packed number and the little-endian bytes the writer
 * produces, and reads the bytes back when no information was lost. The level cases show how levels
 * map to six-bit codes and back. The settings writers are checked to write nothing when every
 * field is left at its constructed value.
 */
#include "OV5binaryRecords.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "OVtlv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A channel with every field 0 (level code 0) and "Assign" 1, so that each
// case shows one field's position alone.
CHANNEL_COMPLETE_TYPE Bare() {
    CHANNEL_COMPLETE_TYPE c;
    // Assign stays 1 so the record is not the all-zero no-assignment form. That is why most
    // expected values below start with 1 |.
    c.assign = 1;
    c.listen = 0;
    c.talkMode = 0;
    c.level = -50;
    c.callMode = 0;
    return c;
}

// bits is the expected 64-bit pack. readsBack is false where packing loses information, so the
// read-back checks are skipped for that case.
struct ChannelCase {
    const char* name;
    CHANNEL_COMPLETE_TYPE channel;
    std::uint64_t bits;
    bool readsBack;  // the record reads back as the same channel
};

// Takes a captureless lambda as a function pointer and applies it to a Bare channel, so each case
// states only the field it changes.
CHANNEL_COMPLETE_TYPE With(void (*set)(CHANNEL_COMPLETE_TYPE&)) {
    CHANNEL_COMPLETE_TYPE c = Bare();
    set(c);
    return c;
}

// Worked numbers for these cases. 0x1001 keeps only its low 12 bits, so it packs as 1. Level 13 +
// 50 = 63 is the six-bit maximum. Level -99 + 50 = -49, which wraps modulo 64 to 15. Priority -1
// is stored as 3 in two bits. A default-constructed channel packs to 0 whatever its other
// defaults.
const ChannelCase kChannelCases[] = {
    {"assign fills bits 0..11", With([](CHANNEL_COMPLETE_TYPE& c) { c.assign = 4024; }), 4024, true},
    {"assign is cut to 12 bits", With([](CHANNEL_COMPLETE_TYPE& c) { c.assign = 0x1001; }), 0x001, false},
    {"listen is bit 13", With([](CHANNEL_COMPLETE_TYPE& c) { c.listen = 1; }), 1 | 1u << 13, true},
    {"talk mode is bits 14..15", With([](CHANNEL_COMPLETE_TYPE& c) { c.talkMode = 3; }), 1 | 3u << 14, true},
    {"level + 50 is bits 16..21", With([](CHANNEL_COMPLETE_TYPE& c) { c.level = 13; }), 1 | 63u << 16, true},
    {"the off level wraps modulo 64", With([](CHANNEL_COMPLETE_TYPE& c) { c.level = -99; }), 1 | 15u << 16, false},
    {"pan is bits 22..23", With([](CHANNEL_COMPLETE_TYPE& c) { c.pan = 3; }), 1 | 3u << 22, true},
    {"call mode is bits 24..25", With([](CHANNEL_COMPLETE_TYPE& c) { c.callMode = 3; }), 1 | 3u << 24, true},
    {"cue mode is bits 26..27", With([](CHANNEL_COMPLETE_TYPE& c) { c.cueMode = 2; }), 1 | 2u << 26, true},
    {"priority -1 is 3 in bits 28..29", With([](CHANNEL_COMPLETE_TYPE& c) { c.priority = -1; }), 1 | 3u << 28, true},
    {"listen mode is bits 30..31", With([](CHANNEL_COMPLETE_TYPE& c) { c.listenMode = 3; }), 1 | 3ull << 30, true},
    {"channel mode is bits 32..37", With([](CHANNEL_COMPLETE_TYPE& c) { c.channelMode = 63; }), 1 | 63ull << 32, true},
    {"override is bits 38..47", With([](CHANNEL_COMPLETE_TYPE& c) { c.overrideId = 1023; }), 1 | 1023ull << 38, true},
    {"no assignment packs to zero", With([](CHANNEL_COMPLETE_TYPE& c) { c = CHANNEL_COMPLETE_TYPE(); }), 0, false},
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.name; }

class ChannelRecord : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelRecord, PacksEachFieldAtItsBitsAndReadsItBack) {
    const ChannelCase& c = GetParam();
    // The packed value is checked first. Each written byte i is then compared with bits
    // 8*i..8*i+7, which makes the record little-endian.
    EXPECT_EQ(OV5binaryPackChannel(c.channel), c.bits);
    unsigned char bytes[kChannelRecordSize];
    OV5binaryWriteChannel(c.channel, bytes);
    for (unsigned i = 0; i < kChannelRecordSize; ++i) EXPECT_EQ(bytes[i], (c.bits >> (8 * i)) & 0xFF) << i;
    if (!c.readsBack) return;
    // Priority and level are compared directly as well, because each is stored as an unsigned
    // code: -1 as 3, -50 as 0.
    const CHANNEL_COMPLETE_TYPE back = OV5binaryReadChannel(bytes, kChannelRecordSize);
    EXPECT_EQ(OV5binaryPackChannel(back), c.bits);
    EXPECT_EQ(back.priority, c.channel.priority);
    EXPECT_EQ(back.level, c.channel.level);
}

// The description with each run of other characters as one underscore, and
// "minus" for the sign of a negative number.
INSTANTIATE_TEST_SUITE_P(Fields, ChannelRecord, ::testing::ValuesIn(kChannelCases), [](const auto& info) {
    std::string name;
    // Test names may hold only letters, digits and underscores. For example, "priority -1 is 3 in
    // bits 28..29" becomes priority_minus1_is_3_in_bits_28_29: the two dots give a single
    // underscore, and '-' before a digit becomes "minus".
    for (const char* ch = info.param.name; *ch != '\0'; ++ch) {
        if (std::isalnum(static_cast<unsigned char>(*ch)))
            name += *ch;
        else if (*ch == '-' && std::isdigit(static_cast<unsigned char>(ch[1])))
            name += "minus";
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    // Drops a trailing underscore so that no name ends with one.
    if (!name.empty() && name.back() == '_') name.pop_back();
    return name;
});

TEST(ChannelRecordExample, GroupTwelveAtMinusTenPannedRightWithDefaults) {
    CHANNEL_COMPLETE_TYPE c;  // Listen 1, TalkMode 3, CallMode 3 by default
    c.assign = 12;
    c.level = -10;
    c.pan = 1;
    unsigned char bytes[kChannelRecordSize];
    OV5binaryWriteChannel(c, bytes);
    // Worked bytes, with the field positions from the cases above. 0x0C is assign 12. 0xE0 is
    // listen at bit 13 (0x20) plus talk mode 3 at bits 14..15 (0xC0). 0x68 is level -10 + 50 = 40
    // (0x28) plus pan 1 at bit 22 (0x40). 0x03 is call mode 3 at bits 24..25.
    EXPECT_EQ(Bytes(bytes, bytes + 8), Bytes({0x0C, 0xE0, 0x68, 0x03, 0, 0, 0, 0}));
    // Missing bytes read as 0: a trimmed record reads the same.
    const CHANNEL_COMPLETE_TYPE back = OV5binaryReadChannel(bytes, 4);
    EXPECT_EQ(back.assign, 12);
    EXPECT_EQ(back.level, -10);
    EXPECT_EQ(back.pan, 1);
    EXPECT_EQ(back.listen, 1);
    EXPECT_EQ(back.talkMode, 3);
    EXPECT_EQ(back.callMode, 3);
    // A null source reads as a channel without an assignment.
    EXPECT_EQ(OV5binaryReadChannel(nullptr, 8).assign, 0);
}

TEST(SpecialChannelLevel, CodesAndReadsBackLevels) {
    // Coding clamps at both ends. Levels -61 and below give code 0, which reads back as -99.
    // Levels -60 to -49 give code 1, which reads back as -49. Above that the code is level + 50,
    // up to 62 for level 12. Code 63 reads as 13, although no level codes to it.
    const struct {
        int level;
        unsigned code;
        int back;
    } cases[] = {{-99, 0, -99},  {-61, 0, -99}, {-60, 1, -49}, {-50, 1, -49}, {-49, 1, -49}, {-55, 1, -49},
                 {-10, 40, -10}, {0, 50, 0},    {12, 62, 12},  {13, 62, 12},  {100, 62, 12}};
    for (const auto& c : cases) {
        EXPECT_EQ(ConvertToCompleteLevel(c.level), c.code) << c.level;
        EXPECT_EQ(ConvertFromCompleteLevel(c.code), c.back) << c.level;
    }
    EXPECT_EQ(ConvertFromCompleteLevel(63), 13);
}

TEST(SpecialChannelRecord, ProgramAnnounceAndDirectLayouts) {
    OV5_BINARY_USER_SPECIAL_CHANNEL_ program;
    program.assign = 7;
    program.level = -10;
    program.pan = 2;
    program.dim = -55;
    unsigned char bytes[kSpecialChannelRecordSize];
    OV5binaryWriteSpecialChannel(program, true, bytes);
    // 0x07 is assign 7 in the low ten bits. Level -10 gives code 40, placed from bit 10, so byte 1
    // is 0xA0. In byte 2, pan 2 gives 0x02 and dim -55 gives code 1 at bit 18, which is 0x04.
    EXPECT_EQ(Bytes(bytes, bytes + 3), Bytes({0x07, 0xA0, 0x06}));
    const OV5_BINARY_USER_SPECIAL_CHANNEL_ back = OV5binaryReadSpecialChannel(bytes, 3, true);
    EXPECT_EQ(back.assign, 7);
    EXPECT_EQ(back.level, -10);
    EXPECT_EQ(back.pan, 2);
    // Dim -55 was stored as code 1, which reads back as -49.
    EXPECT_EQ(back.dim, -49);

    // Announce and emergency have no Dim: bits 18..23 stay zero.
    OV5binaryWriteSpecialChannel(program, false, bytes);
    EXPECT_EQ(Bytes(bytes, bytes + 3), Bytes({0x07, 0xA0, 0x02}));
    EXPECT_EQ(OV5binaryReadSpecialChannel(bytes, 3, false).dim, 0);

    // The reserved program value 1023 fits; no assignment packs to zero.
    program.assign = 1023;
    // The 0x3FF mask shows that assign has ten bits in this layout.
    EXPECT_EQ(OV5binaryPackSpecialChannel(program, true) & 0x3FF, 1023u);
    program.assign = 0;
    EXPECT_EQ(OV5binaryPackSpecialChannel(program, true), 0u);

    OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_ direct;
    direct.level = 0;
    direct.priority = -1;
    direct.cueMode = 2;
    direct.pan = 1;
    unsigned char two[kDirectChannelRecordSize];
    OV5binaryWriteDirectChannel(direct, two);
    // The low byte 0xF2 is level 0 as code 50 (0x32) in bits 0..5, the mask used below, plus
    // priority -1 packed as 3 above it (0xC0).
    EXPECT_EQ(Bytes(two, two + 2), Bytes({0xF2, 0x06}));
    const OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_ d = OV5binaryReadDirectChannel(two, 2);
    EXPECT_EQ(d.level, 0);
    EXPECT_EQ(d.priority, -1);
    EXPECT_EQ(d.cueMode, 2);
    EXPECT_EQ(d.pan, 1);
    direct.level = -99;
    EXPECT_EQ(OV5binaryPackDirectChannel(direct) & 0x3F, 0u);
}

// Writes through a 64-byte writable OVtlv and trims the buffer to the writer's Position, so the
// result is exactly the bytes written.
Bytes Written(bool (*write)(OVtlv*)) {
    Bytes buffer(64, 0);
    OVtlv out(buffer.data(), 64, true);
    EXPECT_TRUE(write(&out));
    buffer.resize(out.Position());
    return buffer;
}

TEST(SettingsRecords, OnlyValuesOtherThanTheirDefaultsAreWritten) {
    // Default-constructed records write no bytes at all, and the writer still reports success.
    EXPECT_EQ(Written([](OVtlv* out) { return OV5binaryWriteUserSettings({}, out); }), Bytes());
    EXPECT_EQ(Written([](OVtlv* out) { return OV5binaryWriteSecurity({}, out); }), Bytes());
    // AlertTone (9) comes before ReplyMode (4): a reset mark in between.
    EXPECT_EQ(Written([](OVtlv* out) {
                  OV5binaryUserSettingsRecord s;
                  s.alertTone = 1;
                  s.replyMode = 0;
                  s.roomDim = -12;
                  return OV5binaryWriteUserSettings(s, out);
              }),
              Bytes({0x19, 0x01, 0x10, 0x14, 0x00, 0x19, 0xF4}));
    EXPECT_EQ(Written([](OVtlv* out) {
                  OV5binarySecurityRecord s;
                  s.menuAccess = 0;
                  s.device = 2;
                  return OV5binaryWriteSecurity(s, out);
              }),
              Bytes({0x13, 0x00, 0x17, 0x02}));
}

// Texts of up to 400 characters are accepted. A refused text leaves no record, because tag 2 is
// not found afterwards.
TEST(PlainValues, TextsOverFourHundredCharactersAndIdentityBytes) {
    Bytes buffer(1024, 0);
    OVtlv out(buffer.data(), 1024, true);
    EXPECT_TRUE(OV5binaryWriteText(&out, 1, std::string(400, 'a').c_str()));
    EXPECT_FALSE(OV5binaryWriteText(&out, 2, std::string(401, 'a').c_str()));
    // Only the bytes that are needed are written, least significant first: 0x123456789ABC takes
    // six bytes and 0 takes none.
    EXPECT_TRUE(OV5binaryWriteLittleEndian(&out, 3, 0x0000123456789ABCull));
    EXPECT_TRUE(OV5binaryWriteLittleEndian(&out, 4, 0));
    OVtlv in(buffer.data(), out.Position());
    ASSERT_TRUE(in.Find(1, true));
    EXPECT_EQ(in.Length(), 400u);
    EXPECT_FALSE(in.Find(2, true));
    ASSERT_TRUE(in.Find(3, true));
    EXPECT_EQ(Bytes(in.Data(), in.Data() + in.Length()), Bytes({0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(OV5binaryReadLittleEndian(in.Data(), in.Length()), 0x0000123456789ABCull);
    ASSERT_TRUE(in.Find(4, true));
    EXPECT_EQ(in.Length(), 0u);
}

}  // namespace

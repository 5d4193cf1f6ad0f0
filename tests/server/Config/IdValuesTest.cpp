// Configuration identifier, packed time stamp and radio identity.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "OV5configId.h"
#include "OV5dectId.h"
#include "OV5timeStamp.h"
#include "Uuid.h"
#include "ConfigFixture.h"
#include "jsJson.h"

namespace {

// ---------------------------------------------------------------------------
// OV5configId

TEST(OV5configId, SetStringReadsTheLongAndTheShortForm) {
    // Every byte of this value differs, so a refused text shows up as this value left in place
    // rather than as zero.
    const uint64_t before = 0x0123456789abcdefULL;
    const struct {
        const char* text;
        uint64_t value;
    } cases[] = {
        {"3f2a9c10-1b2c-4d5e-8f90-123456789abc", 0x3f2a9c101b2c4d5eULL},
        {"3f2a9c10-1b2c4d5e", 0x3f2a9c101b2c4d5eULL},
        {"3F2A9C10-1B2C4D5E", 0x3f2a9c101b2c4d5eULL},
        {"00000000-00000001", 1},
        {"ffffffff-ffffffff", before},                     // all ones is refused
        {"ffffffff-ffff-ffff-0000-000000000000", before},  // also as a UUID
        {"ffffffff-fffffffe", 0xfffffffffffffffeULL},
        {"not an id", before},
        {"3f2a9c10", before},  // second part missing
        {"", before},
    };
    // Each case builds its own parent, so the changed flags it checks come only from that case's
    // SetString.
    for (const auto& c : cases) {
        jsObject parent("Settings");
        auto* id = parent.AddChild(new OV5configId("configId"));
        *id = before;
        // Unassigning after the assignment shows that SetString marks the id assigned again, even
        // for texts it refuses.
        id->Unassign();
        parent.SetChangedFlags(0);
        // SetString answers true for every text here, refused ones included, so acceptance shows
        // only in the value. In the long form only the first three groups count: 3f2a9c10, 1b2c
        // and 4d5e give 0x3f2a9c101b2c4d5e, and upper case reads the same.
        EXPECT_TRUE(id->SetString(c.text)) << c.text;
        EXPECT_EQ(id->GetValue(), c.value) << c.text;
        EXPECT_FALSE(id->IsUnassigned()) << c.text;
        EXPECT_NE(parent.GetChangedFlags(), 0u) << "marked changed in every case: " << c.text;
    }
}

// A fresh id has no value and prints as two zero groups of eight digits. After assignment, its
// text is the upper and lower 32 bits in lower-case hex, joined by a dash.
TEST(OV5configId, TextFormAndJson) {
    auto* id = new OV5configId("configId");
    EXPECT_FALSE(id->HasValue());
    EXPECT_EQ(id->Value(), "00000000-00000000");
    *id = uint64_t{0x3f2a9c101b2c4d5eULL};
    EXPECT_TRUE(id->HasValue());
    EXPECT_EQ(id->Value(), "3f2a9c10-1b2c4d5e");
    EXPECT_EQ(MemberJson(id), R"({"configId":"3f2a9c10-1b2c4d5e"})");
    delete id;
}

// Assigning a Uuid keeps the same 64 bits that the long text form yields, so the two ids compare
// equal.
TEST(OV5configId, UuidAssignmentGivesTheSameValueAsItsText) {
    const char* text = "3f2a9c10-1b2c-4d5e-8f90-123456789abc";
    Uuid uuid;
    uuid.FromString(text);
    OV5configId fromUuid("a"), fromText("b");
    fromUuid = uuid;
    fromText.SetString(text);
    EXPECT_EQ(fromUuid.GetValue(), fromText.GetValue());
    EXPECT_TRUE(fromUuid == fromText);
}

// Assigning the value already held leaves the parent's changed flags at zero; only a different
// value sets them.
TEST(OV5configId, AssignmentSignalsOnlyARealChange) {
    jsObject parent("Settings");
    auto* id = parent.AddChild(new OV5configId("configId"));
    *id = uint64_t{7};
    parent.SetChangedFlags(0);
    *id = uint64_t{7};
    EXPECT_EQ(parent.GetChangedFlags(), 0u);
    *id = uint64_t{8};
    EXPECT_NE(parent.GetChangedFlags(), 0u);
}

TEST(OV5configId, ComparisonsBinaryAndNetworkForms) {
    OV5configId id("configId");
    id = uint64_t{0x0001000200030004ULL};
    // Comparing with a string parses it as an id text, so a difference in the last digit is enough
    // to make them unequal.
    EXPECT_TRUE(id == std::string("00010002-00030004"));
    EXPECT_FALSE(id == std::string("00010002-00030005"));
    EXPECT_TRUE(id == uint64_t{0x0001000200030004ULL});
    EXPECT_TRUE(id == "00010002-00030004");
    // Called through the jsObject base, the comparison with a text checks the node's key, not its
    // value.
    EXPECT_TRUE(static_cast<jsObject&>(id) == "configId") << "through the node interface a text names the key";

    unsigned char bytes[16];
    // ToBinary fills 16 bytes with the value written big-endian, twice.
    id.ToBinary(bytes);
    const unsigned char expected[16] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 1, 0, 2, 0, 3, 0, 4};
    EXPECT_EQ(std::string(bytes, bytes + 16), std::string(expected, expected + 16));

    // w3 w2 w1 w0 becomes w0 w1 w3 w2.
    EXPECT_EQ(id.ToNetwork(), 0x0004000300010002ULL);
}

// ---------------------------------------------------------------------------
// OV5timeStamp

OV_TIMESTAMP Stamp(int year, int month, int day, int hour, int minute, int second) {
    // Builds a packed stamp from calendar fields given as they are written, month and day as in
    // the texts; zero fields are accepted.
    OV5timeFields f;
    f.year = year;
    f.month = month;
    f.day = day;
    f.hour = hour;
    f.minute = minute;
    f.second = second;
    return OV5PackTimeStamp(f);
}

// The shifts give the layout: second in bits 0-5, minute 6-11, hour 12-16, day 17-21, month 22-25
// and years since 2019 in 26-31, so 2019 packs as zero.
TEST(OV5timeStamp, PacksFieldsIntoTheirBits) {
    EXPECT_EQ(Stamp(2019, 0, 0, 0, 0, 59), 59u);
    EXPECT_EQ(Stamp(2019, 0, 0, 0, 59, 0), 59u << 6);
    EXPECT_EQ(Stamp(2019, 0, 0, 23, 0, 0), 23u << 12);
    EXPECT_EQ(Stamp(2019, 0, 31, 0, 0, 0), 31u << 17);
    EXPECT_EQ(Stamp(2019, 12, 0, 0, 0, 0), 12u << 22);
    // 2082 is 63 years past 2019, the largest six-bit count. 2083 gives 64, which keeps none of
    // its bits.
    EXPECT_EQ(Stamp(2082, 0, 0, 0, 0, 0), 63u << 26);
    EXPECT_EQ(Stamp(2083, 0, 0, 0, 0, 0), 0u) << "the year wraps after 64 years";
    const OV5timeFields f = OV5UnpackTimeStamp(Stamp(2021, 3, 7, 9, 5, 1));
    EXPECT_EQ(f.year, 2021);
    EXPECT_EQ(f.month, 3);
    EXPECT_EQ(f.day, 7);
    EXPECT_EQ(f.hour, 9);
    EXPECT_EQ(f.minute, 5);
    EXPECT_EQ(f.second, 1);
}

TEST(OV5timeStamp, TextsAreReadFieldByField) {
    // `written` is the expected Value() after SetString; null skips that check where the text
    // cannot come back unchanged.
    const struct {
        const char* text;
        OV_TIMESTAMP stamp;
        const char* written;
    } cases[] = {
        {"7-3-2021 9:05:00", Stamp(2021, 3, 7, 9, 5, 0), "7-3-2021 9:05:00"},
        {"31-12-2082 23:59:59", Stamp(2082, 12, 31, 23, 59, 59), "31-12-2082 23:59:59"},
        {"42", 42, "0-0-2019 0:00:42"},  // no separators: only the second
        {"", 0, "-"},
        {"-", 0, "-"},
        {"7-3-2021", Stamp(2019, 3, 7, 0, 0, 0) | Stamp(2019, 0, 0, 0, 0, 2021 & 0x3F),
         nullptr},  // the rest is the second
        {"7-3-2021 9:05", Stamp(2021, 3, 7, 9, 0, 5), "7-3-2021 9:00:05"},
        {"40-20-2100 30:70:70", Stamp(2100, 20, 40, 30, 70, 70), nullptr},  // masked to their widths
        {"1-1-1900 0:00:00", Stamp(1900, 1, 1, 0, 0, 0), nullptr},
        {"99999999999999999999-1-2020 1:1:1", Stamp(2020, 1, 31, 1, 1, 1), nullptr},  // clamped, not undefined
    };
    // Each stamp starts at a non-zero 2030 value, so the zero results for the empty and dash texts
    // show a reset. For "7-3-2021", the number after the month lands in the second field: 2021 &
    // 0x3F = 37.
    for (const auto& c : cases) {
        OV5timeStamp stamp("createdAtTimestamp", nullptr, Stamp(2030, 1, 1, 1, 1, 1));
        // SetString answers true for every case, whatever it made of the text.
        EXPECT_TRUE(stamp.SetString(c.text)) << c.text;
        EXPECT_EQ(stamp.Get(), c.stamp) << c.text;
        if (c.written) {
            EXPECT_EQ(stamp.Value(), c.written) << c.text;
        }
    }
}

// SetInt answers true only when the packed value changes, while SetString with the very same time
// still marks the parent changed.
TEST(OV5timeStamp, SetStringAlwaysSignalsSetIntOnlyOnChange) {
    jsObject parent("Settings");
    auto* stamp = parent.AddChild(new OV5timeStamp("savedAtTimestamp"));
    EXPECT_TRUE(stamp->SetInt(static_cast<int>(Stamp(2021, 3, 7, 9, 5, 0))));
    parent.SetChangedFlags(0);
    EXPECT_FALSE(stamp->SetInt(static_cast<int>(Stamp(2021, 3, 7, 9, 5, 0))));
    EXPECT_EQ(parent.GetChangedFlags(), 0u);
    EXPECT_TRUE(stamp->SetString("7-3-2021 9:05:00"));
    EXPECT_NE(parent.GetChangedFlags(), 0u);
    EXPECT_EQ(static_cast<OV_TIMESTAMP>(stamp->GetInt(0)), Stamp(2021, 3, 7, 9, 5, 0));
}

TEST(OV5timeStamp, JsonIsTheQuotedText) {
    // Starting from EmptyTimeStamp, the node renders as a dash, and the JSON carries the text
    // form, not the packed number.
    auto* stamp = new OV5timeStamp("binaryTimestamp", nullptr, OV5timeStamp::EmptyTimeStamp());
    EXPECT_EQ(MemberJson(stamp), R"({"binaryTimestamp":"-"})");
    stamp->SetInt(static_cast<int>(Stamp(2024, 11, 30, 18, 0, 7)));
    EXPECT_EQ(MemberJson(stamp), R"({"binaryTimestamp":"30-11-2024 18:00:07"})");
    delete stamp;
}

TEST(OV5timeStamp, CurrentTimeStampIsTheLocalTimeNow) {
    // Local time is read before and after the call, so a second that ticks over during the call
    // still matches one of the two.
    auto packNow = [] {
        const std::time_t now = std::time(nullptr);
        std::tm t{};
        localtime_r(&now, &t);
        // std::tm counts years from 1900 and months from zero, so both are shifted to the calendar
        // values Stamp expects.
        return Stamp(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    };
    const OV_TIMESTAMP before = packNow();
    const OV_TIMESTAMP stamp = OV5timeStamp::CurrentTimeStamp();
    const OV_TIMESTAMP after = packNow();
    EXPECT_TRUE(stamp == before || stamp == after) << stamp;
    EXPECT_NE(stamp, 0u);
}

// ---------------------------------------------------------------------------
// OV5dectId

TEST(OV5dectId, SetStringNeedsExactlyTenDigitsBesidesDashes) {
    // `changed` is SetString's answer; refused texts keep the starting value 0x1111111111.
    const struct {
        const char* text;
        bool changed;
        uint64_t value;
    } cases[] = {
        {"01-02-03-04-05", true, 0x0102030405ULL},     {"0102030405", true, 0x0102030405ULL},
        {"-01020-30405-", true, 0x0102030405ULL},      {"abcdefABCD", true, 0xABCDEFABCDULL},
        {"0g-02-03-04-05", true, 0x0002030405ULL},  // other characters count as 0
        {"010203040", false, 0x1111111111ULL},      // nine digits
        {"01-02-03-04-05-06", false, 0x1111111111ULL}, {"", false, 0x1111111111ULL},
        {"11-11-11-11-11", false, 0x1111111111ULL},  // same value: no change
    };
    // Each case starts from 0x1111111111, so the last case, whose digits equal that value, checks
    // that a same-value text answers false.
    for (const auto& c : cases) {
        OV5dectId id("pari");
        id = uint64_t{0x1111111111ULL};
        EXPECT_EQ(id.SetString(c.text), c.changed) << c.text;
        EXPECT_EQ(id.GetValue(), c.value) << c.text;
    }
}

TEST(OV5dectId, TextKeyAndBinaryForms) {
    auto* id = new OV5dectId("rfid");
    EXPECT_EQ(id->Value(), "00-00-00-00-00");
    *id = uint64_t{0xFF0102ABCDEFULL};  // only the low 40 bits are kept
    // 0xFF0102ABCDEF loses its top byte 0xFF, leaving 0x0102ABCDEF.
    EXPECT_EQ(id->GetValue(), 0x0102ABCDEFULL);
    EXPECT_EQ(MemberJson(id), R"({"rfid":"01-02-AB-CD-EF"})");
    EXPECT_EQ(id->ConvertToKey(), "0102ABCDEF");
    EXPECT_TRUE(id->UseDataNotString());

    unsigned char out[6] = {9, 9, 9, 9, 9, 9};
    // GetData needs room for all five bytes. With 4 it answers 0; with 6 it writes the bytes
    // big-endian and leaves the sixth byte at 9.
    EXPECT_EQ(id->GetData(out, 4), 0);
    EXPECT_EQ(id->GetData(out, 6), 5);
    const unsigned char expected[6] = {0x01, 0x02, 0xAB, 0xCD, 0xEF, 9};
    EXPECT_EQ(std::string(out, out + 6), std::string(expected, expected + 6));

    const unsigned char longer[7] = {0x77, 0x66, 0x05, 0x04, 0x03, 0x02, 0x01};
    // SetData keeps the last five bytes of a longer buffer and right-aligns a shorter one, so
    // {0x12, 0x34} reads as 00-00-00-12-34.
    id->SetData(longer, 7);
    EXPECT_EQ(id->GetValue(), 0x0504030201ULL);
    const unsigned char shorter[2] = {0x12, 0x34};
    id->SetData(shorter, 2);
    EXPECT_EQ(id->Value(), "00-00-00-12-34");
    delete id;
}

TEST(OV5dectId, AssignmentReassignsAndSignalsOnlyAChange) {
    jsObject parent("Dect");
    auto* id = parent.AddChild(new OV5dectId("pari"));
    *id = uint64_t{5};
    // The id is unassigned first, so SetData with the value it already holds must still mark it
    // assigned.
    id->Unassign();
    parent.SetChangedFlags(0);
    const unsigned char same[5] = {0, 0, 0, 0, 5};
    id->SetData(same, 5);
    EXPECT_FALSE(id->IsUnassigned());
    EXPECT_EQ(id->GetValue(), 5u);

    parent.SetChangedFlags(0);
    *id = uint64_t{5};
    EXPECT_EQ(parent.GetChangedFlags(), 0u);
    *id = uint64_t{6};
    EXPECT_NE(parent.GetChangedFlags(), 0u);
}

}  // namespace

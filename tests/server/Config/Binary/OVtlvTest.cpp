/*
 * Checks OVtlv's byte format by writing records into buffers, comparing the exact bytes, and
 * reading them back with Next, Find and FindInt. Each record starts with a header byte: the high
 * nibble codes the data length and the low nibble codes the tag's difference to the previous tag.
 * Nibble codes 12 to 15 add one to four big-endian extension bytes. Byte 0x10 is a reset mark that
 * restarts tags from 0, and other headers with tag code zero end the data. Nesting tests open a
 * child OVtlv on a parent, and the child becomes one parent record once its scope ends. Malformed
 * inputs go through ReadAll on exactly sized heap copies.
 */
#include "OVtlv.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "TlvRecords.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Writes with a fresh top-level writer of the given capacity and returns the
// bytes up to the write position.
Bytes Written(unsigned capacity, const std::function<void(OVtlv&)>& write) {
    // Filling with 0xEE makes any byte the writer leaves untouched stand out. Only bytes before
    // Position() are returned, so the unused tail never enters a comparison.
    Bytes buffer(capacity, 0xEE);
    OVtlv tlv(buffer.data(), capacity, true);
    write(tlv);
    return Bytes(buffer.begin(), buffer.begin() + tlv.Position());
}

using Record = TlvRecord;

// Every record Next() yields until it fails. The bytes are copied into an
// exactly sized heap block so that an overread is caught by ASan.
std::vector<Record> ReadAll(const Bytes& bytes) {
    auto copy = std::make_unique<unsigned char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    // With two arguments the OVtlv only reads the buffer, as in the other reading tests.
    OVtlv tlv(static_cast<const unsigned char*>(copy.get()), static_cast<unsigned>(bytes.size()));
    std::vector<Record> records = ReadTlvRecords(tlv);
    // A reader must not report a position beyond its size, even after malformed input has stopped
    // it.
    EXPECT_LE(tlv.Position(), tlv.Size());
    return records;
}

// ---------------------------------------------------------------- writing

struct EncodeCase {
    const char* name;
    std::function<void(OVtlv&)> write;
    Bytes expected;
};

// gtest prints a parameter through PrintTo, so a failure names the case instead of dumping the
// lambda and the bytes.
void PrintTo(const EncodeCase& c, std::ostream* out) { *out << c.name; }

class TlvEncoding : public ::testing::TestWithParam<EncodeCase> {};

// Capacity 64 leaves room for every case, so only the encoding decides the bytes.
TEST_P(TlvEncoding, ProducesExactBytes) { EXPECT_EQ(Written(64, GetParam().write), GetParam().expected); }

const unsigned char AA[] = {0xAA};
const unsigned char BBCC[] = {0xBB, 0xCC};

INSTANTIATE_TEST_SUITE_P(
    Records, TlvEncoding,
    ::testing::Values(
        EncodeCase{"IncreasingTagsWithResetAndEndMark",
                   [](OVtlv& t) {
                       // Trace: tag 1 with one byte gives 0x11. Tag 3 is two past tag 1 and holds
                       // two bytes, giving 0x22. Repeating tag 3 would be a difference of zero, so
                       // the reset 0x10 comes first and 0x03 counts from 0. 0x00 ends the data.
                       t.WriteBlock(1, AA, 1);
                       t.WriteBlock(3, BBCC, 2);
                       t.WriteBlock(3, nullptr, 0);
                       t.WriteEnd();
                   },
                   {0x11, 0xAA, 0x22, 0xBB, 0xCC, 0x10, 0x03, 0x00}},
        EncodeCase{"LowerTagStartsNewRun",
                   [](OVtlv& t) {
                       // Tags 1 and 2 each lie one past the last tag, so both headers are 0x11.
                       // Going back to tag 1 needs the reset 0x10 first.
                       t.WriteInt(1, 5);
                       t.WriteInt(2, 6);
                       t.WriteInt(1, 7);
                   },
                   {0x11, 0x05, 0x11, 0x06, 0x10, 0x11, 0x07}},
        EncodeCase{"TagTwelveNeedsOneExtensionByte", [](OVtlv& t) { t.WriteBlock(12, AA, 1); }, {0x1C, 0x0C, 0xAA}},
        EncodeCase{"TagElevenFitsTheNibble", [](OVtlv& t) { t.WriteBlock(11, AA, 1); }, {0x1B, 0xAA}},
        EncodeCase{
            "Tag300NeedsTwoExtensionBytes", [](OVtlv& t) { t.WriteBlock(300, AA, 1); }, {0x1D, 0x01, 0x2C, 0xAA}},
        EncodeCase{"ThreeByteTag", [](OVtlv& t) { t.WriteBlock(0x10000, nullptr, 0); }, {0x0E, 0x01, 0x00, 0x00}},
        EncodeCase{
            "FourByteTag", [](OVtlv& t) { t.WriteBlock(0x1000000, nullptr, 0); }, {0x0F, 0x01, 0x00, 0x00, 0x00}},
        EncodeCase{"TagIsDifferenceToPrevious",
                   [](OVtlv& t) {
                       // Tag 100 exceeds the nibble, so it takes code 0x0C plus the extension byte
                       // 100. Tag 105 is only 5 past it and fits as 0x05.
                       t.WriteBlock(100, nullptr, 0);
                       t.WriteBlock(105, nullptr, 0);
                   },
                   {0x0C, 100, 0x05}},
        EncodeCase{"BareHeader", [](OVtlv& t) { t.WriteHeader(2, 0x1234); }, {0xD2, 0x12, 0x34}}),
    [](const auto& info) { return std::string(info.param.name); });

// 300 bytes exceed the nibble, so length code 0xD carries the two-byte extension 0x012C. The
// header 0xD1, two extension bytes and 300 data bytes make 303.
TEST(TlvWriter, LongBlockUsesTwoByteLengthExtension) {
    Bytes data(300, 0x5A);
    Bytes out = Written(400, [&](OVtlv& t) { EXPECT_TRUE(t.WriteBlock(1, data.data(), 300)); });
    ASSERT_EQ(out.size(), 303u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0xD1, 0x01, 0x2C}));
    EXPECT_EQ(ReadAll(out), (std::vector<Record>{{1, data}}));
}

struct IntCase {
    int value;
    Bytes bytes;
};

TEST(TlvWriter, IntegersUseShortestSignedBigEndianForm) {
    // Each value uses the fewest bytes that keep its sign bit. 128 needs a leading 0x00 because
    // 0x80 alone would read as -128, and -129 needs 0xFF 0x7F.
    const IntCase cases[] = {
        {0, {0x00}},
        {-1, {0xFF}},
        {127, {0x7F}},
        {-128, {0x80}},
        {128, {0x00, 0x80}},
        {-129, {0xFF, 0x7F}},
        {32767, {0x7F, 0xFF}},
        {-32768, {0x80, 0x00}},
        {65535, {0x00, 0xFF, 0xFF}},
        {32768, {0x00, 0x80, 0x00}},
        {8388607, {0x7F, 0xFF, 0xFF}},
        {-8388608, {0x80, 0x00, 0x00}},
        {8388608, {0x00, 0x80, 0x00, 0x00}},
        {-8388609, {0xFF, 0x7F, 0xFF, 0xFF}},
        {INT_MAX, {0x7F, 0xFF, 0xFF, 0xFF}},
        {INT_MIN, {0x80, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The data length goes in the high nibble and tag 7 in the low nibble, so two data bytes
        // give 0x27.
        Bytes expected{static_cast<unsigned char>(c.bytes.size() << 4 | 7)};
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        Bytes out = Written(16, [&](OVtlv& t) { EXPECT_TRUE(t.WriteInt(7, c.value)); });
        EXPECT_EQ(out, expected);

        // Reading back through FindInt shows that sign extension restores every shortest form.
        OVtlv reader(static_cast<const unsigned char*>(out.data()), static_cast<unsigned>(out.size()));
        int value = 0;
        EXPECT_TRUE(reader.FindInt(7, value));
        EXPECT_EQ(value, c.value);
    }
}

TEST(TlvWriter, RefusesWithoutWriteModeTagOrBuffer) {
    unsigned char buffer[16] = {};
    // A read-mode OVtlv refuses every write call: the boolean calls return false, Create returns
    // nullptr and WriteField returns 0.
    OVtlv reader(buffer, sizeof buffer, false);
    EXPECT_FALSE(reader.WriteInt(1, 1));
    EXPECT_FALSE(reader.WriteHeader(1, 0));
    EXPECT_FALSE(reader.WriteEnd());
    EXPECT_EQ(reader.Create(1), nullptr);
    EXPECT_EQ(reader.WriteField(300), 0u);

    OVtlv writer(buffer, sizeof buffer, true);
    EXPECT_FALSE(writer.WriteInt(0, 1));
    // A null data pointer is accepted only with length zero, as in the encoding cases.
    EXPECT_FALSE(writer.WriteBlock(1, nullptr, 3));

    // A null buffer gives size 0 whatever capacity is passed, so every write fails.
    OVtlv noBuffer(static_cast<unsigned char*>(nullptr), 100, true);
    EXPECT_FALSE(noBuffer.WriteInt(1, 1));
    EXPECT_EQ(noBuffer.Size(), 0u);

    // None of the refused calls touched the buffer.
    for (unsigned char byte : buffer) EXPECT_EQ(byte, 0);
}

TEST(TlvWriter, WriteFieldAppendsBigEndianExtension) {
    unsigned char buffer[8] = {};
    OVtlv tlv(buffer, sizeof buffer, true);
    // WriteField returns the nibble code for a value. Up to 11 the code is the value itself and no
    // byte is written; 0x123456 takes three big-endian bytes and code 14.
    EXPECT_EQ(tlv.WriteField(11), 11u);
    EXPECT_EQ(tlv.Position(), 0u);
    EXPECT_EQ(tlv.WriteField(0x123456), 14u);
    EXPECT_EQ(tlv.Position(), 3u);
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_EQ(buffer[2], 0x56);
    // Four bytes give code 15 and leave position 7 of 8.
    EXPECT_EQ(tlv.WriteField(0x12345678), 15u);
    EXPECT_EQ(tlv.Position(), 7u);
    EXPECT_EQ(tlv.WriteField(0x100), 0u);  // does not fit
    EXPECT_EQ(tlv.Position(), 7u);
}

// Capacity c leaves room for header + data only when one byte stays free.
TEST(TlvWriter, BlockMustLeaveOneByteFree) {
    const unsigned char data[4] = {1, 2, 3, 4};
    // Header 0x41 plus 4 data bytes make 5, so only capacity 6 or more accepts the block. Capacity
    // 5 would fill the buffer exactly and is refused.
    for (unsigned capacity = 0; capacity <= 7; ++capacity) {
        SCOPED_TRACE(capacity);
        Bytes buffer(capacity + 4, 0xEE);  // guard bytes after the capacity
        OVtlv tlv(buffer.data(), capacity, true);
        bool written = tlv.WriteBlock(1, data, 4);
        EXPECT_EQ(written, capacity >= 6);
        EXPECT_EQ(tlv.Position(), written ? 5u : 0u);
        // WriteEnd also needs a byte to spare. With the block in place it succeeds from capacity
        // 6; without the block it succeeds from capacity 1.
        EXPECT_EQ(tlv.WriteEnd(), capacity > tlv.Position());
        // The guard bytes past the stated capacity must stay 0xEE.
        for (unsigned i = capacity; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE);
    }
}

TEST(TlvWriter, FailedWriteLeavesPositionTagAndBytesUnchanged) {
    Bytes buffer(8, 0xEE);
    OVtlv tlv(buffer.data(), 8, true);
    ASSERT_TRUE(tlv.WriteInt(5, 1));  // 15 01
    const Bytes before = buffer;
    const unsigned char big[6] = {};

    // Would need a reset mark (tag 3 <= 5); must not leave it behind.
    EXPECT_FALSE(tlv.WriteBlock(3, big, 6));
    // At position 2 of 8, a reset mark, a header and four length bytes take 6 bytes, which would
    // use up the last free byte.
    EXPECT_FALSE(tlv.WriteHeader(3, 0x12345678));
    // The tag difference needs four extension bytes and INT_MIN needs four data bytes, so with the
    // header this takes 9 bytes.
    EXPECT_FALSE(tlv.WriteInt(0x7FFFFFFF, INT_MIN));
    EXPECT_EQ(tlv.Position(), 2u);
    // Tag() stays at 5, the last tag actually written.
    EXPECT_EQ(tlv.Tag(), 5u);
    EXPECT_EQ(buffer, before);

    // The next record still counts from tag 5: no reset mark was recorded.
    ASSERT_TRUE(tlv.WriteInt(6, 2));
    // 0x11 0x02 is tag 6, one past 5, so no reset mark appears.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + tlv.Position()), (Bytes{0x15, 0x01, 0x11, 0x02}));
}

TEST(TlvWriter, HugeLengthsFailWithoutOverflow) {
    unsigned char buffer[32] = {};
    OVtlv tlv(buffer, sizeof buffer, true);
    ASSERT_TRUE(tlv.WriteInt(1, 1));
    // In 32-bit unsigned arithmetic, 2 + 0xFFFFFFFF wraps to 1. The block must still be refused,
    // with the position kept at 2.
    EXPECT_FALSE(tlv.WriteBlock(2, buffer, 0xFFFFFFFFu));
    EXPECT_EQ(tlv.Position(), 2u);
    // Close fails with no child open. After Create, a length of 0xFFFFFFFF is more than the child
    // can hold, so the child is dropped and the position stays 2.
    EXPECT_FALSE(tlv.Close(0xFFFFFFFFu));
    ASSERT_NE(tlv.Create(2), nullptr);
    EXPECT_FALSE(tlv.Close(0xFFFFFFFFu));
    EXPECT_EQ(tlv.Position(), 2u);
    // The header alone fits; its data is the caller's business.
    EXPECT_TRUE(tlv.WriteHeader(2, 0xFFFFFFFFu));
}

// ---------------------------------------------------------------- reading

TEST(TlvReader, ReadsRecordsUntilEndMarkThenRewindsAtEnd) {
    // These are the bytes of the first encoding case, read back as three records.
    Bytes bytes{0x11, 0xAA, 0x22, 0xBB, 0xCC, 0x10, 0x03, 0x00};
    EXPECT_EQ(ReadAll(bytes), (std::vector<Record>{{1, {0xAA}}, {3, {0xBB, 0xCC}}, {3, {}}}));

    OVtlv tlv(static_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tlv.Next());
    EXPECT_FALSE(tlv.Next());  // end mark: stops after it
    EXPECT_EQ(tlv.Position(), 8u);
    // After the end mark no record is current, so Data() is null.
    EXPECT_EQ(tlv.Data(), nullptr);
    EXPECT_FALSE(tlv.Next());  // past the end: rewound
    // The rewind resets both position and tag, and the next call yields tag 1 again.
    EXPECT_EQ(tlv.Position(), 0u);
    EXPECT_EQ(tlv.Tag(), 0u);
    ASSERT_TRUE(tlv.Next());
    EXPECT_EQ(tlv.Tag(), 1u);
}

TEST(TlvReader, FindSearchesAcrossResetMarksAndRewindsWhenBehind) {
    // tags 1, 7, then a new run with 5 and 9
    Bytes bytes{0x11, 0x01, 0x16, 0x07, 0x10, 0x15, 0x05, 0x14, 0x09, 0x00};
    // 0x16 is tag 1 + 6 = 7. After the 0x10 reset, 0x15 counts from 0 to tag 5 and 0x14 adds 4 to
    // reach tag 9.
    OVtlv tlv(static_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));

    ASSERT_TRUE(tlv.Find(7, true));
    EXPECT_EQ(tlv.Data()[0], 0x07);
    EXPECT_TRUE(tlv.Find(7, false));  // the current record counts
    EXPECT_EQ(tlv.Data()[0], 0x07);

    ASSERT_TRUE(tlv.Find(5, false));  // behind the current tag: from the start
    EXPECT_EQ(tlv.Data()[0], 0x05);
    EXPECT_TRUE(tlv.Find(9, false));
    // Tag 8 falls between existing tags in neither run, so it is absent.
    EXPECT_FALSE(tlv.Find(8, false));
    // Tag 2 occurs in no run, while tag 1 is found again in the first run.
    EXPECT_FALSE(tlv.Find(2, true));
    EXPECT_TRUE(tlv.Find(1, true));

    int value = 0;
    // FindInt fails on the missing tag 4 just as Find does.
    EXPECT_FALSE(tlv.FindInt(4, value));
}

TEST(TlvReader, IntegersAreSignExtendedFromTheFirstByte) {
    struct Case {
        Bytes record;
        bool present;
        int value;
    };
    // The top bit of the first byte decides the fill. 0xFF extends to -1, 0x00 0xFF gives 255, and
    // 0xFF 0x00 0x01 becomes 0xFFFF0001, which is -65535.
    const Case cases[] = {
        {{0x11, 0xFF}, true, -1},
        {{0x21, 0x00, 0xFF}, true, 255},
        {{0x31, 0xFF, 0x00, 0x01}, true, -65535},
        {{0x51, 0x12, 0x34, 0x56, 0x78, 0x9A}, true, 0x3456789A},  // longer: low 32 bits
        {{0x01}, false, 0},                                        // empty counts as absent
        {{0x12, 0x05}, false, 0},                                  // missing tag
    };
    for (const auto& c : cases) {
        OVtlv tlv(static_cast<const unsigned char*>(c.record.data()), static_cast<unsigned>(c.record.size()));
        int value = 0;
        EXPECT_EQ(tlv.FindInt(1, value), c.present);
        if (c.present) {
            EXPECT_EQ(value, c.value);
        }
    }
}

struct MalformedCase {
    const char* name;
    Bytes bytes;
    std::vector<Record> records;
};

void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class TlvMalformed : public ::testing::TestWithParam<MalformedCase> {};

// Each case lists the records read before reading stopped, and ReadAll's exact heap copy exposes
// any overread.
TEST_P(TlvMalformed, StopsWithoutReadingPastTheEnd) { EXPECT_EQ(ReadAll(GetParam().bytes), GetParam().records); }

// Traces: 0x32 claims three data bytes with only one left. 0x0D needs two tag bytes and gets one.
// 0xF1 followed by four 0xFF bytes claims 0xFFFFFFFF data bytes. 0x0F with four 0xFF bytes gives
// tag 0xFFFFFFFF, and the next 0x02 wraps the tag to 1.
INSTANTIATE_TEST_SUITE_P(
    Inputs, TlvMalformed,
    ::testing::Values(
        MalformedCase{"Empty", {}, {}}, MalformedCase{"DataCutOff", {0x11, 0xAA, 0x32, 0xBB}, {{1, {0xAA}}}},
        MalformedCase{"HeaderAtEndClaimingData", {0x11, 0xAA, 0x11}, {{1, {0xAA}}}},
        MalformedCase{"TagExtensionCutOff", {0x0D, 0x01}, {}},
        MalformedCase{"LengthExtensionCutOff", {0xE1, 0x00, 0x01}, {}},
        MalformedCase{"LengthOfFourGigabytes", {0xF1, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, {}},
        MalformedCase{"TagAndLengthExtensionsMaximal", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, {}},
        MalformedCase{"ResetMarkAtEnd", {0x11, 0xAA, 0x10}, {{1, {0xAA}}}},
        MalformedCase{"OtherTagCodeZeroEnds", {0x20, 0x11, 0xAA}, {}},
        MalformedCase{"RecordEndingExactlyAtEnd", {0x11, 0xAA, 0x21, 0xBB, 0xCC}, {{1, {0xAA}}, {2, {0xBB, 0xCC}}}},
        MalformedCase{"EmptyRecordAtEnd", {0x11, 0xAA, 0x01}, {{1, {0xAA}}, {2, {}}}},
        MalformedCase{"EmptyRecordWithTagExtensionAtEnd", {0x0C, 0x14}, {{20, {}}}},
        MalformedCase{"TagsWrapAround", {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, {{0xFFFFFFFF, {}}, {1, {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- nesting

TEST(TlvNesting, ChildBecomesRecordOfParentAndReadsBack) {
    Bytes buffer(64, 0xEE);
    unsigned length = 0;
    {
        OVtlv parent(buffer.data(), 64, true);
        parent.WriteInt(1, 0x11);
        {
            // The child's size is the parent's room after its 2 written bytes, minus the
            // ChildReserve bytes that come before the child's area.
            OVtlv child(5, &parent);
            EXPECT_EQ(child.Size(), 64u - 2 - OVtlv::ChildReserve);
            EXPECT_TRUE(child.WriteInt(1, 7));
            {
                OVtlv grandchild(3, &child);
                // The grandchild writes into the child's area, and when its scope ends it becomes
                // the child's tag 3 record.
                EXPECT_TRUE(grandchild.WriteInt(2, -1));
            }
        }
        {
            OVtlv child(2, &parent);  // lower tag: header after a reset mark
            EXPECT_TRUE(child.WriteInt(1, 8));
        }
        EXPECT_TRUE(parent.WriteInt(6, 9));
        EXPECT_TRUE(parent.WriteEnd());
        length = parent.Position();
    }
    // Trace: 0x54 is tag 5 with five bytes. They hold 0x11 0x07 (child tag 1) and the grandchild
    // 0x22 0x12 0xFF (tag 3, holding tag 2 with value -1). Then 0x10 and 0x22 reopen at tag 2, and
    // 0x14 brings tag 6.
    const Bytes expected{0x11, 0x11, 0x54, 0x11, 0x07, 0x22, 0x12, 0xFF, 0x10, 0x22, 0x11, 0x08, 0x14, 0x09, 0x00};
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), expected);
    for (unsigned i = length; i < 64; ++i) EXPECT_EQ(buffer[i], 0) << i;  // rest cleared

    // A child built on a reader finds its tag in the parent and reads only that record's data. A
    // tag with no record gives size 0 and no records.
    OVtlv parent(buffer.data(), length, false);
    OVtlv child(5, &parent);
    int value = 0;
    EXPECT_TRUE(child.FindInt(1, value));
    EXPECT_EQ(value, 7);
    OVtlv grandchild(3, &child);
    EXPECT_TRUE(grandchild.FindInt(2, value));
    EXPECT_EQ(value, -1);
    OVtlv missing(4, &parent);
    EXPECT_EQ(missing.Size(), 0u);
    EXPECT_FALSE(missing.Next());
}

TEST(TlvNesting, EmptyRecordWithLargeTagAtEndOfChildIsFound) {
    unsigned char buffer[32] = {};
    OVtlv parent(buffer, sizeof buffer, true);
    {
        OVtlv child(1, &parent);
        child.WriteInt(3, 1);
        // Tag 20 is 17 past tag 3, so the empty record needs a tag extension byte, and it ends the
        // child's data exactly.
        child.WriteBlock(20, nullptr, 0);
    }
    // The read length is the parent's position, so the child record ends exactly at the end of the
    // buffer.
    OVtlv reader(buffer, parent.Position(), false);
    OVtlv child(1, &reader);
    EXPECT_TRUE(child.Find(20, true));
    EXPECT_EQ(child.Length(), 0u);
}

// Whatever the parent's room, nesting never writes past its capacity and the
// result is a well-formed container.
TEST(TlvNesting, StaysWithinParentCapacity) {
    const unsigned char payload[40] = {1, 2, 3};
    for (unsigned capacity = 0; capacity <= 40; ++capacity) {
        for (unsigned childWrite : {0u, 1u, 5u, 20u}) {
            SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " child " << childWrite);
            Bytes buffer(capacity + 16, 0xEE);
            unsigned length = 0;
            bool childWritten = false;
            {
                OVtlv parent(buffer.data(), capacity, true);
                parent.WriteInt(1, 1);
                {
                    // Tag 300 is 299 past tag 1, so the child's closing header carries a two-byte
                    // tag extension.
                    OVtlv child(300, &parent);
                    EXPECT_LE(child.Size(), capacity);
                    // A child write of zero bytes counts as written; larger writes may be refused
                    // for lack of room.
                    childWritten = childWrite == 0 || child.WriteBlock(1, payload, childWrite);
                }
                length = parent.Position();
            }
            for (unsigned i = capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << i;
            // One byte must stay free, so the length is below capacity. For capacity 0 the bound
            // max(0, 1) lets only length 0 pass.
            ASSERT_LT(length, std::max(capacity, 1u));

            OVtlv reader(buffer.data(), length, false);
            OVtlv child(300, &reader);
            if (childWrite > 0 && childWritten) {
                EXPECT_TRUE(child.Find(1, true));
                EXPECT_EQ(child.Length(), childWrite);
            }
            if (!childWritten) {
                // A refused child leaves either no record or an empty one, and in both cases Next
                // finds nothing in it.
                EXPECT_FALSE(child.Next());
            }
        }
    }
}

TEST(TlvNesting, ChildWithoutRoomStillClosesAsEmptyRecordWhenHeaderFits) {
    Bytes buffer(6, 0xEE);
    OVtlv parent(buffer.data(), 6, true);
    ASSERT_TRUE(parent.WriteInt(1, 1));
    {
        OVtlv child(2, &parent);
        // With 4 bytes left the child gets no room at all, yet closing it still writes 0x01: tag 2
        // with no data.
        EXPECT_EQ(child.Size(), 0u);
        EXPECT_FALSE(child.WriteInt(1, 1));
    }
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + parent.Position()), (Bytes{0x11, 0x01, 0x01}));
    // The bytes past the record are cleared to zero rather than left as 0xEE.
    EXPECT_EQ(Bytes(buffer.begin() + 3, buffer.end()), (Bytes{0, 0, 0}));
}

TEST(TlvNesting, ParentRefusesOtherWritesWhileChildIsOpen) {
    unsigned char buffer[64] = {};
    OVtlv parent(buffer, sizeof buffer, true);
    EXPECT_FALSE(parent.Close(0));  // nothing open
    unsigned char* area = parent.Create(4);
    ASSERT_NE(area, nullptr);
    // The child's area starts ChildReserve bytes into the buffer.
    EXPECT_EQ(area, buffer + OVtlv::ChildReserve);
    EXPECT_EQ(buffer[0], 4);  // placeholder
    // While a child is open, Create, writes and IncreaseBuffer are refused. IncreaseBuffer shows
    // its refusal by returning the buffer it was given.
    EXPECT_EQ(parent.Create(5), nullptr);
    EXPECT_FALSE(parent.WriteInt(6, 1));
    unsigned char grown[128];
    EXPECT_EQ(parent.IncreaseBuffer(grown, sizeof grown), grown);

    area[0] = 0x11;
    area[1] = 0x2A;
    EXPECT_FALSE(parent.Close(parent.ChildCapacity() + 1));  // too long: rejected, child dropped
    EXPECT_EQ(parent.Position(), 0u);
    // Dropping the child clears the placeholder and the area bytes.
    for (unsigned char byte : buffer) EXPECT_EQ(byte, 0);

    area = parent.Create(4);
    area[0] = 0x11;
    area[1] = 0x2A;
    EXPECT_TRUE(parent.Close(2));
    // After Close(2), the two area bytes sit right behind header 0x24, which is length 2 and tag
    // 4.
    EXPECT_EQ(Bytes(buffer, buffer + parent.Position()), (Bytes{0x24, 0x11, 0x2A}));
}

// ---------------------------------------------------------------- growing

TEST(TlvWriter, IncreaseBufferKeepsBytesAndState) {
    Bytes small(6, 0xEE);
    OVtlv tlv(small.data(), 6, true);
    // 0x1234 takes two bytes, so header 0x21 and its data fill 3 of 6 bytes. A second such record
    // would need the last free byte, so it fails.
    ASSERT_TRUE(tlv.WriteInt(1, 0x1234));  // 21 12 34
    EXPECT_FALSE(tlv.WriteInt(2, 0x1234));

    Bytes large(32, 0xEE);
    // On success IncreaseBuffer returns the old buffer, which the OVtlv no longer uses. The
    // contents and position carry over to the new buffer.
    EXPECT_EQ(tlv.IncreaseBuffer(large.data(), 32), small.data());
    EXPECT_EQ(tlv.Buffer(), large.data());
    EXPECT_EQ(tlv.Size(), 32u);
    // The bytes beyond the old size are zeroed.
    EXPECT_EQ(Bytes(large.begin() + 6, large.end()), Bytes(26, 0));
    ASSERT_TRUE(tlv.WriteInt(2, 0x1234));  // continues the run: no reset mark
    EXPECT_EQ(Bytes(large.begin(), large.begin() + tlv.Position()), (Bytes{0x21, 0x12, 0x34, 0x21, 0x12, 0x34}));
}

TEST(TlvWriter, IncreaseBufferRefusals) {
    unsigned char current[16] = {};
    unsigned char other[32] = {};
    OVtlv writer(current, sizeof current, true);
    // A null buffer returns nullptr. A buffer no larger than the current one returns the given
    // buffer, as do a reader and a child, and their own buffers stay unchanged.
    EXPECT_EQ(writer.IncreaseBuffer(nullptr, 32), nullptr);
    EXPECT_EQ(writer.IncreaseBuffer(other, 16), other);  // not larger
    EXPECT_EQ(writer.Buffer(), current);

    OVtlv reader(current, sizeof current, false);
    EXPECT_EQ(reader.IncreaseBuffer(other, 32), other);
    EXPECT_EQ(reader.Buffer(), current);

    OVtlv child(1, &writer);
    EXPECT_EQ(child.IncreaseBuffer(other, 32), other);
    // The child's size is still the writer's 16 bytes minus ChildReserve.
    EXPECT_EQ(child.Size(), 16u - OVtlv::ChildReserve);
}

}  // namespace

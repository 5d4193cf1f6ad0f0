/*
 * Tests the property stream. OV5propertyStreamBuffer encodes property records (an address and a
 * value, optionally with a byte block) and commands into a compact byte form. An
 * OV5propertyStreamHandler subclass decodes a packet back into owner callbacks. The writer tests
 * fix the exact bytes for each value range and address step, the refusal of input that cannot be
 * encoded, and all-or-nothing appends at every capacity, and a seeded random round trip ties
 * writer and reader together. The reader tests cover cut-off and invalid input, and a refused
 * callback that is retried on the next HandlePacketNext from the handler's own copy.
 */
#include "OV5propertyStream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <ostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Contents(const OV5propertyStreamBuffer& buffer) { return Bytes(buffer.Data(), buffer.Data() + buffer.Length()); }

Bytes Filled(unsigned count, unsigned char first = 0) {
    Bytes bytes(count);
    for (unsigned i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(first + i);
    return bytes;
}

// One callback as seen by the handler's owner.
struct Event {
    bool command;
    unsigned number;  // address or command
    int value;        // property value / byte count; command data length
    Bytes data;
    // The defaulted equality compares all four fields, so decoded and expected events must agree
    // on the kind, number, value and every byte.
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
    out << (e.command ? "command " : "property ") << e.number << " value " << e.value << " bytes " << e.data.size();
    return out;
}

Event Property(unsigned address, int value, Bytes data = {}) { return {false, address, value, std::move(data)}; }

// A command's value is its data length, so that events compare uniformly.
Event Command(unsigned command, Bytes data = {}) {
    return {true, command, static_cast<int>(data.size()), std::move(data)};
}

// Records every callback; refuse(n) decides whether the n-th call is deferred.
class RecordingHandler : public OV5propertyStreamHandler {
public:
    std::vector<Event> accepted;
    std::vector<Event> calls;
    // By default every call is accepted, so decoding runs to the end in one pass.
    std::function<bool(size_t)> refuse = [](size_t) { return false; };

    bool OnPropertyReceived(unsigned address, int value, unsigned char* data) override {
        // For a block, the value is also the byte count, so value bytes are copied. With null data
        // it is a plain value.
        Bytes bytes = data ? Bytes(data, data + value) : Bytes();
        return Take(Property(address, value, bytes));
    }
    bool OnCommandReceived(unsigned command, unsigned char* data, unsigned length) override {
        // Checks the handler's rule that a command has data exactly when its length is nonzero.
        EXPECT_EQ(data == nullptr, length == 0);
        return Take(Command(command, data ? Bytes(data, data + length) : Bytes()));
    }

private:
    // Every call is logged, but only the calls that refuse lets through are accepted. Returning
    // false asks the handler to defer the record and offer it again.
    bool Take(const Event& event) {
        calls.push_back(event);
        if (refuse(calls.size() - 1)) return false;
        accepted.push_back(event);
        return true;
    }
};

// Decodes bytes completely (no deferral), from an exactly sized copy.
std::vector<Event> Decode(const Bytes& bytes) {
    // An exactly sized heap copy, freed right after StartPacket, means decoding can only succeed
    // from the handler's own copy.
    auto copy = std::make_unique<unsigned char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    RecordingHandler handler;
    handler.StartPacket(copy.get(), static_cast<unsigned>(bytes.size()));
    copy.reset();  // the handler keeps its own copy
    EXPECT_TRUE(handler.HandlePacketNext());
    EXPECT_TRUE(handler.IsIdle());
    // After a complete packet the handler is back at address 0.
    EXPECT_EQ(handler.CurrentAddress(), 0u);
    return handler.accepted;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// ---------------------------------------------------------------- writing

struct Add {
    unsigned address;
    int value;
    Bytes data{};
    // With withData false, the data is passed as null and the record is a plain value. With true,
    // the block is passed even when it is empty.
    bool withData = false;
};

struct PropertyCase {
    const char* name;
    std::vector<Add> adds;
    Bytes expected;
};

void PrintTo(const PropertyCase& c, std::ostream* out) { *out << c.name; }

class PropertyEncoding : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(PropertyEncoding, ProducesExactBytesAndDecodesBack) {
    static const unsigned char noBytes = 0;
    OV5propertyStreamBuffer buffer;
    std::vector<Event> events;
    for (const auto& add : GetParam().adds) {
        // An empty block still needs a non-null pointer, hence noBytes, so it is not read as a
        // plain value 0.
        const unsigned char* data = add.withData ? (add.data.empty() ? &noBytes : add.data.data()) : nullptr;
        ASSERT_TRUE(buffer.AddProperty(add.address, add.value, data));
        // A block of length 0 is written but produces no callback, so no event is expected for it.
        if (!add.withData || add.value > 0) events.push_back(Property(add.address, add.value, add.data));
        EXPECT_EQ(buffer.CurrentAddress(), add.address);
    }
    EXPECT_EQ(Contents(buffer), GetParam().expected);
    EXPECT_EQ(Decode(Contents(buffer)), events);
}

// Reading the bytes of these cases: 0x25 is value 2 in the high nibble and address step 5 in the
// low nibble. 0x72 steps 2 to address 7, with -1 as the three-bit 7. 0xC2 0x08 reaches 2 * 16 + 8
// = 40. 0xD3 0x12 sets the base 0x1230, then 0xA4 steps 4 and takes the 16-bit value 0x03E8 = 1000
// from the next two bytes. A step above 15 needs a new base.
INSTANTIATE_TEST_SUITE_P(
    Records, PropertyEncoding,
    ::testing::Values(
        PropertyCase{"SmallValuesInOneByte", {{5, 2}, {7, -1}}, {0x25, 0x72}},
        PropertyCase{"TwoByteBaseAnd16BitValue", {{0x1234, 1000}}, {0xD3, 0x12, 0xA4, 0xE8, 0x03}},
        PropertyCase{"LowerAddressNeedsBase", {{40, 0}, {20, 0}}, {0xC2, 0x08, 0xC1, 0x04}},
        PropertyCase{"FifteenAboveNeedsNoBase", {{3, 0}, {18, 0}}, {0x03, 0x0F}},
        PropertyCase{"SixteenAboveNeedsBase", {{0, 0}, {16, 0}}, {0x00, 0xC1, 0x00}},
        PropertyCase{"SameAddressAgain", {{5, 1}, {5, 1}}, {0x15, 0x10}},
        PropertyCase{"ThreeBitRange", {{0, -4}, {0, 3}}, {0x40, 0x30}},
        PropertyCase{
            "EightBitRange", {{0, 4}, {0, -5}, {0, 127}, {0, -128}}, {0x90, 0x04, 0x90, 0xFB, 0x90, 0x7F, 0x90, 0x80}},
        PropertyCase{"SixteenBitRange",
                     {{0, 128}, {0, -129}, {0, 32767}, {0, -32768}},
                     {0xA0, 0x80, 0x00, 0xA0, 0x7F, 0xFF, 0xA0, 0xFF, 0x7F, 0xA0, 0x00, 0x80}},
        PropertyCase{"ThirtyTwoBitRange",
                     {{0, 32768}, {0, -32769}, {0, INT_MIN}},
                     {0xB0, 0x00, 0x80, 0x00, 0x00, 0xB0, 0xFF, 0x7F, 0xFF, 0xFF, 0xB0, 0x00, 0x00, 0x00, 0x80}},
        PropertyCase{"LargestTwoByteBase", {{0xFFFF, 0}}, {0xDF, 0xFF, 0x0F}},
        PropertyCase{"FourByteBase",
                     {{0x10000, 0}, {0x12345678, 0}},
                     {0xE0, 0x00, 0x01, 0x00, 0x00, 0xE7, 0x56, 0x34, 0x12, 0x08}},
        PropertyCase{"TopAddress", {{0xFFFFFFFF, 1}}, {0xEF, 0xFF, 0xFF, 0xFF, 0x1F}},
        PropertyCase{"BlockOfBytes", {{3, 2, {0xAB, 0xCD}, true}}, {0x83, 0x02, 0xAB, 0xCD}},
        PropertyCase{"EmptyBlockMovesAddressSilently", {{5, 0, {}, true}, {8, 1}}, {0x85, 0x00, 0x13}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PropertyStreamBuffer, CommandForms) {
    struct Case {
        unsigned dataLength;
        Bytes prefix;
    };
    // The length counts the data plus the two command bytes, which follow big-endian. 5 bytes of
    // data give 0xF0 0x07, and 254 give the two-byte form 0xF1 0x01 0x00 for 256. 65533 is
    // therefore the largest command, and 65534 is refused below. Up to four data bytes fit in the
    // first byte as 0xF2 + n.
    const Case cases[] = {
        {0, {0xF2, 0x30, 0x0B}},
        {4, {0xF6, 0x30, 0x0B}},
        {5, {0xF0, 0x07, 0x30, 0x0B}},
        {128, {0xF0, 0x82, 0x30, 0x0B}},
        {253, {0xF0, 0xFF, 0x30, 0x0B}},
        {254, {0xF1, 0x01, 0x00, 0x30, 0x0B}},
        {65533, {0xF1, 0xFF, 0xFF, 0x30, 0x0B}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dataLength);
        Bytes data = Filled(c.dataLength, 0x40);
        OV5propertyStreamBuffer buffer(70000);
        ASSERT_TRUE(buffer.AddCommand(0x300B, c.dataLength ? data.data() : nullptr, c.dataLength));
        EXPECT_EQ(Contents(buffer), Concat({c.prefix, data}));
        EXPECT_EQ(Decode(Contents(buffer)), std::vector<Event>{Command(0x300B, data)});
    }
}

TEST(PropertyStreamBuffer, CommandWithoutDataIgnoresLength) {
    OV5propertyStreamBuffer buffer;
    // A null data pointer makes the stated length of 50 irrelevant.
    ASSERT_TRUE(buffer.AddCommand(0x0102, nullptr, 50));
    EXPECT_EQ(Contents(buffer), (Bytes{0xF2, 0x01, 0x02}));
}

TEST(PropertyStreamBuffer, RejectsWhatCannotBeEncoded) {
    OV5propertyStreamBuffer buffer(100000);
    Bytes data(70000);
    // Blocks stop at 255 bytes, and a block cannot have a negative length.
    EXPECT_FALSE(buffer.AddProperty(1, 256, data.data()));
    EXPECT_FALSE(buffer.AddProperty(1, -1, data.data()));
    // Command numbers are limited to 16 bits.
    EXPECT_FALSE(buffer.AddCommand(0x10000, nullptr, 0));
    EXPECT_FALSE(buffer.AddCommand(1, data.data(), 65534));
    EXPECT_FALSE(buffer.AddCommand(1, data.data(), 0xFFFFFFFFu));
    EXPECT_EQ(buffer.Length(), 0u);
}

// Appends are all or nothing: at every capacity either the whole record set
// (base + value) is there or nothing changed.
TEST(PropertyStreamBuffer, AppendsAreAllOrNothing) {
    struct Case {
        const char* name;
        std::function<bool(OV5propertyStreamBuffer&)> add;
        unsigned bytes;
    };
    const Bytes block = Filled(10);
    const Bytes commandData = Filled(300);
    // The sizes: a two-byte base plus a one-byte record is 3. A four-byte base plus a five-byte
    // 32-bit value is 9. A block is 2 + 2 + 10 = 14. A long command is 1 + 2 + 2 + 300 = 305.
    const Case cases[] = {
        {"base and small value", [](auto& b) { return b.AddProperty(0x1234, 1, nullptr); }, 3},
        {"base and 32-bit value", [](auto& b) { return b.AddProperty(0x12345678, 1 << 20, nullptr); }, 9},
        {"block", [&](auto& b) { return b.AddProperty(0x300, 10, block.data()); }, 14},
        {"short command", [](auto& b) { return b.AddCommand(7, nullptr, 0); }, 3},
        {"long command", [&](auto& b) { return b.AddCommand(7, commandData.data(), 300); }, 305},
    };
    for (const auto& c : cases) {
        for (bool withEarlierRecord : {false, true}) {
            // Every capacity from 0 up to the exact size is tried, and only the exact size must
            // succeed.
            for (unsigned room = 0; room <= c.bytes; ++room) {
                SCOPED_TRACE(::testing::Message() << c.name << " earlier " << withEarlierRecord << " room " << room);
                const unsigned earlier = withEarlierRecord ? 3 : 0;  // C2 98 64
                OV5propertyStreamBuffer buffer(earlier + room);
                if (withEarlierRecord) {
                    ASSERT_TRUE(buffer.AddProperty(40, 100, nullptr));
                }
                ASSERT_EQ(buffer.Length(), earlier);
                const Bytes before = Contents(buffer);
                const unsigned address = buffer.CurrentAddress();

                bool added = c.add(buffer);
                EXPECT_EQ(added, room >= c.bytes);
                EXPECT_EQ(buffer.Length(), earlier + (added ? c.bytes : 0));
                // A failed append must leave both the bytes and the current address unchanged.
                if (!added) {
                    EXPECT_EQ(Contents(buffer), before);
                    EXPECT_EQ(buffer.CurrentAddress(), address);
                }
            }
        }
    }
}

TEST(PropertyStreamBuffer, DefaultCapacityAndClear) {
    OV5propertyStreamBuffer buffer;
    EXPECT_EQ(buffer.Capacity(), 140u);
    unsigned count = 0;
    while (buffer.AddProperty(0x1000 + count * 0x100, 1000, nullptr)) ++count;  // 5 bytes each
    // 140 / 5 = 28 exactly. Each address is 0x100 past the last, too far for a step, so each
    // record takes a two-byte base plus a three-byte 16-bit value.
    EXPECT_EQ(count, 28u);
    EXPECT_EQ(buffer.Length(), 140u);
    buffer.Clear();
    EXPECT_EQ(buffer.Length(), 0u);
    EXPECT_EQ(buffer.CurrentAddress(), 0u);
    ASSERT_TRUE(buffer.AddProperty(5, 2, nullptr));
    // Clear resets the address to 0, so address 5 needs no base again and takes one byte.
    EXPECT_EQ(Contents(buffer), Bytes{0x25});
}

TEST(PropertyStream, RandomSequencesRoundTrip) {
    // A fixed seed keeps any failing round reproducible.
    std::mt19937 random(12345);
    for (int round = 0; round < 200; ++round) {
        OV5propertyStreamBuffer buffer(16384);
        std::vector<Event> expected;
        unsigned address = 0;
        for (int i = 0; i < 30; ++i) {
            switch (random() % 4) {
                case 0: {  // nearby property with a value of any size
                    address += random() % 40;
                    // Shifting right by 0 to 31 bits spreads the values over every range, from a
                    // single bit up to the full 32 bits.
                    int value = static_cast<int>(random()) >> (random() % 32);
                    ASSERT_TRUE(buffer.AddProperty(address, value, nullptr));
                    expected.push_back(Property(address, value));
                    break;
                }
                case 1: {  // far away property
                    // The address may drop below the current one, which forces a new base.
                    address = static_cast<unsigned>(random()) >> (random() % 32);
                    ASSERT_TRUE(buffer.AddProperty(address, -3, nullptr));
                    expected.push_back(Property(address, -3));
                    break;
                }
                case 2: {
                    // Blocks are 1 to 255 bytes long, the lengths a block allows.
                    Bytes data = Filled(1 + random() % 255, static_cast<unsigned char>(random()));
                    address += random() % 20;
                    ASSERT_TRUE(buffer.AddProperty(address, static_cast<int>(data.size()), data.data()));
                    expected.push_back(Property(address, static_cast<int>(data.size()), data));
                    break;
                }
                default: {
                    // One command in three carries no data, and the others carry up to 299 bytes.
                    Bytes data = Filled(random() % 3 == 0 ? 0 : random() % 300, 7);
                    unsigned command = random() % 0x10000;
                    ASSERT_TRUE(buffer.AddCommand(command, data.data(), static_cast<unsigned>(data.size())));
                    expected.push_back(Command(command, data));
                    break;
                }
            }
        }
        ASSERT_EQ(Decode(Contents(buffer)), expected) << "round " << round;
    }
}

// ---------------------------------------------------------------- reading

struct DecodeCase {
    const char* name;
    Bytes bytes;
    std::vector<Event> events;
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class PropertyDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PropertyDecoding, CallsOwnerForEachCompleteRecord) { EXPECT_EQ(Decode(GetParam().bytes), GetParam().events); }

// In these cases, decoding reports each complete record and stops at the first cut-off or invalid
// record. Later bytes are dropped, as with 0xF8 or a command length below two. In
// CommandsKeepAddress, 0x12 steps 2 from 5 to 7, so commands keep the address. In
// AddressWrapsAround, base 0xFFFFFFF0 plus 0x0F gives 0xFFFFFFFF, and one more step wraps to 0.
INSTANTIATE_TEST_SUITE_P(
    Inputs, PropertyDecoding,
    ::testing::Values(
        DecodeCase{"Empty", {}, {}}, DecodeCase{"OneBaseByte", {0xC1, 0x05}, {Property(21, 0)}},
        DecodeCase{"ThreeByteBase", {0xE7, 0x56, 0x34, 0x12, 0x98, 0xFF}, {Property(0x12345678, -1)}},
        DecodeCase{"LongestShortCommand", {0xF7, 0x30, 0x0B, 1, 2, 3, 4, 5}, {Command(0x300B, {1, 2, 3, 4, 5})}},
        DecodeCase{"CommandsKeepAddress", {0x35, 0xF2, 0x00, 0x01, 0x12}, {Property(5, 3), Command(1), Property(7, 1)}},
        DecodeCase{"CutOff16BitValue", {0x25, 0xA0, 0x01}, {Property(5, 2)}},
        DecodeCase{"CutOff32BitValue", {0xB0, 1, 2, 3}, {}}, DecodeCase{"CutOffBlock", {0x83, 0x03, 0xAA, 0xBB}, {}},
        DecodeCase{"BlockLengthMissing", {0x83}, {}},
        DecodeCase{"CutOffBase", {0x25, 0xE0, 0x01, 0x02}, {Property(5, 2)}},
        DecodeCase{"CutOffTwoByteBase", {0xD1}, {}},
        DecodeCase{"InvalidFirstByteEnds", {0x25, 0xF8, 0x25}, {Property(5, 2)}},
        DecodeCase{"CommandLengthBelowTwo", {0xF0, 0x01, 0x00, 0x25}, {}},
        DecodeCase{"LongCommandLengthBelowTwo", {0xF1, 0x00, 0x01, 0x00, 0x25}, {}},
        DecodeCase{"CommandLengthBeyondData", {0xF1, 0xFF, 0xFF, 0x00, 0x01}, {}},
        DecodeCase{"ShortCommandCutOff", {0xF4, 0x00, 0x01, 0xAA}, {}}, DecodeCase{"CommandHeaderOnly", {0xF0}, {}},
        DecodeCase{
            "AddressWrapsAround", {0xEF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}, {Property(0xFFFFFFFF, 0), Property(0, 0)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PropertyStreamHandler, RefusedRecordIsRetriedOnNextCall) {
    // base 0x1230, then properties 0x1234 and 0x1235, then a command
    const Bytes bytes{0xD3, 0x12, 0xA4, 0xE8, 0x03, 0x11, 0xF3, 0x00, 0x09, 0x77};
    const std::vector<Event> all{Property(0x1234, 1000), Property(0x1235, 1), Command(9, {0x77})};

    // Each record in turn is refused once.
    for (size_t refused = 0; refused < all.size(); ++refused) {
        SCOPED_TRACE(refused);
        RecordingHandler handler;
        handler.refuse = [refused](size_t call) { return call == refused; };
        Bytes packet = bytes;
        handler.StartPacket(packet.data(), static_cast<unsigned>(packet.size()));
        std::fill(packet.begin(), packet.end(), 0xFF);  // the caller's bytes may change meanwhile

        // The refusal ends the pass: HandlePacketNext returns false and the handler stays busy on
        // that record.
        EXPECT_FALSE(handler.HandlePacketNext());
        EXPECT_FALSE(handler.IsIdle());
        EXPECT_EQ(handler.accepted, std::vector<Event>(all.begin(), all.begin() + refused));

        EXPECT_TRUE(handler.HandlePacketNext());
        EXPECT_EQ(handler.accepted, all);
        EXPECT_EQ(handler.calls[refused], handler.calls[refused + 1]);  // the same record again
        EXPECT_TRUE(handler.IsIdle());
        EXPECT_EQ(handler.CurrentAddress(), 0u);
        EXPECT_TRUE(handler.HandlePacketNext());  // idle: nothing more
        // The idle call made no callback, so the count is all the records plus the one refused
        // attempt.
        EXPECT_EQ(handler.calls.size(), all.size() + 1);
    }
}

TEST(PropertyStreamHandler, NewPacketStartsAtAddressZero) {
    RecordingHandler handler;
    const Bytes first{0xC4, 0x01};  // leaves the address at 0x41
    handler.StartPacket(first.data(), 2);
    EXPECT_TRUE(handler.HandlePacketNext());
    const Bytes second{0x01};
    handler.StartPacket(second.data(), 1);
    // Without the reset to 0 at StartPacket, 0x01 would give 0x42 rather than 1.
    EXPECT_TRUE(handler.HandlePacketNext());
    EXPECT_EQ(handler.accepted, (std::vector<Event>{Property(0x41, 0), Property(1, 0)}));
}

}  // namespace

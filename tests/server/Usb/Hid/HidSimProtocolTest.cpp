/*
 * Checks a length-prefixed framing for simulated HID messages. Each frame is a two-byte big-endian
 * length that counts the bytes after it, then a type byte, then the message's fields. The first
 * test encodes every message kind against its exact bytes and decodes it back out of a stream
 * holding two copies. The second feeds malformed frames to the decoder and checks its result and
 * how far it says it read. The third checks that messages the format cannot carry encode to an
 * empty vector.
 */
#include <gtest/gtest.h>

#include "OV5hidService.h"
#include "OV5hidSimProtocol.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Sets each byte to its own index, so a shifted, dropped or reordered byte in the set-feature
// frame breaks the comparison.
OV5hidReport CountingReport() {
    OV5hidReport report{};
    for (unsigned i = 0; i < report.size(); ++i) report[i] = static_cast<unsigned char>(i);
    return report;
}

TEST(HidSimProtocol, MessagesHaveTheirDocumentedBytes) {
    const OV5hidReport report = CountingReport();
    // 0x48 = 72 counts the type, request (4), handle (4) and report id (1), which is 10 bytes,
    // plus the whole report appended below. Request 9 is written big-endian as 0,0,0,9.
    Bytes setFeature = {0x00, 0x48, 0x15, 0, 0, 0, 9, 0, 0, 0, 1, 0x00};
    setFeature.insert(setFeature.end(), report.begin(), report.end());
    // Fields after the type are big-endian. Handles and request numbers take 4 bytes, vendor and
    // product 2, status and report id 1, and data runs to the frame's end. For example, vendor
    // 0x6B3D is written as 6B 3D.
    const struct {
        const char* name;
        OV5_HIDSIM_MESSAGE message;
        Bytes bytes;
    } cases[] = {
        {"attached",
         {.type = OV5hidSimType::Attached, .handle = 1, .vendor = 0x6B3D, .product = 0x3010},
         {0x00, 0x09, 0x01, 0, 0, 0, 1, 0x6B, 0x3D, 0x30, 0x10}},
        {"detached", {.type = OV5hidSimType::Detached, .handle = 1}, {0x00, 0x05, 0x02, 0, 0, 0, 1}},
        {"input report",
         {.type = OV5hidSimType::InputReport, .handle = 2, .data = {0xAA, 0xBB}},
         {0x00, 0x07, 0x03, 0, 0, 0, 2, 0xAA, 0xBB}},
        {"reply with data",
         {.type = OV5hidSimType::Reply, .request = 7, .status = 0, .data = {'4', '2'}},
         {0x00, 0x08, 0x04, 0, 0, 0, 7, 0x00, '4', '2'}},
        {"failed reply", {.type = OV5hidSimType::Reply, .request = 8, .status = 1}, {0x00, 0x06, 0x04, 0, 0, 0, 8, 1}},
        {"open", {.type = OV5hidSimType::Open, .request = 3, .handle = 1}, {0x00, 0x09, 0x11, 0, 0, 0, 3, 0, 0, 0, 1}},
        {"close", {.type = OV5hidSimType::Close, .handle = 1}, {0x00, 0x05, 0x12, 0, 0, 0, 1}},
        {"property",
         {.type = OV5hidSimType::Property, .request = 4, .handle = 1, .data = {'P', 'r', 'o', 'd', 'u', 'c', 't'}},
         {0x00, 0x10, 0x13, 0, 0, 0, 4, 0, 0, 0, 1, 'P', 'r', 'o', 'd', 'u', 'c', 't'}},
        {"get feature",
         {.type = OV5hidSimType::GetFeature, .request = 5, .handle = 1, .reportId = 0},
         {0x00, 0x0A, 0x14, 0, 0, 0, 5, 0, 0, 0, 1, 0x00}},
        {"set feature",
         {.type = OV5hidSimType::SetFeature,
          .request = 9,
          .handle = 1,
          .reportId = 0,
          .data = {report.begin(), report.end()}},
         setFeature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OV5hidSimEncode(c.message), c.bytes);
        // Two frames back to back: the first decodes alone and says where it stopped.
        Bytes stream = c.bytes;
        stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
        OV5_HIDSIM_MESSAGE decoded;
        size_t consumed = 0;
        ASSERT_EQ(OV5hidSimDecode(stream, decoded, consumed), OV5hidSimDecoded::Message);
        // consumed equals one frame's size, not the stream's, so the decoder stops at the frame's
        // end and leaves the second copy unread.
        EXPECT_EQ(consumed, c.bytes.size());
        EXPECT_EQ(decoded, c.message);
    }
}

TEST(HidSimProtocol, BadFramesAreNeverReadPastTheirEnd) {
    const struct {
        const char* name;
        Bytes bytes;
        OV5hidSimDecoded result;
        // Incomplete and Broken report 0 bytes consumed. Invalid reports the whole frame, 2 + its
        // length, so the caller can step over it: "unknown type" with length 2 gives 4, and
        // "detached with a tail" with length 6 gives 8.
        size_t consumed;
    } cases[] = {
        {"nothing", {}, OV5hidSimDecoded::Incomplete, 0},
        {"half a length", {0x00}, OV5hidSimDecoded::Incomplete, 0},
        {"body still coming", {0x00, 0x05, 0x02, 0, 0}, OV5hidSimDecoded::Incomplete, 0},
        {"length 0", {0x00, 0x00, 0x02}, OV5hidSimDecoded::Broken, 0},
        {"length past the limit", {0x04, 0x01, 0x02}, OV5hidSimDecoded::Broken, 0},
        {"unknown type", {0x00, 0x02, 0x7F, 0x00, 0xEE}, OV5hidSimDecoded::Invalid, 4},
        {"detached too short", {0x00, 0x04, 0x02, 0, 0, 1}, OV5hidSimDecoded::Invalid, 6},
        {"detached with a tail", {0x00, 0x06, 0x02, 0, 0, 0, 1, 9}, OV5hidSimDecoded::Invalid, 8},
        {"empty input report", {0x00, 0x05, 0x03, 0, 0, 0, 1}, OV5hidSimDecoded::Invalid, 7},
        {"set feature of 61 bytes",
         [] {
             // Length 0x47 = 71 leaves 61 data bytes after the 10 header bytes, one fewer than the
             // 0x48 frame of the first test. resize pads with zeros to exactly 2 + 71 bytes.
             Bytes b = {0x00, 0x47, 0x15, 0, 0, 0, 1, 0, 0, 0, 1, 0};
             b.resize(2 + 0x47);
             return b;
         }(),
         OV5hidSimDecoded::Invalid, 2 + 0x47},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OV5_HIDSIM_MESSAGE decoded;
        // Starts at 99 so that a decoder leaving consumed untouched fails every case, including
        // those expecting 0.
        size_t consumed = 99;
        EXPECT_EQ(OV5hidSimDecode(c.bytes, decoded, consumed), c.result);
        EXPECT_EQ(consumed, c.consumed);
    }
}

TEST(HidSimProtocol, MessagesThatCannotBeSentEncodeToNothing) {
    // 61 bytes is short of the full report a set-feature frame carries, as the decoder test also
    // shows.
    EXPECT_TRUE(OV5hidSimEncode({.type = OV5hidSimType::SetFeature, .data = Bytes(61)}).empty());
    EXPECT_TRUE(OV5hidSimEncode({.type = OV5hidSimType::InputReport, .data = Bytes(65)}).empty());
    // A detached message has only a handle, so any data makes it unencodable.
    EXPECT_TRUE(OV5hidSimEncode({.type = OV5hidSimType::Detached, .data = Bytes(1)}).empty());
    // A reply frame adds the type, request and status to its data: 1024 + 6 = 1030, above the
    // 0x0401 length the decoder already calls Broken.
    EXPECT_TRUE(OV5hidSimEncode({.type = OV5hidSimType::Reply, .data = Bytes(1024)}).empty());
    // 0x55 is no type the encoder handles, so nothing is produced.
    EXPECT_TRUE(OV5hidSimEncode({.type = static_cast<OV5hidSimType>(0x55)}).empty());
}

}  // namespace

/*
 * Tests for the firmware image helpers: the scrambler, image preparation, Base64 file decoding
 * with fault texts, file naming and progress. Each test runs a table of cases under SCOPED_TRACE,
 * so a failure names its case. The shared vector pair kPlain and kScrambled ties the tests
 * together. The decoding test expects its Base64 file to come out as kPlain, which shows that
 * decoding also descrambles.
 */
#include <gtest/gtest.h>

#include "HexBytes.h"
#include "OV5firmwareImage.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The test vector given to firmware makers: a 48-byte image of family
// "WBPZ01", platform 8204, erase size 256, and its scrambled form.
const Bytes kPlain = HexBytes(
    "55 AA 57 42 50 5A 30 31 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 20 0C 00 00 00 00 00 00 01 00 01 02 03 04 05 06 07 08");
const Bytes kScrambled = HexBytes(
    "6A 4A CE 9F 2F 49 EA DE C9 2E 0E B6 57 10 05 FC 4C 13 28 08 6D BD 99 3A "
    "F3 FB 5B BF 86 9B A5 E6 8A 02 A3 5C 1E 4C 5D 23 39 09 73 74 B5 57 0D 0B");

// Scrambling twice gives back the plain bytes, so the same call both scrambles and descrambles.
TEST(FirmwareImage, TheScramblerMatchesTheVectorBothWays) {
    Bytes bytes = kPlain;
    OV5firmwareScramble(bytes);
    EXPECT_EQ(bytes, kScrambled);
    OV5firmwareScramble(bytes);
    EXPECT_EQ(bytes, kPlain);
}

// The 40-byte and 39-byte cases fix the header length as the least an image may have. badMark
// changes one byte of the mark, so neither the plain nor the descrambled form carries it.
TEST(FirmwareImage, PrepareTakesPlainOrScrambledImagesAndRefusesTheRest) {
    Bytes badMark = kPlain;
    badMark[1] = 0xAB;
    const struct {
        const char* name;
        Bytes image;
        bool taken;
    } cases[] = {
        {"plain", kPlain, true},
        {"scrambled", kScrambled, true},
        {"header only", Bytes(kPlain.begin(), kPlain.begin() + 40), true},
        {"shorter than its header", Bytes(kPlain.begin(), kPlain.begin() + 39), false},
        {"empty", {}, false},
        {"no mark either way", badMark, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = c.image;
        EXPECT_EQ(OV5firmwarePrepare(image), c.taken);
        // The scrambled case decodes to the same header as the plain one, so an accepted image is
        // left in its plain form in place.
        if (c.taken) {
            OV5_FIRMWARE_HEADER header;
            ASSERT_TRUE(OV5firmwareDecodeHeader(image, header));
            EXPECT_EQ(header.family, "WBPZ01");
            EXPECT_EQ(header.platform, 8204);
            EXPECT_EQ(header.eraseSize, 256u);
        } else {
            EXPECT_EQ(image, c.image);  // a refused image is left as it came
        }
    }
}

// The "data:;base64," prefix that a browser adds is accepted, and the text with no prefix decodes
// as well.
TEST(FirmwareImage, FilesAreDecodedAndRefusalsSayWhy) {
    const struct {
        const char* name;
        std::string text;
        OV5firmwareFault fault;
        const char* why;
    } cases[] = {
        // kScrambled in Base64, as a browser reads a file
        {"scrambled, with the data prefix",
         "data:;base64,akrOny9J6t7JLg62VxAF/EwTKAhtvZk6"
         "8/tbv4abpeaKAqNcHkxdIzkJc3S1Vw0L",
         OV5firmwareFault::None, ""},
        {"a text", "VGhpcyBpcyBub3QgZmlybXdhcmUsIGl0IGlzIGEgbm90ZSBvZiB0aGUgc291bmQgY3Jldy4=", OV5firmwareFault::NoMark,
         "53 bytes without the image mark 55 AA, plain or descrambled"},
        {"one byte", "QQ==", OV5firmwareFault::TooShort, "1 byte, shorter than the 40-byte image header"},
        {"empty", "data:;base64,", OV5firmwareFault::TooShort, "0 bytes, shorter than the 40-byte image header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image;
        EXPECT_EQ(OV5firmwareDecodeFile(c.text, image), c.fault);
        // The fault text takes the decoded size; for example "QQ==" decodes to 1 byte, which is
        // below 40, so the fault is TooShort.
        EXPECT_EQ(OV5firmwareFaultText(c.fault, image.size()), c.why);
        if (c.fault == OV5firmwareFault::None) {
            EXPECT_EQ(image, kPlain);
        }
    }
    EXPECT_EQ(OV5firmwareFaultText(OV5firmwareFault::NotText, 0), "not a Base64 text");
}

// Names are cut to kOV5firmwareMaxFileName bytes, but never inside a two-byte letter, so the
// letters case loses both letters. The index counts from zero and shows as index+1 in "File 2".
TEST(FirmwareImage, AFileIsNamedPrintablyAndBoundedOrByItsPlace) {
    const std::string letters = "\xC3\xA9\xC3\xA9";  // two letters of two bytes each
    const struct {
        const char* name;
        std::string given;
        size_t index;
        std::string named;
    } cases[] = {
        {"as given", "notes.txt", 0, "notes.txt"},
        {"letters beyond ASCII kept", "Bühne.bin", 0, "Bühne.bin"},
        {"control characters dropped", "a\tb\x7F\n.bin", 0, "ab.bin"},
        {"none given", "", 1, "File 2"},
        {"nothing printable", "\r\n", 0, "File 1"},
        {"bounded", std::string(200, 'x'), 0, std::string(kOV5firmwareMaxFileName, 'x')},
        {"not cut inside a letter", std::string(kOV5firmwareMaxFileName - 1, 'x') + letters, 0,
         std::string(kOV5firmwareMaxFileName - 1, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OV5firmwareFileName(c.given, c.index), c.named);
    }
    // A refusal text is the file name followed by the fault text for the given size.
    EXPECT_EQ(OV5firmwareRefusalText("notes.txt", OV5firmwareFault::NoMark, 175),
              "notes.txt is not a firmware image: 175 bytes without the image mark 55 AA, plain or descrambled");
}

// Percentages round down: 1024/2500 is 40.96, giving 40, and 2048/2500 gives 81. A size of zero
// gives 0. The 0xFFFFFFFF cases need 64-bit arithmetic, since 0xFFFFFFFF times 100 overflows 32
// bits.
TEST(FirmwareImage, ProgressIsWholePercentWithoutOverflow) {
    const struct {
        uint64_t written, size;
        unsigned percent;
    } cases[] = {
        {0, 2500, 0},
        {1024, 2500, 40},
        {2048, 2500, 81},
        {2500, 2500, 100},
        {5, 0, 0},
        {0xFFFFFFFFull, 0xFFFFFFFFull, 100},
        {0x80000000ull, 0xFFFFFFFFull, 50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OV5firmwareProgress(c.written, c.size), c.percent) << c.written << "/" << c.size;
}

}  // namespace

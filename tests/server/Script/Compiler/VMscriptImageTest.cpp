// The image (header, code, string table), its size limit and the listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VMscriptTestSupport.h"

namespace {

std::string HeaderHex() { return Hex(VMscript_output_header(), VMscript_output_header_size()); }

// Writes the whole image into a buffer of the given capacity and shows only the bytes written; a
// write that does not fit returns 0, so the result is then empty.
std::string ImageHex(std::size_t capacity = VMscript_kMaxImageSize) {
    std::vector<uint8_t> image(capacity);
    std::size_t length = VMscript_write_image(image.data(), image.size());
    return Hex(image.data(), length);
}

// Expected digests were computed independently (RFC 1321 MD5 over the fixed
// text "OV5 script image digest text, format 1", header bytes 0-15, code and
// string table).
TEST(VMscriptImage, HeaderHoldsSizesOffsetsAndDigest) {
    ASSERT_EQ(CompileScript("x = 5\n").errorLine, 0u);
    // For x = 5 the little-endian words after the magic read 36 (0x24), the 32 header bytes plus 4
    // code bytes, then 32 (0x20) where the code starts, then 0 because there is no string table.
    EXPECT_EQ(HeaderHex(),
              "34 12 00 00 24 00 00 00 20 00 00 00 00 00 00 00 "
              "05 0B 86 EC BF 65 6D EE A2 DE CA D3 C8 B1 61 D4");
    EXPECT_EQ(ImageHex(), HeaderHex() + " 05 B9 01 EC");  // 36 bytes, no strings

    ASSERT_EQ(CompileScript("s = \"abc\"\n").errorLine, 0u);
    // With one string the size becomes 41 (0x29), that is 32 + 5 code bytes + 4 string bytes, and
    // the string table starts at 37 (0x25), right after the code.
    EXPECT_EQ(HeaderHex(),
              "34 12 00 00 29 00 00 00 20 00 00 00 25 00 00 00 "
              "B3 70 97 C8 1F 2A 2F E4 92 25 1E 95 7A A5 72 DE");
    EXPECT_EQ(ImageHex(), HeaderHex() + " BD 00 B9 01 EC 61 62 63 00");
}

TEST(VMscriptImage, StringTableSharesEqualStrings) {
    VMscript_flush();
    // Each new string is appended with its terminating zero and returns its offset: abc spans 0 to
    // 3 and de spans 4 to 6. A repeat returns the first offset, and the empty string gets its own
    // zero byte at 7.
    EXPECT_EQ(VMscript_AddString("abc"), 0u);
    EXPECT_EQ(VMscript_AddString("de"), 4u);
    EXPECT_EQ(VMscript_AddString("abc"), 0u);
    EXPECT_EQ(VMscript_AddString(""), 7u);
    EXPECT_EQ(Hex(VMscript_output_string(), VMscript_output_string_size()), "61 62 63 00 64 65 00 00");
    EXPECT_STREQ(VMscript_GetString(4), "de");
    // Offset 1 reads from inside abc's entry, and 8, equal to the table size, reads as empty.
    EXPECT_STREQ(VMscript_GetString(1), "bc");
    EXPECT_STREQ(VMscript_GetString(8), "");
}

TEST(VMscriptImage, ImageNeverExceedsItsBuffer) {
    // 4 + 5 bytes for the string line, 5 per "x = 1000", 1 for Exit:
    // exactly 8192 bytes with the header.
    std::string lines;
    for (int i = 0; i < 1630; ++i) {
        lines += "x = 1000\n";
    }
    // 1630 lines of 5 bytes give 8150; adding the header's 32, the string line's 9 and Exit makes
    // 8192.
    CompileResult fits = CompileScript("s = \"abcd\"\n" + lines);
    EXPECT_EQ(fits.errorLine, 0u) << fits.messages;
    std::vector<uint8_t> buffer(VMscript_kMaxImageSize);
    EXPECT_EQ(VMscript_write_image(buffer.data(), buffer.size()), VMscript_kMaxImageSize);
    // One byte less than the image and nothing is written: the write is all or nothing.
    EXPECT_EQ(VMscript_write_image(buffer.data(), buffer.size() - 1), 0u);

    CompileResult tooLarge = CompileScript("s = \"abcde\"\n" + lines);
    EXPECT_NE(tooLarge.errorLine, 0u);
    EXPECT_NE(tooLarge.messages.find("script image too large: 8193 bytes, at most 8192"), std::string::npos)
        << tooLarge.messages;

    // The failure points at the line where the code outgrew the buffer.
    CompileResult longScript = CompileScript(lines + lines);
    EXPECT_EQ(longScript.errorLine, 1633u);
    EXPECT_EQ(longScript.messages.rfind("Error 1633 script image too large: 16333 bytes", 0), 0u)
        << longScript.messages;
}

TEST(VMscriptImage, ListingNamesInstructionsAndOperands) {
    CompileResult result = CompileScript(
        "define limit 3\n"
        "x = 1.5\n"
        "s = \"hi\"\n"
        "event channel.talk[1]\n"
        "x = random()\n"
        "end\n"
        "if x > limit\n"
        "settings.user.id = -20\n"
        "end\n");
    ASSERT_EQ(result.errorLine, 0u) << result.messages;
    // 1.5 is pushed as its float bit pattern 3FC00000, and -20 needs the four-byte push. define
    // limit 3 turns x > limit into CGT with the constant 3, and the branch target 0029 is the
    // final Exit.
    EXPECT_EQ(VMscript_listing(),
              "VMscript (length 42)\n"
              "0000: C3 > Push float  (3FC00000)\n"
              "0005: B9 > STORE Variable  x (0001)\n"
              "0007: BD > Push String  hi (0000)\n"
              "0009: B9 > STORE Variable  s (0002)\n"
              "000B: 72 > Push Integer  26 (0x1A)\n"
              "000E: 01 > Push Integer Direct  1 (0x01)\n"
              "000F: 72 > Push Integer  4098 (0x1002)\n"
              "0012: F8 > Set Event\n"
              "0013: B0 > Declare return\n"
              "0014: B0 > Declare return\n"
              "0015: F9 > Api  random (002F)\n"
              "0017: B9 > STORE Variable  x (0001)\n"
              "0019: EC > Exit\n"
              "001A: B5 > Push Variable  x (0001)\n"
              "001C: 99 > CGT  3 (0x03)\n"
              "001E: F6 > Branche if Zero  0029\n"
              "0021: 73 > Push Integer  -20 (0xFFFFFFEC)\n"
              "0026: CA > STORE Property  settings.user.id (0200)\n"
              "0029: EC > Exit\n");
}

TEST(VMscriptImage, ListingShowsUnknownInstructionsAndStopsAtTheEnd) {
    VMscript_flush();
    // 28 has no instruction name; with a one-byte value it is written as 0xE1, following the same
    // 112 + 4 × 28 + 1 scheme as the operators.
    VMscript_add_opcode_with_value(28, 5);               // opcode without instruction
    VMscript_add_opcode_with_value(VMscript_opCall, 7);  // no function at 7
    VMscript_add_opcode(36);                             // not an opcode: ignored
    VMscript_add_opcode_with_value(VMscript_opBranch, 0x10000);
    VMscript_update_operand(VMscript_CurrentAddress() - 1, 0);  // would run past the end: ignored
    // Length 9 is E1 05, F1 07 and EF with a four-byte target; the ignored 36 adds nothing, and
    // the branch keeps 10000.
    EXPECT_EQ(VMscript_listing(),
              "VMscript (length 9)\n"
              "0000: E1 > Unknow opcode 21\n"
              "0002: F1 > Call   (0007)\n"
              "0004: EF > Branche  10000\n");
}

}  // namespace

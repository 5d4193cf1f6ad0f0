/*
 * Drives the script collection through the JSON updates a front end sends, on a FakeConfigContext
 * root. A Text with Compile set compiles into the script's fixed-capacity image and reports
 * through the compiled, errorLine and error fields. A failing compile or an oversized Binary
 * leaves the last good image and its Base64 copy unchanged. Scripts are keyed by number: an empty
 * object creates one and null deletes it. Device requests read names by position or id and read
 * image pieces through a TLV request, and a compiled file becomes a script under the lowest free
 * number.
 */
#include "OV5scripts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeConfigContext.h"
#include "OVtlv.h"
#include "ScriptFixture.h"

namespace {

using ScriptObjectsTest = ScriptFixture<FakeConfigContext>;

// ---------------------------------------------------------------------------
// Compiling

TEST_F(ScriptObjectsTest, CompilesTextWithoutFinalLineEndIntoTheImageAndShowsIt) {
    // The compiler alone rejects a last line without a newline, yet the script object compiles
    // this text and clears the Compile flag afterwards.
    Compile(1, "x = 5");
    OV5script* script = Script(1);
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(Int("Scripts/1/compiled"), 1);
    EXPECT_EQ(Int("Scripts/1/errorLine"), 0);
    EXPECT_EQ(Text("Scripts/1/error"), "");
    EXPECT_EQ(Int("Scripts/1/Compile"), 0);
    // 36 bytes: the 32-byte header and the four code bytes of x = 5.
    ASSERT_EQ(script->ImageLength(), 36u);
    const Bytes image = Image(1);
    EXPECT_EQ(Hex(Bytes(image.begin(), image.begin() + 4)), "34 12 00 00");  // magic
    EXPECT_EQ(Hex(Bytes(image.begin() + 32, image.end())), "05 B9 01 EC");   // x = 5
    EXPECT_EQ(FromBase64(script->Binary()->c_str()), image);
    for (unsigned i = 36; i < OV5script::kImageCapacity; ++i) ASSERT_EQ(script->Image()[i], 0) << i;
}

TEST_F(ScriptObjectsTest, SyntaxErrorOnLineThreeKeepsThePreviousImage) {
    Compile(2, "x = 5\n");
    const Bytes before = Image(2);
    const std::string binaryBefore = Script(2)->Binary()->c_str();

    Compile(2, "a = 1\nb = 2\nif x then\nc = 3\n");
    EXPECT_EQ(Int("Scripts/2/errorLine"), 3);
    EXPECT_EQ(Int("Scripts/2/compiled"), 0);
    EXPECT_NE(Text("Scripts/2/error").find("parse error"), std::string::npos) << Text("Scripts/2/error");
    // Neither the image nor its Base64 copy changes when compiling fails.
    EXPECT_EQ(Image(2), before);
    EXPECT_EQ(Script(2)->Binary()->c_str(), binaryBefore);

    // A good text afterwards clears the failure.
    Compile(2, "y = 7\n");
    EXPECT_EQ(Int("Scripts/2/errorLine"), 0);
    EXPECT_EQ(Text("Scripts/2/error"), "");
    EXPECT_EQ(Int("Scripts/2/compiled"), 1);
    const Bytes after = Image(2);
    EXPECT_EQ(Hex(Bytes(after.begin() + 32, after.end())), "07 B9 01 EC");
}

TEST_F(ScriptObjectsTest, ChangedTextIsNoLongerCompiled) {
    Compile(1, "x = 5\n");
    ASSERT_EQ(Int("Scripts/1/compiled"), 1);
    // Writing only the text clears compiled but keeps the image built from the old text.
    SetText(1, "x = 6\n");
    EXPECT_EQ(Int("Scripts/1/compiled"), 0);
    const Bytes image = Image(1);
    EXPECT_EQ(Hex(Bytes(image.begin() + 32, image.end())), "05 B9 01 EC");
}

TEST_F(ScriptObjectsTest, NothingCompilesWhileTheConfigurationLoads) {
    jsonHandler handler;
    const std::string json = R"({"Scripts":{"1":{"Text":")" + ToBase64(std::string("x = 5\n")) + R"(","Compile":1}}})";
    ASSERT_EQ(handler.Parse(json.c_str()), 0);
    // With loading set, the Compile request is not acted on but is still reset to 0, and no image
    // or Binary appears.
    config->loading = true;
    config->Update(handler, false);
    config->loading = false;
    EXPECT_EQ(Script(1)->ImageLength(), 0u);
    EXPECT_EQ(Text("Scripts/1/Binary"), "");
    EXPECT_EQ(Int("Scripts/1/Compile"), 0);
}

TEST_F(ScriptObjectsTest, ImageBeyondItsBufferFailsWithAClearErrorAndKeepsThePreviousImage) {
    Compile(1, "x = 5\n");
    const Bytes before = Image(1);
    // Each line is a four-byte push plus a store, 7 bytes, so 1300 lines need 32 + 9100 + 1 bytes.
    // The error line lies past 1000 because the first thousand lines fit.
    Compile(1, LongScript(1300));
    EXPECT_EQ(Int("Scripts/1/compiled"), 0);
    EXPECT_GT(Int("Scripts/1/errorLine"), 1000);
    EXPECT_NE(Text("Scripts/1/error").find("script image too large"), std::string::npos) << Text("Scripts/1/error");
    EXPECT_EQ(Image(1), before);

    // The largest script that fits still compiles.
    Compile(1, LongScript(1000));
    // 1000 lines make 32 + 7000 + 1 = 7033 bytes.
    EXPECT_EQ(Int("Scripts/1/compiled"), 1);
    EXPECT_LE(Script(1)->ImageLength(), OV5script::kImageCapacity);
}

TEST_F(ScriptObjectsTest, AssignedBinaryBecomesTheImageUnlessItIsLongerThanTheBuffer) {
    // 200 lines give a 1433-byte image, so after the 7-byte binary every byte from 7 onward must
    // be cleared.
    Compile(1, LongScript(200));  // a long image first, so a shorter one must clear its tail
    const Bytes shorter = {0x34, 0x12, 0, 0, 9, 8, 7};
    // The binary is taken as given, with no compile, and compiled becomes 1.
    Update(R"({"Scripts":{"1":{"Binary":")" + ToBase64(shorter) + R"("}}})");
    EXPECT_EQ(Image(1), shorter);
    EXPECT_EQ(Int("Scripts/1/compiled"), 1);
    for (unsigned i = static_cast<unsigned>(shorter.size()); i < OV5script::kImageCapacity; ++i)
        ASSERT_EQ(Script(1)->Image()[i], 0) << i;

    const Bytes tooLong(OV5script::kImageCapacity + 1, 0xAB);
    // One byte over the capacity is rejected with the size error, and the image and Binary keep
    // the shorter bytes.
    Update(R"({"Scripts":{"1":{"Binary":")" + ToBase64(tooLong) + R"("}}})");
    EXPECT_EQ(Image(1), shorter);
    EXPECT_EQ(FromBase64(Script(1)->Binary()->c_str()), shorter);
    EXPECT_NE(Text("Scripts/1/error").find("script image too large"), std::string::npos);

    const Bytes full(OV5script::kImageCapacity, 0xCD);
    Update(R"({"Scripts":{"1":{"Binary":")" + ToBase64(full) + R"("}}})");
    EXPECT_EQ(Image(1), full);
}

TEST_F(ScriptObjectsTest, ManyCompilationsGoodAndBadLeaveNothingBehind) {
    // Run under LeakSanitizer: every compilation starts from a reset compiler.
    for (int i = 0; i < 300; ++i) {
        // Four texts in turn: a good one with a string and a function, a syntax error, two
        // parameter count errors, and unclosed parentheses with an unterminated quote.
        switch (i % 4) {
            case 0: Compile(1, "x = 5\ns = \"abc\"\nfunction f(a, b)\nreturn a + b\nend\ny = f(1, 2)\n"); break;
            case 1: Compile(1, "a = 1\nb = 2\nif x then\n"); break;
            case 2: Compile(1, "function f(a, b)\nreturn a\nend\ny = f(1, 2, 3)\nz = f(1)\n"); break;
            default: Compile(1, "while (\n(((\n\"unterminated\n"); break;
        }
        ASSERT_EQ(Int("Scripts/1/compiled"), i % 4 == 0 ? 1 : 0) << i;
    }
}

// ---------------------------------------------------------------------------
// The collection and its members

TEST_F(ScriptObjectsTest, NewScriptsAreNamedByNumberAndEmptiedNamesBecomeScript) {
    // An empty object creates script 7 with the default name Script 7 and myId 7.
    Update(R"({"Scripts":{"7":{}}})");
    EXPECT_EQ(Text("Scripts/7/Name"), "Script 7");
    EXPECT_EQ(Text("Scripts/7/myId"), "7");
    Update(R"({"Scripts":{"7":{"Name":""}}})");
    EXPECT_EQ(Text("Scripts/7/Name"), "Script");
}

TEST_F(ScriptObjectsTest, NullDeletesAScriptAndItsNumberCanBeUsedAgain) {
    Update(R"({"Scripts":{"3":{"Name":"Old"},"4":{}}})");
    // null removes only script 3; script 4 stays, hence a count of 1.
    Update(R"({"Scripts":{"3":null}})");
    EXPECT_EQ(Script(3), nullptr);
    EXPECT_EQ(Scripts()->ScriptCount(), 1);
    Update(R"({"Scripts":{"3":{}}})");
    ASSERT_NE(Script(3), nullptr);
    EXPECT_EQ(Text("Scripts/3/Name"), "Script 3");
}

TEST_F(ScriptObjectsTest, SavedValuesMarkTheConfigurationChanged) {
    Update(R"({"Scripts":{"1":{}}})");
    config->GetFileChanged(true);
    // After the changed flag is read with true, setting badge in code leaves it unchanged, while a
    // Blockly value arriving through an update sets it.
    Script(1)->FindChildByKey("badge")->SetInt(2);
    EXPECT_FALSE(config->GetFileChanged(false));
    Update(R"({"Scripts":{"1":{"Blockly":"PHhtbC8+"}}})");
    EXPECT_TRUE(config->GetFileChanged(false));
}

// ---------------------------------------------------------------------------
// Device requests

TEST_F(ScriptObjectsTest, ScriptTextsByPositionAndById) {
    Update(R"({"Scripts":{"300":{"Name":"Ab"},"5":{"Name":"Five"}}})");
    unsigned char buffer[80];
    EXPECT_EQ(Scripts()->ScriptCount(), 2);

    // Positions follow the numbers: 5 first, then 300 = 0x12C.
    int length = Scripts()->GetTextAtIndex(2, buffer, sizeof buffer);
    // Each answer starts with two bytes, 0x10 plus the number's high bits and then its low byte,
    // followed by the name. So 300 = 0x12C gives 11 2C, and 5 gives 10 05.
    EXPECT_EQ(Hex(Bytes(buffer, buffer + length)), "11 2C 41 62");
    length = Scripts()->GetTextAtIndex(1, buffer, sizeof buffer);
    EXPECT_EQ(Hex(Bytes(buffer, buffer + length)), "10 05 46 69 76 65");
    // Capacity 4 holds the two number bytes and two name bytes. Capacity 1 gives nothing, as does
    // position 3, past the two scripts.
    EXPECT_EQ(Scripts()->GetTextAtIndex(1, buffer, 4), 4);  // name cut to the capacity
    EXPECT_EQ(Scripts()->GetTextAtIndex(1, buffer, 1), 0);
    EXPECT_EQ(Scripts()->GetTextAtIndex(3, buffer, sizeof buffer), 0);

    // By id the script number is the low ten bits.
    length = Scripts()->GetTextAtId(0x400 | 300, buffer, sizeof buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length)), "Ab");
    EXPECT_EQ(Scripts()->GetTextAtId(5, buffer, 3), 3);
    EXPECT_EQ(Scripts()->GetTextAtId(6, buffer, sizeof buffer), 0);
}

// A script data request: tag 1 the offset, tag 2 the longest piece.
struct DataRequest {
    const char* name;
    int offset;
    int maxLength;
    // False leaves tag 2 out of the request.
    bool withMaxLength;
    unsigned capacity;
    const char* answer;  // hex; "" for no answer
};

TEST_F(ScriptObjectsTest, ScriptDataAnswersWithTheImagePieceAtTheOffset) {
    Compile(9, "x = 5\n");  // 36-byte image ending in 05 B9 01 EC
    // In the answers, 11 and 21 lead a one- and two-byte offset, 42, 22 and 32 lead a piece of 4,
    // 2 and 3 image bytes, and 00 ends. The capacity-7 case cuts the piece to three bytes so the
    // end byte still fits, and offset 5000 = 0x1388 is echoed with no piece.
    const DataRequest cases[] = {
        {"piece from the start", 0, 4, true, 64, "11 00 42 34 12 00 00 00"},
        {"piece up to the end", 32, 16, true, 64, "11 20 42 05 B9 01 EC 00"},
        {"cut to the longest piece", 32, 2, true, 64, "11 20 22 05 B9 00"},
        {"cut to the capacity", 32, 16, true, 7, "11 20 32 05 B9 01 00"},
        {"offset at the end of the image", 36, 16, true, 64, "11 24 00"},
        {"offset far beyond the image", 5000, 16, true, 64, "21 13 88 00"},
        {"missing longest piece", 0, 0, false, 64, ""},
        {"capacity of one", 0, 16, true, 1, ""},
    };
    for (const DataRequest& c : cases) {
        unsigned char request[16] = {};
        OVtlv writer(request, sizeof request, true);
        writer.WriteInt(1, c.offset);
        if (c.withMaxLength) writer.WriteInt(2, c.maxLength);
        writer.WriteEnd();
        // The reader covers only the bytes the writer used, up to its end mark.
        OVtlv reader(static_cast<const unsigned char*>(request), writer.Position());
        unsigned char answer[64];
        std::memset(answer, 0xEE, sizeof answer);
        const int length = Scripts()->GetScriptData(4096 + 9, &reader, answer, c.capacity);
        EXPECT_EQ(Hex(Bytes(answer, answer + length)), c.answer) << c.name;
    }
    // An unknown script gives nothing.
    unsigned char request[8] = {0x11, 0x00, 0x11, 0x10, 0x00};
    // 4096 + 8 names a script that was never created.
    OVtlv reader(static_cast<const unsigned char*>(request), 5);
    unsigned char answer[64];
    EXPECT_EQ(Scripts()->GetScriptData(4096 + 8, &reader, answer, sizeof answer), 0);
}

TEST_F(ScriptObjectsTest, CompiledScriptFileBecomesANewScript) {
    const Bytes image = {0x34, 0x12, 0, 0, 1, 2, 3};
    // Returns the new number, 1 in an empty collection. The path becomes the name, type is 1, and
    // the bytes are stored as given and marked compiled.
    EXPECT_EQ(Scripts()->createFromBinary(image.data(), static_cast<unsigned>(image.size()), "/tmp/a.bin"), 1u);
    EXPECT_EQ(Text("Scripts/1/Name"), "/tmp/a.bin");
    EXPECT_EQ(Int("Scripts/1/type"), 1);
    EXPECT_EQ(Int("Scripts/1/compiled"), 1);
    EXPECT_EQ(Image(1), image);
    EXPECT_EQ(FromBase64(Script(1)->Binary()->c_str()), image);

    // The number after the existing scripts is taken: the lowest free one.
    Update(R"({"Scripts":{"3":{}}})");
    // With 1 and 3 used, 2 is the lowest free number.
    EXPECT_EQ(Scripts()->createFromBinary(image.data(), static_cast<unsigned>(image.size()), "b"), 2u);
    EXPECT_EQ(Scripts()->ScriptCount(), 3);

    const Bytes tooLong(OV5script::kImageCapacity + 1, 1);
    // An image over the capacity creates no script and returns 0.
    EXPECT_EQ(Scripts()->createFromBinary(tooLong.data(), static_cast<unsigned>(tooLong.size()), "c"), 0u);
    EXPECT_EQ(Scripts()->ScriptCount(), 3);
}

TEST_F(ScriptObjectsTest, NoScriptFileIsTakenWhenAllNumbersAreUsed) {
    std::string json = R"({"Scripts":{)";
    for (unsigned n = 1; n <= OV5scripts::kMaxScripts; ++n)
        json += (n > 1 ? ",\"" : "\"") + std::to_string(n) + "\":{}";
    Update(json + "}}");
    ASSERT_EQ(Scripts()->ScriptCount(), 1000);
    const unsigned char image[4] = {0x34, 0x12, 0, 0};
    // With every number up to 1000 taken, no script is created.
    EXPECT_EQ(Scripts()->createFromBinary(image, sizeof image, "x"), 0u);
    EXPECT_EQ(Scripts()->ScriptCount(), 1000);
}

}  // namespace

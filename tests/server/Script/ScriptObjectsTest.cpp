#include "OV5scripts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "CapturingSink.h"
#include "OV5config.h"
#include "OV5hostedConfig.h"
#include "OV5keyArray.h"
#include "OV5userScript.h"
#include "OVtlv.h"
#include "VMscriptTestSupport.h"
#include "jsJson.h"
#include "jsValues.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string ToBase64(const std::string& bytes) {
    std::vector<char> text(bytes.size() / 3 * 4 + 5);
    Base64::Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                   text.data(), static_cast<unsigned>(text.size()));
    return text.data();
}

std::string ToBase64(const Bytes& bytes) { return ToBase64(std::string(bytes.begin(), bytes.end())); }

Bytes FromBase64(const std::string& text) {
    Bytes bytes(text.size() / 4 * 3 + 3);
    const int count = Base64::Decode(text.c_str(), static_cast<unsigned>(text.size()), bytes.data(),
                                     static_cast<unsigned>(bytes.size()));
    bytes.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return bytes;
}

std::string Hex(const Bytes& bytes) { return ::Hex(bytes.data(), bytes.size()); }

// Lines "x = 100000": a four-byte push and a store each, so the image
// outgrows its buffer after about 1170 of them.
std::string LongScript(unsigned lines) {
    std::string text;
    for (unsigned i = 0; i < lines; ++i) text += "x = 100000\n";
    return text;
}

class ScriptObjectsTest : public ::testing::Test {
protected:
    ScriptObjectsTest() : config(std::make_unique<OV5hostedConfig>()) { config->SetMessageSink(&sink); }

    void Update(const std::string& json) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json.c_str()), 0) << json;
        config->Update(handler, false);
    }
    void SetText(unsigned number, const std::string& text) {
        Update(R"({"Scripts":{")" + std::to_string(number) + R"(":{"Text":")" + ToBase64(text) + R"("}}})");
    }
    void Compile(unsigned number, const std::string& text) {
        Update(R"({"Scripts":{")" + std::to_string(number) + R"(":{"Text":")" + ToBase64(text) + R"(","Compile":1}}})");
    }
    OV5scripts* Scripts() { return config->Scripts(); }
    OV5script* Script(unsigned number) { return Scripts()->Script(number); }
    std::string Text(const std::string& path) { return config->FindChildByKey(path.c_str())->Value(); }
    int Int(const std::string& path) { return config->FindChildByKey(path.c_str())->GetInt(-12345); }
    Bytes Image(unsigned number) {
        OV5script* script = Script(number);
        return Bytes(script->Image(), script->Image() + script->ImageLength());
    }
    // The "[CONNECTION] error" payloads sent so far, without their time.
    std::vector<std::string> Errors() {
        std::vector<std::string> errors;
        for (const std::string& text : sink.texts) {
            const size_t start = text.find("\"payload\":");
            const size_t time = text.find(",\"time\":");
            if (start != std::string::npos && time != std::string::npos)
                errors.push_back(text.substr(start + 10, time - start - 10) + "}");
        }
        return errors;
    }

    CapturingSink sink;
    std::unique_ptr<OV5hostedConfig> config;
};

// ---------------------------------------------------------------------------
// Compiling

TEST_F(ScriptObjectsTest, CompilesTextWithoutFinalLineEndIntoTheImageAndShowsIt) {
    Compile(1, "x = 5");
    OV5script* script = Script(1);
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(Int("Scripts/1/compiled"), 1);
    EXPECT_EQ(Int("Scripts/1/errorLine"), 0);
    EXPECT_EQ(Text("Scripts/1/error"), "");
    EXPECT_EQ(Int("Scripts/1/Compile"), 0);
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
    SetText(1, "x = 6\n");
    EXPECT_EQ(Int("Scripts/1/compiled"), 0);
    const Bytes image = Image(1);
    EXPECT_EQ(Hex(Bytes(image.begin() + 32, image.end())), "05 B9 01 EC");
}

TEST_F(ScriptObjectsTest, NothingCompilesWhileTheConfigurationLoads) {
    jsonHandler handler;
    const std::string json = R"({"Scripts":{"1":{"Text":")" + ToBase64(std::string("x = 5\n")) + R"(","Compile":1}}})";
    ASSERT_EQ(handler.Parse(json.c_str()), 0);
    config->DoUpdateFromJson(handler, false);
    EXPECT_EQ(Script(1)->ImageLength(), 0u);
    EXPECT_EQ(Text("Scripts/1/Binary"), "");
    EXPECT_EQ(Int("Scripts/1/Compile"), 0);
}

TEST_F(ScriptObjectsTest, ImageBeyondItsBufferFailsWithAClearErrorAndKeepsThePreviousImage) {
    Compile(1, "x = 5\n");
    const Bytes before = Image(1);
    Compile(1, LongScript(1300));
    EXPECT_EQ(Int("Scripts/1/compiled"), 0);
    EXPECT_GT(Int("Scripts/1/errorLine"), 1000);
    EXPECT_NE(Text("Scripts/1/error").find("script image too large"), std::string::npos) << Text("Scripts/1/error");
    EXPECT_EQ(Image(1), before);

    // The largest script that fits still compiles.
    Compile(1, LongScript(1000));
    EXPECT_EQ(Int("Scripts/1/compiled"), 1);
    EXPECT_LE(Script(1)->ImageLength(), OV5script::kImageCapacity);
}

TEST_F(ScriptObjectsTest, AssignedBinaryBecomesTheImageUnlessItIsLongerThanTheBuffer) {
    Compile(1, LongScript(200));  // a long image first, so a shorter one must clear its tail
    const Bytes shorter = {0x34, 0x12, 0, 0, 9, 8, 7};
    Update(R"({"Scripts":{"1":{"Binary":")" + ToBase64(shorter) + R"("}}})");
    EXPECT_EQ(Image(1), shorter);
    EXPECT_EQ(Int("Scripts/1/compiled"), 1);
    for (unsigned i = static_cast<unsigned>(shorter.size()); i < OV5script::kImageCapacity; ++i)
        ASSERT_EQ(Script(1)->Image()[i], 0) << i;

    const Bytes tooLong(OV5script::kImageCapacity + 1, 0xAB);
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
    Update(R"({"Scripts":{"7":{}}})");
    EXPECT_EQ(Text("Scripts/7/Name"), "Script 7");
    EXPECT_EQ(Text("Scripts/7/myId"), "7");
    Update(R"({"Scripts":{"7":{"Name":""}}})");
    EXPECT_EQ(Text("Scripts/7/Name"), "Script");
}

TEST_F(ScriptObjectsTest, NumbersAboveOneThousandAreErrorSevenAndCreateNothing) {
    Update(R"({"Scripts":{"1001":{},"99999999999":{},"1000":{}}})");
    const std::string error = R"({"errorCode":7,"path":"Scripts","msg":""})";
    EXPECT_EQ(Errors(), std::vector<std::string>(2, error));
    EXPECT_EQ(Scripts()->ScriptCount(), 1);
    EXPECT_NE(Script(1000), nullptr);
}

TEST_F(ScriptObjectsTest, NullDeletesAScriptAndItsNumberCanBeUsedAgain) {
    Update(R"({"Scripts":{"3":{"Name":"Old"},"4":{}}})");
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
    Script(1)->FindChildByKey("badge")->SetInt(2);
    EXPECT_FALSE(config->GetFileChanged(false));
    Update(R"({"Scripts":{"1":{"Blockly":"PHhtbC8+"}}})");
    EXPECT_TRUE(config->GetFileChanged(false));
}

TEST_F(ScriptObjectsTest, ScriptSettingsReferToTheScriptTheirIdNames) {
    Update(R"({"Scripts":{"2":{}}})");
    Update(R"({"Users":{"1":{"DeviceProfiles":{"BPZ":{"ScriptSettings":{"Id":2}}}}}})");
    jsObject* node = config->FindChildByKey("Users/1/DeviceProfiles/BPZ/ScriptSettings");
    ASSERT_EQ(node->GetTypeName(), _jsTYPE_OV5userScript);
    auto* settings = static_cast<OV5userScript*>(node);
    EXPECT_EQ(settings->Script(), Script(2));
    EXPECT_EQ(Script(2)->RefCount(_jsTYPE_OV5userScript), 1);
    // Only devices are listed as users of a script.
    jsStringBuffer usage;
    Script(2)->Usage()->GetJson(usage, 0, false, false, kMaskAll, -1);
    EXPECT_EQ(usage.ToString(), R"("usage":[])");

    Update(R"({"Users":{"1":{"DeviceProfiles":{"BPZ":{"ScriptSettings":{"Id":5}}}}}})");
    EXPECT_EQ(settings->Script(), nullptr);
    Update(R"({"Users":{"1":{"DeviceProfiles":{"BPZ":{"ScriptSettings":{"Id":2}}}}}})");
    ASSERT_EQ(settings->Script(), Script(2));
    Update(R"({"Scripts":{"2":null}})");
    EXPECT_EQ(settings->Script(), nullptr);
}

// ---------------------------------------------------------------------------
// Device requests

TEST_F(ScriptObjectsTest, ScriptTextsByPositionAndById) {
    Update(R"({"Scripts":{"300":{"Name":"Ab"},"5":{"Name":"Five"}}})");
    unsigned char buffer[80];
    EXPECT_EQ(config->GetScriptCount(), 2);

    // Positions follow the numbers: 5 first, then 300 = 0x12C.
    int length = config->GetScriptTextAtIndex(2, buffer, sizeof buffer);
    EXPECT_EQ(Hex(Bytes(buffer, buffer + length)), "11 2C 41 62");
    length = config->GetScriptTextAtIndex(1, buffer, sizeof buffer);
    EXPECT_EQ(Hex(Bytes(buffer, buffer + length)), "10 05 46 69 76 65");
    EXPECT_EQ(config->GetScriptTextAtIndex(1, buffer, 4), 4);  // name cut to the capacity
    EXPECT_EQ(config->GetScriptTextAtIndex(1, buffer, 1), 0);
    EXPECT_EQ(config->GetScriptTextAtIndex(3, buffer, sizeof buffer), 0);

    // By id the script number is the low ten bits.
    length = config->GetScriptTextAtId(0x400 | 300, buffer, sizeof buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length)), "Ab");
    EXPECT_EQ(config->GetScriptTextAtId(5, buffer, 3), 3);
    EXPECT_EQ(config->GetScriptTextAtId(6, buffer, sizeof buffer), 0);
}

// A script data request: tag 1 the offset, tag 2 the longest piece.
struct DataRequest {
    const char* name;
    int offset;
    int maxLength;
    bool withMaxLength;
    unsigned capacity;
    const char* answer;  // hex; "" for no answer
};

TEST_F(ScriptObjectsTest, ScriptDataAnswersWithTheImagePieceAtTheOffset) {
    Compile(9, "x = 5\n");  // 36-byte image ending in 05 B9 01 EC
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
        OVtlv reader(static_cast<const unsigned char*>(request), writer.Position());
        unsigned char answer[64];
        std::memset(answer, 0xEE, sizeof answer);
        const int length = config->GetScriptData(9, &reader, answer, c.capacity);
        EXPECT_EQ(Hex(Bytes(answer, answer + length)), c.answer) << c.name;
    }
    // An unknown script gives nothing.
    unsigned char request[8] = {0x11, 0x00, 0x11, 0x10, 0x00};
    OVtlv reader(static_cast<const unsigned char*>(request), 5);
    unsigned char answer[64];
    EXPECT_EQ(config->GetScriptData(8, &reader, answer, sizeof answer), 0);
}

TEST_F(ScriptObjectsTest, CompiledScriptFileBecomesANewScript) {
    const Bytes image = {0x34, 0x12, 0, 0, 1, 2, 3};
    EXPECT_EQ(Scripts()->createFromBinary(image.data(), static_cast<unsigned>(image.size()), "/tmp/a.bin"), 1u);
    EXPECT_EQ(Text("Scripts/1/Name"), "/tmp/a.bin");
    EXPECT_EQ(Int("Scripts/1/type"), 1);
    EXPECT_EQ(Int("Scripts/1/compiled"), 1);
    EXPECT_EQ(Image(1), image);
    EXPECT_EQ(FromBase64(Script(1)->Binary()->c_str()), image);

    // The number after the existing scripts is taken: the lowest free one.
    Update(R"({"Scripts":{"3":{}}})");
    EXPECT_EQ(Scripts()->createFromBinary(image.data(), static_cast<unsigned>(image.size()), "b"), 2u);
    EXPECT_EQ(Scripts()->ScriptCount(), 3);

    const Bytes tooLong(OV5script::kImageCapacity + 1, 1);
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
    EXPECT_EQ(Scripts()->createFromBinary(image, sizeof image, "x"), 0u);
    EXPECT_EQ(Scripts()->ScriptCount(), 1000);
}

// ---------------------------------------------------------------------------
// The scripts in the binary configuration image

class ScriptImageTest : public ScriptObjectsTest {
protected:
    static std::uint32_t BigEndian(const unsigned char* at) {
        return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
    }
    static Bytes ImageOf(OV5config& root) {
        root.UpdateBinary(nullptr, false);
        const OV5binaryInfo& info = root.BinaryInfo();
        return Bytes(info.buffer.get(), info.buffer.get() + info.length);
    }
    static Bytes ScriptSection(const Bytes& image) {
        const std::uint32_t first = BigEndian(image.data() + 4);
        return Bytes(image.begin() + first, image.end());
    }
};

TEST_F(ScriptImageTest, SectionHoldsOneRecordPerScriptWithNameAndImage) {
    Compile(4, "x = 5\n");
    Update(R"({"Scripts":{"4":{"Name":"Four"},"2":{"Name":")" + std::string(401, 'n') + R"("}}})");
    const Bytes section = ScriptSection(ImageOf(*config));
    ASSERT_GT(section.size(), 32u);
    OVtlv reader(section.data() + 32, static_cast<unsigned>(section.size() - 32));

    ASSERT_TRUE(reader.Next());
    EXPECT_EQ(reader.Tag(), 2u);  // its name is too long to be written
    EXPECT_EQ(reader.Length(), 0u);
    ASSERT_TRUE(reader.Next());
    EXPECT_EQ(reader.Tag(), 4u);
    OVtlv record(reader.Data(), reader.Length());
    ASSERT_TRUE(record.Find(1, true));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.Data()), record.Length()), "Four");
    ASSERT_TRUE(record.Find(2, true));
    EXPECT_EQ(Bytes(record.Data(), record.Data() + record.Length()), Image(4));
    EXPECT_FALSE(reader.Next());
}

TEST_F(ScriptImageTest, CompilingLoadingAndCompilingAgainKeepsTheScripts) {
    Compile(1, "x = 5\n");
    Compile(4, "s = \"abc\"\nt = \"abc\"\n");
    Update(R"({"Scripts":{"4":{"Name":")" + std::string(70, 'L') + R"("},"6":{"Name":"Empty"}}})");
    const Bytes first = ImageOf(*config);

    OV5hostedConfig loaded;
    ASSERT_EQ(loaded.LoadBinary(first.data(), static_cast<unsigned>(first.size())), first.size());
    OV5scripts* scripts = loaded.Scripts();
    ASSERT_EQ(scripts->ScriptCount(), 3);
    for (unsigned number : {1u, 4u}) {
        OV5script* script = scripts->Script(number);
        ASSERT_NE(script, nullptr) << number;
        EXPECT_EQ(Bytes(script->Image(), script->Image() + script->ImageLength()), Image(number)) << number;
        EXPECT_EQ(script->Type()->Get(), 1);
        EXPECT_EQ(script->Compiled()->Get(), 1);
    }
    EXPECT_EQ(loaded.FindChildByKey("Scripts/4/Name")->Value(), std::string(63, 'L'));
    EXPECT_EQ(loaded.FindChildByKey("Scripts/6/Name")->Value(), "Empty");
    EXPECT_EQ(scripts->Script(6)->ImageLength(), 0u);

    // The loaded scripts make the same script section, apart from the cut name.
    Update(R"({"Scripts":{"4":{"Name":")" + std::string(63, 'L') + R"("}}})");
    EXPECT_EQ(ScriptSection(ImageOf(loaded)), ScriptSection(ImageOf(*config)));
}

TEST_F(ScriptImageTest, WrongScriptSectionDigestLoadsTheConfigurationWithoutScripts) {
    Compile(1, "x = 5\n");
    const Bytes image = ImageOf(*config);
    const std::uint32_t first = BigEndian(image.data() + 4);
    ASSERT_GT(image.size(), first + 32);
    Bytes broken = image;
    broken[first + 16] ^= 0xFF;  // the section's digest

    OV5hostedConfig sound;
    EXPECT_EQ(sound.LoadBinary(image.data(), static_cast<unsigned>(image.size())), image.size());
    EXPECT_EQ(sound.Scripts()->ScriptCount(), 1);
    OV5hostedConfig loaded;
    EXPECT_EQ(loaded.LoadBinary(broken.data(), static_cast<unsigned>(broken.size())), broken.size());
    EXPECT_EQ(loaded.Scripts()->ScriptCount(), 0);
}

}  // namespace

// The scripts on the root as the server builds it: errors as the front ends
// see them, the users' script settings, the scripts in the root's image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CapturingSink.h"
#include "OV5binaryImage.h"
#include "OV5hostedConfig.h"
#include "OV5keyArray.h"
#include "OV5userScript.h"
#include "OVtlv.h"
#include "TreeJson.h"
#include "../Script/ScriptFixture.h"

namespace {

// The fixture runs on a hosted root and captures everything that root sends through `sink`.
class ScriptObjectsTest : public ScriptFixture<OV5hostedConfig> {
protected:
    ScriptObjectsTest() { config->SetMessageSink(&sink); }
    // The sink is detached in the destructor body because the member `sink` is destroyed before
    // the base's `config`. Without this, the root would keep a dangling pointer.
    ~ScriptObjectsTest() override { config->SetMessageSink(nullptr); }

    // The "[CONNECTION] error" payloads sent so far, without their time.
    std::vector<std::string> Errors() { return ErrorPayloads(sink.texts); }

    CapturingSink sink;
};

// ---------------------------------------------------------------------------
// The scripts in the binary configuration image

class ScriptImageTest : public ScriptObjectsTest {
protected:
    // Reads four bytes, most significant first; for example, 00 00 01 20 gives 288.
    static std::uint32_t BigEndian(const unsigned char* at) {
        return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
    }
    // Compiles into the root's own binary buffer (null target) and copies the result out.
    static Bytes ImageOf(OV5config& root) {
        root.UpdateBinary(nullptr, false);
        const OV5binaryInfo& info = root.BinaryInfo();
        return Bytes(info.buffer.get(), info.buffer.get() + info.length);
    }
    // Treats the big-endian word at image byte 4 as the offset where the script section starts.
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
    // The section's records start after 32 bytes; the digest tested below lies inside those bytes.
    OVtlv reader(section.data() + 32, static_cast<unsigned>(section.size() - 32));

    // Records come in script-number order, 2 before 4, although the update listed 4 first.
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
    // Only the two scripts that exist get records.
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
    // All three scripts load back, including script 6, which has only a name and no image.
    ASSERT_EQ(scripts->ScriptCount(), 3);
    for (unsigned number : {1u, 4u}) {
        OV5script* script = scripts->Script(number);
        ASSERT_NE(script, nullptr) << number;
        EXPECT_EQ(Bytes(script->Image(), script->Image() + script->ImageLength()), Image(number)) << number;
        EXPECT_EQ(script->Type()->Get(), 1);
        EXPECT_EQ(script->Compiled()->Get(), 1);
    }
    // A 70-character name comes back cut to 63 characters.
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
    // The intact image loads its one script; the broken one still loads its full length but drops
    // every script.
    EXPECT_EQ(sound.LoadBinary(image.data(), static_cast<unsigned>(image.size())), image.size());
    EXPECT_EQ(sound.Scripts()->ScriptCount(), 1);
    OV5hostedConfig loaded;
    EXPECT_EQ(loaded.LoadBinary(broken.data(), static_cast<unsigned>(broken.size())), broken.size());
    EXPECT_EQ(loaded.Scripts()->ScriptCount(), 0);
}

TEST_F(ScriptObjectsTest, NumbersAboveOneThousandAreErrorSevenAndCreateNothing) {
    // 1001 and 99999999999 each produce an error, and 1000 is accepted, so 1000 is the largest
    // valid number. The two errors are identical and have an empty message.
    Update(R"({"Scripts":{"1001":{},"99999999999":{},"1000":{}}})");
    const std::string error = R"({"errorCode":7,"path":"Scripts","msg":""})";
    EXPECT_EQ(Errors(), std::vector<std::string>(2, error));
    EXPECT_EQ(Scripts()->ScriptCount(), 1);
    EXPECT_NE(Script(1000), nullptr);
}

TEST_F(ScriptObjectsTest, ScriptSettingsReferToTheScriptTheirIdNames) {
    Update(R"({"Scripts":{"2":{}}})");
    Update(R"({"Users":{"1":{"DeviceProfiles":{"BPZ":{"ScriptSettings":{"Id":2}}}}}})");
    jsObject* node = config->FindChildByKey("Users/1/DeviceProfiles/BPZ/ScriptSettings");
    ASSERT_EQ(node->GetTypeName(), _jsTYPE_OV5userScript);
    auto* settings = static_cast<OV5userScript*>(node);
    EXPECT_EQ(settings->Script(), Script(2));
    // Linking settings to a script adds one reference of the OV5userScript type.
    EXPECT_EQ(Script(2)->RefCount(_jsTYPE_OV5userScript), 1);
    // Only devices are listed as users of a script.
    jsStringBuffer usage;
    Script(2)->Usage()->GetJson(usage, 0, false, false, kMaskAll, -1);
    EXPECT_EQ(usage.ToString(), R"("usage":[])");

    // Id 5 names no script, so the link is empty. Deleting script 2 empties it the same way.
    Update(R"({"Users":{"1":{"DeviceProfiles":{"BPZ":{"ScriptSettings":{"Id":5}}}}}})");
    EXPECT_EQ(settings->Script(), nullptr);
    Update(R"({"Users":{"1":{"DeviceProfiles":{"BPZ":{"ScriptSettings":{"Id":2}}}}}})");
    ASSERT_EQ(settings->Script(), Script(2));
    Update(R"({"Scripts":{"2":null}})");
    EXPECT_EQ(settings->Script(), nullptr);
}

}  // namespace

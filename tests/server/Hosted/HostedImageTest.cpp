// The scripts in the root's image: their section travels with the
// configuration and is dropped when it does not check out.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ConfigFixture.h"
#include "FakeConfigHooks.h"
#include "OV5binaryImage.h"
#include "OV5collection.h"
#include "OV5configState.h"
#include "OV5hostedConfig.h"
#include "jsJson.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t BigEndianAt(const Bytes& bytes, size_t at) {
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 |
           bytes[at + 3];
}

class RootImage : public ::testing::Test {
protected:
    RootImage() : config(std::make_unique<OV5hostedConfig>()) {}

    Bytes Image(OV5config& c) {
        const OV5binaryInfo& info = c.BinaryInfo();
        return info.buffer ? Bytes(info.buffer.get(), info.buffer.get() + info.length) : Bytes();
    }
    void Merge(OV5config& c, const char* json) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json), 0) << json;
        c.Merge(handler);
    }
    static int ScriptCount(OV5config& c) {
        auto* scripts = dynamic_cast<OV5collection*>(c.FindChildByKey("Scripts"));
        return scripts != nullptr ? scripts->GetListCount() : -1;
    }

    std::unique_ptr<OV5hostedConfig> config;
    FakeNetwork announced;  // the time stamps the root tells the device network of
    ScopedConfigHook<OV5networkHooks> recording{config->Hooks(), &announced};
};

TEST_F(RootImage, ScriptsAddTheScriptSectionAndTheStateSeesTheImageChange) {
    EXPECT_FALSE(config->State()->BinaryUpdateAvailable());  // nothing sent yet
    config->UpdateBinary(nullptr, false);
    EXPECT_FALSE(config->State()->BinaryUpdateAvailable());
    Merge(*config, R"({"Scripts":{"1":{}}})");
    EXPECT_TRUE(config->State()->BinaryUpdateAvailable());

    config->UpdateBinary(nullptr, true);
    const Bytes image = Image(*config);
    const std::uint32_t first = BigEndianAt(image, 4);
    EXPECT_EQ(BigEndianAt(image, 8), image.size());
    EXPECT_GT(image.size(), first);
    EXPECT_EQ(Bytes(image.begin() + first, image.begin() + first + 4), Bytes({1, 0, 0, 0}));
}

TEST_F(RootImage, ScriptsTravelInTheirSectionAndAreDroppedWhenItDoesNotCheckOut) {
    Merge(*config, R"({"Scripts":{"3":{"Name":"Door"},"7":{}}})");
    config->UpdateBinary(nullptr, false);
    const Bytes image = Image(*config);

    OV5hostedConfig loaded;
    ASSERT_EQ(loaded.LoadBinary(image.data(), static_cast<unsigned>(image.size())), image.size());
    EXPECT_EQ(ScriptCount(loaded), 2);
    EXPECT_EQ(loaded.FindChildByKey("Scripts/3/Name")->Value(), "Door");
    loaded.UpdateBinary(nullptr, true);
    EXPECT_EQ(Image(loaded), image);

    Bytes spoiled = image;
    spoiled[BigEndianAt(image, 4) + 16] ^= 0x01;
    OV5hostedConfig withoutScripts;
    ASSERT_EQ(withoutScripts.LoadBinary(spoiled.data(), static_cast<unsigned>(spoiled.size())), spoiled.size());
    EXPECT_EQ(ScriptCount(withoutScripts), 0);
    // The image itself is kept as loaded.
    EXPECT_EQ(Image(withoutScripts), spoiled);
}

}  // namespace

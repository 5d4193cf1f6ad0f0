// The scripts in the root's image: their section travels with the
// configuration and is dropped when it does not check out.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "OV5binaryImage.h"
#include "OV5collection.h"
#include "OV5configState.h"
#include "OV5hostedConfig.h"
#include "RootImageFixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ScriptCount returns -1 when there is no Scripts collection, telling that apart from an empty one
// at 0.
class RootImage : public RootImageOf<OV5hostedConfig> {
protected:
    static int ScriptCount(OV5config& c) {
        auto* scripts = dynamic_cast<OV5collection*>(c.FindChildByKey("Scripts"));
        return scripts != nullptr ? scripts->GetListCount() : -1;
    }
};

TEST_F(RootImage, ScriptsAddTheScriptSectionAndTheStateSeesTheImageChange) {
    // No binary update is available before any script exists, even after an update; merging one
    // script makes one available.
    EXPECT_FALSE(config->State()->BinaryUpdateAvailable());  // nothing sent yet
    config->UpdateBinary(nullptr, false);
    EXPECT_FALSE(config->State()->BinaryUpdateAvailable());
    Merge(*config, R"({"Scripts":{"1":{}}})");
    EXPECT_TRUE(config->State()->BinaryUpdateAvailable());

    config->UpdateBinary(nullptr, true);
    const Bytes image = Image(*config);
    // The big-endian word at offset 4 is read as the start of the script section and the one at
    // offset 8 must equal the image's total size.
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
    // LoadBinary reports the bytes it consumed, here the whole image.
    ASSERT_EQ(loaded.LoadBinary(image.data(), static_cast<unsigned>(image.size())), image.size());
    EXPECT_EQ(ScriptCount(loaded), 2);
    EXPECT_EQ(loaded.FindChildByKey("Scripts/3/Name")->Value(), "Door");
    loaded.UpdateBinary(nullptr, true);
    // Re-serializing the loaded configuration must give back the same bytes.
    EXPECT_EQ(Image(loaded), image);

    Bytes spoiled = image;
    // Flipping one bit inside the script section: loading still consumes every byte, the scripts
    // come out empty, and the image keeps the spoiled bytes as loaded.
    spoiled[BigEndianAt(image, 4) + 16] ^= 0x01;
    OV5hostedConfig withoutScripts;
    ASSERT_EQ(withoutScripts.LoadBinary(spoiled.data(), static_cast<unsigned>(spoiled.size())), spoiled.size());
    EXPECT_EQ(ScriptCount(withoutScripts), 0);
    // The image itself is kept as loaded.
    EXPECT_EQ(Image(withoutScripts), spoiled);
}

}  // namespace

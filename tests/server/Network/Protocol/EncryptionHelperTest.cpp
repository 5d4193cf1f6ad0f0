#include "OV5encryptionHelper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Base64.h"
#include "OV5constants.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The material of the device document's example: bytes 0-63 count up, then the
// creation date and time, the name, its 0xFF fill and the filler bytes.
void ExampleMaterial(OV5keyMaterial& material) {
    auto& b = material.bytes;
    for (unsigned i = 0; i < 64; ++i) b[i] = static_cast<unsigned char>(i);
    std::memcpy(&b[64], "13-12-2026", 11);
    std::memcpy(&b[75], "06:45:28", 9);
    std::fill(&b[84], &b[99], 0xFF);
    std::memcpy(&b[84], "Studio A", 9);
    std::fill(&b[99], b.data() + b.size(), ov5constants::kKeyMaterialFiller);
}

constexpr const char* kExamplePassword = "orvane";
// The key file of the device document for that material and password.
constexpr const char* kExampleKeyFile =
    "UQguUHb1KfP8jWY9D+av6sE32YHloI+cO09s0qNOht+uLLvYWG6/"
    "tmpBYDytIAE0lsIj3OB0iLlKZA6Ikdk+TwmmeyYOrp87Dt8rAmz5PtCcs5zxzcxdTU"
    "cnH9pN7UBK0t6cXFBKSmo76bIXIKqK24Tzky7ltxmmNPL888SndfE=";

}  // namespace

TEST(EncryptionHelper, KeyFileMatchesTheDocumentedExample) {
    OV5keyMaterial material;
    ExampleMaterial(material);
    OV5keyFile file{};
    OV5encryptionHelper::EncryptKey(file, material, kExamplePassword);
    EXPECT_EQ(OV5encryptionHelper::KeyFileText(file), kExampleKeyFile);

    OV5keyMaterial back;
    ASSERT_TRUE(OV5encryptionHelper::LoadKey(back, kExampleKeyFile, kExamplePassword));
    EXPECT_EQ(back.bytes, material.bytes);
}

TEST(EncryptionHelper, CreatedKeysReadBackOnlyWithTheirPassword) {
    OV5keyFile file{};
    OV5keyMaterial material;
    ASSERT_TRUE(OV5encryptionHelper::CreateKey(file, material, "secret", "A name longer than fourteen"));
    // The name is cut to 14 characters, ends with a zero and is filled with 0xFF.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&material.bytes[84])), "A name longer ");
    for (unsigned i = 99; i < 112; ++i) EXPECT_EQ(material.bytes[i], ov5constants::kKeyMaterialFiller);
    // Date and time texts with their zeros.
    EXPECT_EQ(material.bytes[66], '-');
    EXPECT_EQ(material.bytes[74], 0);
    EXPECT_EQ(material.bytes[77], ':');
    EXPECT_EQ(material.bytes[83], 0);

    OV5keyMaterial back;
    ASSERT_TRUE(OV5encryptionHelper::DecryptKey(back, file, "secret"));
    EXPECT_EQ(back.bytes, material.bytes);

    OV5keyMaterial untouched;
    untouched.bytes.fill(0x77);
    for (const char* wrong : {"", "Secret", "secret ", "secre"}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(OV5encryptionHelper::DecryptKey(untouched, file, wrong));
        EXPECT_EQ(Bytes(untouched.bytes.begin(), untouched.bytes.end()), Bytes(112, 0x77));
    }
    // A changed byte of the file fails the password check too.
    OV5keyFile changed = file;
    changed[17] ^= 0x01;
    EXPECT_FALSE(OV5encryptionHelper::DecryptKey(untouched, changed, "secret"));

    // Two keys made at once still differ in their random bytes.
    OV5keyFile other{};
    OV5keyMaterial otherMaterial;
    ASSERT_TRUE(OV5encryptionHelper::CreateKey(other, otherMaterial, "secret", "A name"));
    EXPECT_NE(Bytes(otherMaterial.bytes.begin(), otherMaterial.bytes.begin() + 64),
              Bytes(material.bytes.begin(), material.bytes.begin() + 64));
}

// A loaded key text must be exactly one key file: shorter or longer texts,
// and texts that stop early at a foreign character, program nothing.
TEST(EncryptionHelper, LoadedKeyTextsMustDecodeToExactly128Bytes) {
    OV5keyFile file{};
    OV5keyMaterial material;
    ASSERT_TRUE(OV5encryptionHelper::CreateKey(file, material, "pw", "Key"));
    const std::string text = OV5encryptionHelper::KeyFileText(file);
    ASSERT_EQ(text.size(), 172u);

    OV5keyMaterial loaded;
    EXPECT_TRUE(OV5encryptionHelper::LoadKey(loaded, text, "pw"));
    EXPECT_FALSE(OV5encryptionHelper::LoadKey(loaded, text, "PW"));

    Bytes longer(file.size() + 3, 1);
    std::copy(file.begin(), file.end(), longer.begin());
    char longerText[200];
    ASSERT_GT(Base64::Encode(longer.data(), static_cast<unsigned>(longer.size()), longerText, sizeof longerText), 0);
    std::string hugeText(6000, 'A');

    for (const std::string& bad : {std::string(), text.substr(0, 168), text.substr(0, 100) + "!" + text.substr(101),
                                   std::string(longerText), hugeText}) {
        SCOPED_TRACE(bad.size());
        EXPECT_FALSE(OV5encryptionHelper::LoadKey(loaded, bad, "pw"));
    }
}

TEST(EncryptionHelper, MaterialIsWipedWhenItsHolderEnds) {
    alignas(OV5keyMaterial) unsigned char storage[sizeof(OV5keyMaterial)];
    auto* material = new (storage) OV5keyMaterial;
    material->bytes.fill(0xA5);
    material->~OV5keyMaterial();
    const unsigned char* raw = storage;
    EXPECT_EQ(Bytes(raw, raw + sizeof storage), Bytes(sizeof storage, 0));
}

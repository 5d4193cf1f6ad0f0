// The network encryption commands of the configuration root: what the devices
// are given, what the issuing connection is told, and the errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "NetworkConfig.h"
#include "FakeConnection.h"
#include "OV5encryptionHelper.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Devices that take keys, or refuse the ones named in `refusing`.
class RecordingKeyDevices : public OV5keyHooks {
public:
    // One ProgramKey call as the devices saw it; hasKey is false and material stays empty when the
    // call carried no key material, as a removal does.
    struct Programmed {
        int kind;
        std::string address;
        bool hasKey;
        Bytes material;
    };
    // Each call is recorded before the answer is chosen, so a refused device is still counted in
    // programmed.
    bool ProgramKey(OV5config& /*config*/, int kind, const std::string& address,
                    const OV5keyMaterial* material) override {
        programmed.push_back({kind, address, material != nullptr,
                              material != nullptr ? Bytes(material->bytes.begin(), material->bytes.end()) : Bytes()});
        // Only the address equal to refusing is refused; every other address is taken.
        return address != refusing;
    }
    std::vector<Programmed> programmed;
    std::string refusing;
};

// A key file text for `password`, and the material inside it.
std::string KeyFileText(const std::string& password, Bytes& material) {
    // Makes a new key named "Studio" under the password and hands its raw material back through
    // `material`, so a test can compare it with what the devices received.
    OV5keyFile file{};
    OV5keyMaterial key;
    EXPECT_TRUE(OV5encryptionHelper::CreateKey(file, key, password, "Studio"));
    material.assign(key.bytes.begin(), key.bytes.end());
    return OV5encryptionHelper::KeyFileText(file);
}

// Load problems are expected to end in kEncryptionDenied, and a device refusal in
// kEncryptionFailed; both name the "encryption" path with an empty message.
const std::string kEncryptionDenied = "{\"errorCode\":2,\"path\":\"encryption\",\"msg\":\"\"}";
const std::string kEncryptionFailed = "{\"errorCode\":4,\"path\":\"encryption\",\"msg\":\"\"}";

class EncryptionCommandsTest : public ConfigFixtureOf<NetworkConfig> {
protected:
    // Replies of the commands go to this connection, and from there into sink; the destructor
    // unsets it while the connection still exists.
    EncryptionCommandsTest() { config->SetCurrentConnection(&connection); }
    ~EncryptionCommandsTest() override { config->SetCurrentConnection(nullptr); }

    // The tests pass type 1 to create, 2 to load and 3 to remove; kind is handed to every
    // ProgramKey call unchanged.
    void Run(const std::string& json, int type, int kind = OV5keyHooks::kNetworkDevices) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json.c_str()), 0) << json;
        config->ProgramEncryptionKey(handler, type, kind);
    }

    FakeConnection connection{*config};
    RecordingKeyDevices devices;
    // Installs the recording devices as the key hooks for as long as the fixture lives.
    ScopedConfigHook<OV5keyHooks> hook{config->Hooks(), &devices};
};

}  // namespace

TEST_F(EncryptionCommandsTest, CreateSendsTheKeyFileAndProgramsItsMaterial) {
    // The second address is a number rather than a text, so only the first and third addresses
    // reach ProgramKey; the key file goes out first and the completion second.
    Run(R"({"Addresses":["00-11-22-33-44-55",7,"00-11-22-33-44-66"],"Password":"pw","keyName":"Studio"})", 1);
    ASSERT_EQ(sink.texts.size(), 2u);
    // The +11 skips the 11 characters of "payload":" so that start points at the first character
    // of the key text, which runs up to the next quote.
    const size_t start = sink.texts[0].find("\"payload\":\"") + 11;
    const std::string keyText = sink.texts[0].substr(start, sink.texts[0].find('"', start) - start);
    EXPECT_EQ(sink.texts[0], Envelope("[FILE] encryption key", "\"" + keyText + "\""));
    // A fresh key file is always 172 characters of text, whatever the password.
    EXPECT_EQ(keyText.size(), 172u);
    EXPECT_EQ(sink.texts[1], Envelope("[NETWORK] encryption complete", "\"ok\""));

    // Every address that is a text got the material the key file holds.
    ASSERT_EQ(devices.programmed.size(), 2u);
    OV5keyMaterial fromFile;
    // Reopening the sent key file with the same password gives the material that every programmed
    // device must have received.
    ASSERT_TRUE(OV5encryptionHelper::LoadKey(fromFile, keyText, "pw"));
    for (const auto& device : devices.programmed) {
        EXPECT_EQ(device.kind, OV5keyHooks::kNetworkDevices);
        EXPECT_TRUE(device.hasKey);
        EXPECT_EQ(device.material, Bytes(fromFile.bytes.begin(), fromFile.bytes.end()));
    }
    EXPECT_EQ(devices.programmed[1].address, "00-11-22-33-44-66");

    // Without an address list, or without a name, nothing happens.
    sink.texts.clear();
    // Addresses here is a single text rather than a list; the next payload has a list but no
    // keyName, and neither one sends anything or programs a device.
    Run(R"({"Addresses":"00-11-22-33-44-55","Password":"pw","keyName":"Studio"})", 1);
    Run(R"({"Addresses":["00-11-22-33-44-55"],"Password":"pw"})", 1);
    EXPECT_TRUE(sink.texts.empty());
    EXPECT_EQ(devices.programmed.size(), 2u);
}

TEST_F(EncryptionCommandsTest, LoadProgramsOnlyAWholeKeyFileOpenedWithItsPassword) {
    Bytes material;
    const std::string key = KeyFileText("secret", material);
    // One byte short of a key file, and a text that decodes to more than one.
    const std::string shortKey = key.substr(0, 168);
    const std::string longKey = key.substr(0, 168) + "AAAAAAAA";

    // In turn: the right file with "Secret" in place of "secret", a cut file, an overlong file,
    // and no Key at all; each must be denied before any device is programmed.
    for (const std::string& payload : {R"({"Addresses":["A"],"Key":")" + key + R"(","Password":"Secret"})",
                                       R"({"Addresses":["A"],"Key":")" + shortKey + R"(","Password":"secret"})",
                                       R"({"Addresses":["A"],"Key":")" + longKey + R"(","Password":"secret"})",
                                       std::string(R"({"Addresses":["A"],"Password":"secret"})")}) {
        SCOPED_TRACE(payload);
        sink.texts.clear();
        Run(payload, 2);
        EXPECT_EQ(Errors(), std::vector<std::string>{kEncryptionDenied});
        EXPECT_TRUE(devices.programmed.empty());
    }

    sink.texts.clear();
    // With the whole file and the right password the load succeeds, and the USB kind reaches the
    // devices unchanged.
    Run(R"({"Addresses":["A"],"Key":")" + key + R"(","Password":"secret"})", 2, OV5keyHooks::kUsbDevices);
    EXPECT_EQ(sink.texts, std::vector<std::string>{Envelope("[NETWORK] encryption complete", "\"ok\"")});
    ASSERT_EQ(devices.programmed.size(), 1u);
    EXPECT_EQ(devices.programmed[0].kind, OV5keyHooks::kUsbDevices);
    EXPECT_EQ(devices.programmed[0].material, material);
}

TEST_F(EncryptionCommandsTest, RemoveTellsEveryDeviceAndReportsARefusal) {
    // Removal sends no material, goes on to C after B refuses, and reports one failure; the single
    // text is that error, with no completion.
    devices.refusing = "B";
    Run(R"({"Addresses":["A","B","C"]})", 3);
    ASSERT_EQ(devices.programmed.size(), 3u);
    for (const auto& device : devices.programmed) EXPECT_FALSE(device.hasKey);
    EXPECT_EQ(Errors(), std::vector<std::string>{kEncryptionFailed});
    EXPECT_EQ(sink.texts.size(), 1u);

    // Without devices that take keys, every named device refuses; an empty
    // list is done at once.
    ScopedConfigHook<OV5keyHooks> none(config->Hooks(), nullptr);
    sink.texts.clear();
    Run(R"({"Addresses":["A"]})", 3);
    EXPECT_EQ(Errors(), std::vector<std::string>{kEncryptionFailed});
    sink.texts.clear();
    // With no addresses nothing can refuse, so completion is sent at once.
    Run(R"({"Addresses":[]})", 3);
    EXPECT_EQ(sink.texts, std::vector<std::string>{Envelope("[NETWORK] encryption complete", "\"ok\"")});
}

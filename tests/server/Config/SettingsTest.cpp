// Configuration settings: password hashes and their keys, password changes,
// login, identity renewal, status colours, configuration information and the
// settings record of the binary image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "FakeConfigHooks.h"
#include "MD5.h"
#include "OV5configId.h"
#include "OV5configSettings.h"
#include "OVtlv.h"
#include "jsValues.h"

namespace {

// Each SetAllAdminAccess argument is recorded in call order, so a test can check whether an access
// change reached every connection, which value it carried, and how many times it happened.
class FakeAccess : public OV5accessHooks {
public:
    void SetAllAdminAccess(bool on) override { calls.push_back(on); }
    std::vector<bool> calls;
};

class SettingsTest : public ConfigFixture {
protected:
    // Settings are reached through the fixture's configuration, so every CreateNew or Update on
    // `config` shows up here.
    OV5configSettings& Settings() { return *config->Settings(); }
    // The text form of the hash is the one a JSON update carries as a password value.
    static std::string Hash(const std::string& password, uint64_t id, const ov5constants::HashInfo& info) {
        return OV5configSettings::CalculatePasswordHash(password, id, info).ToString();
    }
    // The payload must parse; ChangeAdminPassword's result is dropped, so callers check its
    // effects through the settings and the sink.
    void ChangeAdmin(const char* json) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json), 0);
        Settings().ChangeAdminPassword(handler);
    }

    // These fakes count what the configuration asks of devices, the image and the network; tests
    // reset or read those counts directly.
    FakeDevices devices;
    FakeImage image;
    FakeNetwork network;
    FakeAccess access;
    // The hooks are declared after the fakes, so they are built after them and destroyed before
    // them, and no hook is left pointing at a destroyed fake.
    ScopedConfigHook<OV5deviceHooks> devicesHook{config->Hooks(), &devices};
    ScopedConfigHook<OV5imageHooks> imageHook{config->Hooks(), &image};
    ScopedConfigHook<OV5networkHooks> networkHook{config->Hooks(), &network};
    ScopedConfigHook<OV5accessHooks> accessHook{config->Hooks(), &access};
};

// ---------------------------------------------------------------------------
// Keys of the password hashes

TEST(PasswordHashKeys, ParseAcceptsExactlySixtyFourHexDigits) {
    // A key is accepted only as exactly 64 hex digits, in either case; 63 or 65 digits, a non-hex
    // 'g', an embedded space and the empty string are all refused.
    const std::string valid(64, 'a');
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {valid, true},
        {"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff", true},
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {std::string(62, 'a') + "g0", false},
        {std::string(32, '0') + " " + std::string(31, '0'), false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Each case parses into a freshly zeroed key.
        ov5constants::HashInfo info{};
        EXPECT_EQ(ov5constants::ParseHashInfo(c.text.c_str(), info), c.accepted) << c.text;
    }
    ov5constants::HashInfo info{};
    // Each pair of digits becomes one byte in order: "00" gives info[0], the eleventh pair "AA"
    // gives info[10], and the final "ff" gives info[31].
    ASSERT_TRUE(ov5constants::ParseHashInfo("00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff", info));
    EXPECT_EQ(info[0], 0x00);
    EXPECT_EQ(info[10], 0xAA);
    EXPECT_EQ(info[31], 0xFF);
}

TEST(PasswordHashKeys, EnvironmentOverridesTheBuiltInKeyAndBadOverridesAreRefusedWithoutEchoingThem) {
    const char* variable = "OV5_TEST_HASH_INFO";
    ov5constants::HashInfo builtIn{};
    builtIn.fill(7);
    ov5constants::HashInfo info{};
    std::string error;

    // The variable is unset first, so a value left in the environment cannot decide the first
    // case; without an override the built-in key is used.
    unsetenv(variable);
    ASSERT_TRUE(ov5constants::ReadHashInfo(variable, builtIn, info, error));
    EXPECT_EQ(info, builtIn);

    // Sixty-four 'f' digits override every byte with 0xFF.
    setenv(variable, std::string(64, 'f').c_str(), 1);
    ASSERT_TRUE(ov5constants::ReadHashInfo(variable, builtIn, info, error));
    EXPECT_EQ(info[0], 0xFF);

    const std::string secret = "supersecretkeymaterial";
    setenv(variable, secret.c_str(), 1);
    EXPECT_FALSE(ov5constants::ReadHashInfo(variable, builtIn, info, error));
    // The error names the variable so an operator can find it, but it never contains the refused
    // text, which may be key material.
    EXPECT_NE(error.find(variable), std::string::npos);
    EXPECT_EQ(error.find(secret), std::string::npos);
    // The override is removed so later tests in the process read no override.
    unsetenv(variable);
}

TEST(PasswordHashKeysDeathTest, AnInvalidOverrideStopsTheProcessWhenTheKeyIsFirstNeeded) {
    // With the threadsafe style the death test runs in a newly started child process, so the
    // setenv inside EXPECT_EXIT never reaches this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The admin key is read when it is first needed; an invalid override ends the process with
    // EXIT_FAILURE and a message that names its variable.
    EXPECT_EXIT(
        {
            setenv(ov5constants::kAdminPasswordHashInfoVariable, "not a key", 1);
            ov5constants::AdminPasswordHashInfo();
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "OV5_ADMIN_PASSWORD_HASH_INFO");
    std::string error;
    // The bad override existed only in the child, so this process's start-up check still passes.
    EXPECT_TRUE(ov5constants::CheckKeyOverrides(error)) << error;
}

TEST(ChallengeKey, OverridesMustBeElevenCharactersAndAreRefusedWithoutEchoingThem) {
    const char* variable = "OV5_TEST_CHALLENGE_KEY";
    const std::string builtIn = "builtInKey1";
    // A null value means the variable is unset; the empty string keeps the built-in key too; only
    // a value of exactly 11 characters, such as "e2e-Key-913", replaces it, while 8, 12 and 1
    // characters are refused.
    const struct {
        const char* value;  // null: unset
        bool accepted;
        const char* key;
    } cases[] = {
        {nullptr, true, "builtInKey1"}, {"", true, "builtInKey1"},        {"e2e-Key-913", true, "e2e-Key-913"},
        {"tooShort", false, nullptr},   {"twelve chars", false, nullptr}, {"Q", false, nullptr},
    };
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            unsetenv(variable);
        } else {
            setenv(variable, c.value, 1);
        }
        std::string key;
        std::string error;
        EXPECT_EQ(ov5constants::ReadChallengeKey(variable, builtIn, key, error), c.accepted) << c.value;
        // Only accepted rows compare the key; refused rows check that the error names the variable
        // and never repeats the refused value.
        if (c.accepted) {
            EXPECT_EQ(key, c.key);
        } else {
            EXPECT_NE(error.find(variable), std::string::npos) << error;
            EXPECT_EQ(error.find(c.value), std::string::npos) << error;
        }
    }
    unsetenv(variable);

    // The start-up check covers it with the hash keys.
    std::string error;
    // The start-up check reads the real variable, so the refused challenge key fails it together
    // with the hash-key checks, and its error names "OV5_CHALLENGE_KEY".
    setenv(ov5constants::kChallengeKeyVariable, "tooShort", 1);
    EXPECT_FALSE(ov5constants::CheckKeyOverrides(error));
    EXPECT_NE(error.find("OV5_CHALLENGE_KEY"), std::string::npos) << error;
    unsetenv(ov5constants::kChallengeKeyVariable);
    // Once the variable is unset, the same check passes again, which also requires that no invalid
    // hash-key override is set.
    EXPECT_TRUE(ov5constants::CheckKeyOverrides(error)) << error;
}

// ---------------------------------------------------------------------------
// Password hashes

TEST_F(SettingsTest, PasswordHashIsTheDigestOfKeyHalvesIdentityAndPassword) {
    // The expected digest is MD5 over the key's first 16 bytes, then 16 identity bytes, then the
    // password's bytes, then the key's last 16 bytes; the 16-byte result becomes a Uuid.
    const uint64_t id = 0x0123456789abcdefULL;
    const ov5constants::HashInfo& key = ov5constants::ConfigPasswordHashInfo();
    MD5 md5;
    md5.Init();
    md5.Update(key.data(), 16);
    // The 64-bit identity 0x0123456789abcdef is written as its big-endian bytes 01 23 … ef, twice.
    const unsigned char identity[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                        0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    md5.Update(identity, 16);
    md5.Update("secret", 6);
    md5.Update(key.data() + 16, 16);
    md5.Final();
    Uuid expected;
    expected.FromBinary(md5.digest);

    EXPECT_EQ(OV5configSettings::CalculatePasswordHash("secret", id, key), expected);
    // The join password hash is expected to use the configuration key, so it equals the
    // configuration password hash for the same inputs.
    EXPECT_EQ(OV5configSettings::CalculateJoinPasswordHash("secret", id), expected);
    // The identity and the password kind are part of the digest.
    EXPECT_NE(Hash("secret", id + 1, key), expected.ToString());
    EXPECT_NE(Hash("secret", id, ov5constants::AdminPasswordHashInfo()), expected.ToString());
}

TEST_F(SettingsTest, NewConfigurationKnowsWhichPasswordsAreSet) {
    struct Case {
        const char* configPassword;
        const char* adminPassword;
    };
    // All four combinations of empty and non-empty configuration and admin passwords are created.
    for (const Case& c : {Case{"", ""}, Case{"c", ""}, Case{"", "a"}, Case{"c", "a"}}) {
        config->CreateNew("Show", 48000, c.configPassword, c.adminPassword);
        // An empty password counts as not set, and the default password is the empty one, as the
        // checks below show.
        const bool configSet = *c.configPassword != '\0';
        const bool adminSet = *c.adminPassword != '\0';
        SCOPED_TRACE(std::string(c.configPassword) + "/" + c.adminPassword);
        EXPECT_EQ(Int("Settings/ConfigPasswordSet"), configSet ? 1 : 0);
        EXPECT_EQ(Int("Settings/AdminPasswordSet"), adminSet ? 1 : 0);
        EXPECT_EQ(Settings().CheckDefaultConfigPassword(), !configSet);
        EXPECT_EQ(Settings().CheckDefaultAdminPassword(), !adminSet);
        EXPECT_TRUE(Settings().CheckConfigPassword(c.configPassword));
        EXPECT_TRUE(Settings().CheckAdminPassword(c.adminPassword));
        EXPECT_FALSE(Settings().CheckAdminPassword("x"));
        // The kinds use different keys: one password does not open the other.
        if (configSet) {
            EXPECT_FALSE(Settings().CheckAdminPassword(c.configPassword));
        }

        unsigned char hash[16];
        // Filling with 0xAA shows that GetConfigPasswordHash writes all 16 bytes even without a
        // password, where it returns false and leaves the zero Uuid.
        std::memset(hash, 0xAA, sizeof hash);
        EXPECT_EQ(Settings().GetConfigPasswordHash(hash), configSet);
        Uuid stored;
        stored.FromBinary(hash);
        if (configSet) {
            EXPECT_EQ(stored, Settings().ConfigPassword()->Get());
        } else {
            EXPECT_EQ(stored, Uuid());
        }
        const std::string text = Settings().GetConfigPasswordHashString();
        // The stored hash text matches as a whole: a prefix of it is refused, and the admin check
        // refuses the configuration hash.
        EXPECT_TRUE(Settings().CheckConfigPasswordHash(text));
        EXPECT_FALSE(Settings().CheckConfigPasswordHash(text.substr(0, 35)));
        EXPECT_FALSE(Settings().CheckAdminPasswordHash(text));

        // Every new connection has configuration access, admin access only without an admin password.
        OV5configAccessLevel level(*config);
        // A new access level gets configuration access in every case, but admin access only when
        // no admin password is set.
        EXPECT_EQ(level.HasAdminAccess(), !adminSet);
        EXPECT_TRUE(level.HasConfigAccess());
        // The JSON form writes both flags as 0 or 1, with AdminAccess first.
        EXPECT_EQ(Json(&level, 1),
                  std::string("\"AccessLevel\":{\"AdminAccess\":") + (adminSet ? "0" : "1") + ",\"ConfigAccess\":1}");
    }
}

TEST_F(SettingsTest, UpdateConfigAcceptsOnlyTheFourSampleRates) {
    const struct {
        unsigned given;
        int stored;
    } cases[] = {{8000, 8000}, {16000, 16000}, {32000, 32000}, {48000, 48000},
                 {0, 32000},   {44100, 32000}, {96000, 32000}, {4294967295u, 32000}};
    for (const auto& c : cases) {
        Settings().UpdateConfig("00000000-00000001", c.given, "", "");
        EXPECT_EQ(Int("Settings/SampleRate"), c.stored) << c.given;
    }
}

TEST_F(SettingsTest, UpdateConfigGivesANewConfigurationItsStartingValues) {
    // The multicast group is drawn at random, so twenty rounds test its range rather than one
    // value.
    for (int round = 0; round < 20; ++round) {
        Settings().UpdateConfig("0000abcd-00001234", 48000, "", "");
        EXPECT_EQ(Text("Settings/Name"), "new name");
        EXPECT_EQ(Text("Settings/Description"), "");
        EXPECT_EQ(Text("Settings/TechPincode"), "0");
        EXPECT_EQ(Text("Settings/configId"), "0000abcd-00001234");
        const unsigned group = static_cast<unsigned>(Int("Settings/MulticastAddress"));
        // The group is 239.1.x.y: its top 16 bits are (239 << 8) | 1 = 0xEF01, and x and y each
        // lie between 1 and 254.
        EXPECT_EQ(group >> 16, (239u << 8) | 1u);
        EXPECT_GE((group >> 8) & 0xFF, 1u);
        EXPECT_LE((group >> 8) & 0xFF, 254u);
        EXPECT_GE(group & 0xFF, 1u);
        EXPECT_LE(group & 0xFF, 254u);
    }
    // Building the settings is not an identity change.
    EXPECT_EQ(devices.cleared, 0);
    EXPECT_EQ(image.updates, 0);
}

// ---------------------------------------------------------------------------
// Changing passwords and logging in

TEST_F(SettingsTest, PasswordChangeNeedsTheRightOldPassword) {
    config->CreateNew("Show", 0, "c", "a");
    const Uuid adminBefore = Settings().AdminPassword()->Get();
    const Uuid configBefore = Settings().ConfigPassword()->Get();
    struct Case {
        bool admin;
        const char* payload;
        const char* path;
    };
    // Each refused row has a wrong, missing or non-string old password, a payload that is not an
    // object, or the admin password given for the configuration password; each one must report
    // error code 2 at the password's path.
    const Case refused[] = {
        {true, R"({"oldPassword":"wrong","newPassword":"n"})", "Settings.AdminPassword"},
        {true, R"({"newPassword":"n"})", "Settings.AdminPassword"},
        {true, R"({"oldPassword":5,"newPassword":"n"})", "Settings.AdminPassword"},
        {true, R"("a")", "Settings.AdminPassword"},
        {false, R"({"oldPassword":"a","newPassword":"n"})", "Settings.ConfigPassword"},
    };
    for (const Case& c : refused) {
        sink.texts.clear();
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(c.payload), 0);
        const bool changed =
            c.admin ? Settings().ChangeAdminPassword(handler) : Settings().ChangeConfigPassword(handler);
        EXPECT_FALSE(changed) << c.payload;
        // Every refused attempt reports exactly one error and changes neither stored hash.
        EXPECT_EQ(Errors(),
                  std::vector<std::string>{std::string("{\"errorCode\":2,\"path\":\"") + c.path + "\",\"msg\":\"\"}"})
            << c.payload;
    }
    EXPECT_EQ(Settings().AdminPassword()->Get(), adminBefore);
    EXPECT_EQ(Settings().ConfigPassword()->Get(), configBefore);

    sink.texts.clear();
    ChangeAdmin(R"({"oldPassword":"a","newPassword":"new"})");
    EXPECT_TRUE(Settings().CheckAdminPassword("new"));
    EXPECT_EQ(Int("Settings/AdminPasswordSet"), 1);
    // With the right old password and no new one, the admin password goes back to the empty
    // default and AdminPasswordSet drops to 0.
    ChangeAdmin(R"({"oldPassword":"new"})");
    EXPECT_TRUE(Settings().CheckDefaultAdminPassword());
    EXPECT_EQ(Int("Settings/AdminPasswordSet"), 0);
    // Successful changes report no errors.
    EXPECT_TRUE(sink.texts.empty());
}

TEST_F(SettingsTest, PasswordChangeByACommandSendsANewImage) {
    config->CreateNew("Show", 0, "", "a");
    // A change that does not arrive as a command creates no image, while a change that does
    // creates exactly one.
    config->SetCommand(false);
    ChangeAdmin(R"({"oldPassword":"a","newPassword":"b"})");
    EXPECT_EQ(image.creates, 0);
    config->SetCommand(true);
    ChangeAdmin(R"({"oldPassword":"b","newPassword":"c"})");
    config->SetCommand(false);
    EXPECT_EQ(image.creates, 1);
    // Neither kind of change touches the admin access of existing connections.
    EXPECT_TRUE(access.calls.empty());
}

TEST_F(SettingsTest, LoadingAPasswordHashSetsEveryConnectionsAdminAccess) {
    config->CreateNew("Show", 0, "", "");
    // The hash is made for this configuration's own identity with the admin key; one made for any
    // other identity would match no password.
    const std::string hash = Hash("a", Settings().ConfigId()->GetValue(), ov5constants::AdminPasswordHashInfo());
    const std::string json = R"({"Settings":{"AdminPassword":")" + hash + R"("}})";
    jsonHandler handler;
    ASSERT_EQ(handler.Parse(json.c_str()), 0);
    // Loading the hash through DoUpdateFromJson takes it, sets AdminPasswordSet, and withdraws
    // admin access from every connection exactly once, with no new image.
    config->DoUpdateFromJson(handler, false);
    EXPECT_EQ(access.calls, std::vector<bool>{false});
    EXPECT_EQ(Int("Settings/AdminPasswordSet"), 1);
    EXPECT_EQ(image.creates, 0);
}

// Hashes are made for one identity: a plain update of the identity or of a
// hash would leave no password that matches, not even the empty one. Only the
// commands made for them and a whole configuration change them.
TEST_F(SettingsTest, IdentityAndPasswordHashesIgnorePlainUpdates) {
    config->CreateNew("Show", 0, "c", "");
    // Every plain update below must leave this full JSON of the settings unchanged.
    const std::string before = Json(Node("Settings"), kMaskAll);
    const std::string hash = Hash("x", 1, ov5constants::AdminPasswordHashInfo());
    // The updates cover nested keys, slash paths and nulls for the identity, both hashes and both
    // "Set" flags.
    const std::string updates[] = {
        R"({"Settings":{"configId":"01234567-89abcdef","ConfigPassword":")" + hash + R"(","AdminPassword":")" + hash +
            R"(","ConfigPasswordSet":0,"AdminPasswordSet":1}})",
        R"({"Settings/configId":"01234567-89abcdef","Settings/AdminPassword":")" + hash +
            R"(","Settings/AdminPasswordSet":1})",
        R"({"Settings":{"configId":null,"ConfigPassword":null,"AdminPasswordSet":null}})",
    };
    for (const std::string& update : updates) {
        Update(update.c_str());
        EXPECT_EQ(Json(Node("Settings"), kMaskAll), before) << update;
    }
    // A merge is refused in the same way as an update.
    Merge(R"({"Settings":{"configId":"01234567-89abcdef","AdminPasswordSet":1}})");
    EXPECT_EQ(Json(Node("Settings"), kMaskAll), before);
    // The passwords stay as they were: admin still empty, configuration still "c", and no image or
    // device clearing has occurred.
    EXPECT_TRUE(Settings().CheckAdminPassword(""));
    EXPECT_TRUE(Settings().CheckConfigPassword("c"));
    EXPECT_EQ(image.creates + devices.cleared, 0);

    // The other settings still take updates, and a loaded configuration its identity.
    Update(R"({"Settings":{"Name":"Renamed"}})");
    EXPECT_EQ(Text("Settings/Name"), "Renamed");
    jsonHandler file;
    ASSERT_EQ(file.Parse(R"({"Settings":{"configId":"01234567-89abcdef"}})"), 0);
    // Loading a configuration is the one path shown here that takes a new identity from JSON.
    config->DoUpdateFromJson(file, false);
    EXPECT_EQ(Text("Settings/configId"), "01234567-89abcdef");
}

TEST_F(SettingsTest, LoginGrantsAccessForRightPasswordsAndReportsWrongOnes) {
    config->CreateNew("Show", 0, "c", "a");
    OV5configAccessLevel level(*config);
    ASSERT_FALSE(level.HasAdminAccess());
    struct Case {
        const char* payload;
        bool admin;
        std::vector<std::string> errors;
    };
    // A wrong password reports error code 2 at its key; an empty, non-string or null password, or
    // a payload that is not an object, grants nothing and reports nothing; swapped passwords
    // report both errors, admin first.
    const Case cases[] = {
        {R"({"AdminPassword":"wrong"})", false, {R"({"errorCode":2,"path":"AdminPassword","msg":""})"}},
        {R"({"AdminPassword":""})", false, {}},
        {R"({"AdminPassword":5,"ConfigPassword":null})", false, {}},
        {R"(["a"])", false, {}},
        {R"({"ConfigPassword":"wrong"})", false, {R"({"errorCode":2,"path":"ConfigPassword","msg":""})"}},
        {R"({"AdminPassword":"c","ConfigPassword":"a"})",
         false,
         {R"({"errorCode":2,"path":"AdminPassword","msg":""})", R"({"errorCode":2,"path":"ConfigPassword","msg":""})"}},
        {R"({"AdminPassword":"a","ConfigPassword":"c"})", true, {}},
        // Access is never taken away by a login.
        {R"({"AdminPassword":"wrong"})", true, {R"({"errorCode":2,"path":"AdminPassword","msg":""})"}},
    };
    for (const Case& c : cases) {
        sink.texts.clear();
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(c.payload), 0);
        // Login's result is not used; access is read back through the level after each payload.
        level.Login(handler);
        EXPECT_EQ(level.HasAdminAccess(), c.admin) << c.payload;
        EXPECT_TRUE(level.HasConfigAccess()) << c.payload;
        EXPECT_EQ(Errors(), c.errors) << c.payload;
    }
    // The AdminAccess child mirrors the granted access as 1, and Logout sets it back to 0 while
    // configuration access stays.
    EXPECT_EQ(level.FindChildByKey("AdminAccess")->GetInt(0), 1);
    level.Logout();
    EXPECT_FALSE(level.HasAdminAccess());
    EXPECT_TRUE(level.HasConfigAccess());
    EXPECT_EQ(level.FindChildByKey("AdminAccess")->GetInt(0), 0);
    EXPECT_EQ(level.FindChildByKey("ConfigAccess")->GetInt(0), 1);
}

// ---------------------------------------------------------------------------
// Identity renewal

TEST_F(SettingsTest, SampleRateOrMulticastChangeGivesANewIdentityAndClearsPasswordsAndDevices) {
    // The same change is applied as a request, while loading a file, or as a request the network
    // refuses.
    enum Way { kRequest, kLoading, kNetworkRefuses };
    struct Case {
        const char* change;
        Way way;
        bool renewed;
    };
    // A request changing the sample rate or the multicast address renews the identity, whether
    // nested or as a slash path; the same change while loading or under a refusing network does
    // not, and neither does a name change.
    const Case cases[] = {
        {R"({"Settings":{"SampleRate":16000}})", kRequest, true},
        {R"({"Settings":{"MulticastAddress":"239.1.7.7"}})", kRequest, true},
        {R"({"Settings/SampleRate":8000})", kRequest, true},
        {R"({"Settings":{"SampleRate":16000}})", kLoading, false},
        {R"({"Settings":{"SampleRate":16000}})", kNetworkRefuses, false},
        {R"({"Settings":{"Name":"Other"}})", kRequest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        config->CreateNew("Show", 48000, "c", "a");
        const std::string id = Text("Settings/configId");
        // The counters are reset after CreateNew, so they count only what the change caused.
        devices.cleared = image.updates = 0;
        network.allowed = c.way != kNetworkRefuses;
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(c.change), 0);
        if (c.way == kLoading) {
            config->DoUpdateFromJson(handler, false);
        } else {
            config->Update(handler, false);
        }
        // A renewal gives a new identity, returns both passwords to the empty default, clears
        // AdminPasswordSet, and clears devices and updates the image exactly once each.
        EXPECT_EQ(Text("Settings/configId") != id, c.renewed);
        EXPECT_EQ(Settings().CheckDefaultConfigPassword(), c.renewed);
        EXPECT_EQ(Settings().CheckDefaultAdminPassword(), c.renewed);
        EXPECT_EQ(Int("Settings/AdminPasswordSet"), c.renewed ? 0 : 1);
        EXPECT_EQ(devices.cleared, c.renewed ? 1 : 0);
        EXPECT_EQ(image.updates, c.renewed ? 1 : 0);
    }
}

TEST_F(SettingsTest, MastersMessagesLeaveTheSaveTimeAlone) {
    Update(R"({"Settings":{"savedAtTimestamp":"1-2-2024 3:04:05"}})");
    // Only the second update is marked as coming from the master: it keeps the saved time stamp,
    // applies the description, and creates no node for an unknown key.
    config->SetMasterUpdate(true);
    Update(R"({"Settings":{"savedAtTimestamp":"9-9-2029 9:09:09","Description":"from master","Unknown":1}})");
    config->SetMasterUpdate(false);
    EXPECT_EQ(Text("Settings/savedAtTimestamp"), "1-2-2024 3:04:05");
    EXPECT_EQ(Text("Settings/Description"), "from master");
    EXPECT_TRUE(Node("Settings/Unknown")->IsEmpty());
    Update(R"({"Settings":{"Description":null}})");
    // A null value leaves the node unassigned rather than empty.
    EXPECT_TRUE(Node("Settings/Description")->IsUnassigned());
}

TEST_F(SettingsTest, SavedSettingsChangesMarkTheFileChanged) {
    config->CreateNew("Show", 48000, "", "");
    // This first call takes whatever flag CreateNew left, so each later check sees only its own
    // update; a colour set through a slash path counts as well.
    config->GetFileChanged(true);
    Update(R"({"Settings":{"Description":"d"}})");
    EXPECT_TRUE(config->GetFileChanged(true));
    Update(R"({"Settings/Colors/6/Led/C1":3})");
    EXPECT_TRUE(config->GetFileChanged(true));
}

// ---------------------------------------------------------------------------
// What devices get

TEST_F(SettingsTest, NameOrPinChangeSendsTheConfigurationInformationToEveryDevice) {
    config->CreateNew("Show", 16000, "", "");
    Settings().ConfigId()->SetString("01234567-89abcdef");
    Settings().SetBinaryTimeStamp(0x11223344);
    devices.commands.clear();
    Update(R"({"Settings":{"Name":"Stage \"A\"","TechPincode":"1234"}})");
    // Changing the name and the PIN in one update sends the configuration information command
    // 0xF0FE twice.
    ASSERT_EQ(devices.commands, (std::vector<unsigned>{0xF0FE, 0xF0FE}));

    const std::vector<unsigned char>& data = devices.lastData;
    ASSERT_FALSE(data.empty());
    // The data ends with a zero byte after the last record.
    EXPECT_EQ(data.back(), 0);
    OVtlv tlv(data.data(), static_cast<unsigned>(data.size()));
    std::vector<unsigned> tags;
    std::vector<std::vector<unsigned char>> values;
    while (tlv.Next()) {
        tags.push_back(tlv.Tag());
        values.emplace_back(tlv.Data(), tlv.Data() + tlv.Length());
    }
    // Records come in the order identity 2, multicast 3, name 4, binary time stamp 6, sample rate
    // 7, PIN 5.
    ASSERT_EQ(tags, (std::vector<unsigned>{2, 3, 4, 6, 7, 5}));
    // 0x0123456789abcdef in network word order (cdef 89ab 0123 4567), least significant byte first.
    EXPECT_EQ(values[0], (std::vector<unsigned char>{0x67, 0x45, 0x23, 0x01, 0xab, 0x89, 0xef, 0xcd}));
    EXPECT_EQ(std::string(values[2].begin(), values[2].end()), "Stage \"A\"");
    // Time stamp 0x11223344 is stored least significant byte first: 44 33 22 11.
    EXPECT_EQ(values[3], (std::vector<unsigned char>{0x44, 0x33, 0x22, 0x11}));
    int value = 0;
    // The remaining records are read as integers: the multicast group, the sample rate 16000, and
    // the PIN text "1234" as 1234.
    ASSERT_TRUE(tlv.FindInt(3, value));
    EXPECT_EQ(static_cast<unsigned>(value), Settings().MulticastAddress()->Get());
    ASSERT_TRUE(tlv.FindInt(7, value));
    EXPECT_EQ(value, 16000);
    ASSERT_TRUE(tlv.FindInt(5, value));
    EXPECT_EQ(value, 1234);
}

// Devices take the information as one command record of their 140-byte
// stream (at most 135 bytes of data): a long name is cut so that it fits.
TEST_F(SettingsTest, ConfigurationInformationCutsLongNamesToFitOneDeviceRecord) {
    config->CreateNew(std::string(600, 'n'), 0, "", "");
    std::vector<unsigned char> buffer(1024);
    OVtlv out(buffer.data(), 1024, true);
    ASSERT_TRUE(Settings().GetConfigInformationTlv(out));
    // A 600-character name is cut so that the whole record ends at 134 or 135 bytes, and what
    // remains of the name is only 'n' characters.
    EXPECT_LE(out.Position(), 135u);
    EXPECT_GE(out.Position(), 134u);
    OVtlv in(buffer.data(), out.Position());
    ASSERT_TRUE(in.Find(4, true));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.Data()), in.Length()), std::string(in.Length(), 'n'));
    std::vector<unsigned char> small(64);
    OVtlv tooSmall(small.data(), 64, true);
    // A 64-byte buffer makes the call fail.
    EXPECT_FALSE(Settings().GetConfigInformationTlv(tooSmall));
}

TEST(StatusColor, PacksColoursAndRateIntoSixteenBits) {
    struct Case {
        int c1, c2, rate;
        unsigned packed;
    };
    // c1 fills bits 0–4, c2 bits 5–9 and the rate bits 10–13; for example 7, 4, 5 gives 7 | 4 << 5
    // | 5 << 10 = 0x1487, and 31, 31, 15 gives 0x3FFF.
    const Case cases[] = {{7, 4, 5, 0x1487}, {7, 4, 0, 7}, {31, 31, 15, 0x3FFF}, {0, 31, 1, 0x07E0}, {2, 1, 3, 0x0C22}};
    for (const Case& c : cases) {
        OV5statusColor color(c.c1, c.c2, c.rate);
        EXPECT_EQ(color.GetValue(), c.packed) << c.c1 << "," << c.c2 << "," << c.rate;
        OV5statusColor copy(0, 0, 0);
        // SetValue accepts the packed form back unchanged.
        copy.SetValue(c.packed);
        EXPECT_EQ(copy.GetValue(), c.packed);
    }
}

TEST(StatusColor, ColourRecordHoldsTwoBytesPerStatusWhileTheyFitStrictly) {
    OV5configStatusColor colors;
    // The packed default of each status 0 to 15, in order.
    const unsigned initial[16] = {4, 4, 4, 4, 4, 7, 0x1487, 3, 3, 0x0C07, 8, 3, 2, 2, 0x0C22, 9};
    unsigned char data[64];
    // Each status takes two bytes, low byte first, so all 16 need 32 bytes.
    ASSERT_EQ(colors.GetData(data, sizeof data), 32);
    for (int status = 0; status < 16; ++status) {
        EXPECT_EQ(data[2 * status] | data[2 * status + 1] << 8, static_cast<int>(initial[status])) << status;
    }
    // A pair is written only while it ends strictly before the given size: 33 bytes hold all 16
    // pairs, 32 hold 15, that is 30 bytes, and 2 hold none.
    EXPECT_EQ(colors.GetData(data, 33), 32);
    EXPECT_EQ(colors.GetData(data, 32), 30);
    EXPECT_EQ(colors.GetData(data, 2), 0);

    // Reading back: statuses without a pair get 0.
    const unsigned char pairs[] = {0x87, 0x14, 0x09, 0x00, 0xFF};
    colors.SetData(pairs, sizeof pairs);
    EXPECT_EQ(colors.FindColor(0)->GetValue(), 0x1487u);
    EXPECT_EQ(colors.FindColor(1)->GetValue(), 9u);
    EXPECT_EQ(colors.FindColor(2)->GetValue(), 0u);
    EXPECT_EQ(colors.FindColor(15)->GetValue(), 0u);
    // Statuses outside 0 to 15 have no colour.
    EXPECT_EQ(colors.FindColor(16), nullptr);
    EXPECT_EQ(colors.FindColor(-1), nullptr);
}

TEST(StatusColor, DevicesFetchTheColourRecordAsText4033) {
    OV5config config;
    unsigned char record[64];
    OV5configStatusColor reference;
    unsigned char expected[64];
    ASSERT_EQ(reference.GetData(expected, sizeof expected), 32);
    // Text id 4033 returns the colour record, identical to a fresh record's defaults.
    ASSERT_EQ(config.GetTextAtId(4033, record, sizeof record), 32);
    EXPECT_EQ(std::memcmp(record, expected, 32), 0);
    // Neighbouring ids, and a null buffer, return no bytes.
    for (unsigned id : {4032u, 4034u, 4055u, 4056u}) EXPECT_EQ(config.GetTextAtId(id, record, sizeof record), 0) << id;
    EXPECT_EQ(config.GetTextAtId(4033, nullptr, 64), 0);
}

TEST(StatusPriority, FollowsTheListWithNineBelowEight) {
    const int list[] = {1, 2, 3, 4, 5, 6, 9, 8, 10, 11, 12, 13, 14};
    for (int position = 0; position < 13; ++position) {
        // A status's priority is its position in the list, so 9 at position 6 ranks before 8 at
        // position 7.
        EXPECT_EQ(OV5statusPriority(list[position]), position) << list[position];
        EXPECT_EQ(OV5configStatusColorPriority::GetPriority(list[position]), position);
    }
    // Statuses not in the list, such as 0, 7, 15, -1 and 100, get -1.
    for (int status : {0, 7, 15, -1, 100}) EXPECT_EQ(OV5statusPriority(status), -1) << status;
    EXPECT_GT(OV5statusPriority(8), OV5statusPriority(9));
}

// ---------------------------------------------------------------------------
// The settings record of the binary image

TEST_F(SettingsTest, SettingsRecordLoadsBackIntoAnEmptyConfiguration) {
    config->CreateNew("Stage \"1\"", 16000, "c", "a");
    // The record must carry the PIN, a colour, the time stamp and both password hashes beyond what
    // CreateNew set.
    Update(R"({"Settings":{"TechPincode":"4711","Colors":{"3":{"Led":{"C1":9,"C2":2,"Rate":4}}}}})");
    Settings().SetBinaryTimeStamp(0x12345678);

    std::vector<unsigned char> image(2048);
    OVtlv section(image.data(), 2048, true);
    ASSERT_TRUE(Settings().AddToBinary(section));
    const unsigned length = section.Position();

    // With the identifier taken, the loaded settings must rebuild a byte-identical record; without
    // it, the loaded configuration has no identity.
    for (bool takeIdentifier : {true, false}) {
        SCOPED_TRACE(takeIdentifier);
        OV5config other;
        OVtlv in(image.data(), length);
        ASSERT_TRUE(other.Settings()->LoadFromBinary(in, takeIdentifier));
        OV5configSettings& loaded = *other.Settings();
        EXPECT_EQ(loaded.Name()->Value(), Settings().Name()->Value());
        EXPECT_EQ(loaded.SampleRate()->Get(), 16000);
        EXPECT_EQ(loaded.MulticastAddress()->Get(), Settings().MulticastAddress()->Get());
        EXPECT_EQ(loaded.TechPincode()->Value(), "4711");
        EXPECT_EQ(loaded.BinaryTimestamp()->Get(), 0x12345678u);
        EXPECT_EQ(loaded.Colors()->FindColor(3)->GetValue(), Settings().Colors()->FindColor(3)->GetValue());
        EXPECT_EQ(loaded.ConfigPassword()->Get(), Settings().ConfigPassword()->Get());
        EXPECT_EQ(loaded.AdminPassword()->Get(), Settings().AdminPassword()->Get());
        // AdminPasswordSet is 1 after loading because the record carries an admin hash.
        EXPECT_EQ(loaded.AdminPasswordSet()->Get(), 1);
        if (takeIdentifier) {
            EXPECT_EQ(loaded.ConfigId()->GetValue(), Settings().ConfigId()->GetValue());
            // The same settings give the same record.
            std::vector<unsigned char> again(2048);
            OVtlv out(again.data(), 2048, true);
            ASSERT_TRUE(loaded.AddToBinary(out));
            ASSERT_EQ(out.Position(), length);
            EXPECT_EQ(std::memcmp(again.data(), image.data(), length), 0);
        } else {
            EXPECT_FALSE(loaded.ConfigId()->HasValue());
        }
    }
}

TEST_F(SettingsTest, SettingsRecordWithoutHashesMeansNoPasswords) {
    config->CreateNew("Show", 0, "", "");
    std::vector<unsigned char> image(1024);
    OVtlv section(image.data(), 1024, true);
    ASSERT_TRUE(Settings().AddToBinary(section));
    OVtlv reader(image.data(), section.Position());
    // The record is read as container 1 of the section.
    OVtlv record(1, &reader);
    // Without passwords, neither hash tag 6 nor 7 is written, and the identity in tag 2 takes at
    // most 8 bytes.
    for (unsigned tag : {6u, 7u}) EXPECT_FALSE(record.Find(tag, true)) << tag;
    ASSERT_TRUE(record.Find(2, true));
    EXPECT_LE(record.Length(), 8u);

    OV5config other;
    // The other configuration starts with passwords, so loading a record without hashes must reset
    // both to the empty default.
    other.CreateNew("Other", 0, "x", "y");
    OVtlv in(image.data(), section.Position());
    ASSERT_TRUE(other.Settings()->LoadFromBinary(in, true));
    EXPECT_TRUE(other.Settings()->CheckDefaultConfigPassword());
    EXPECT_TRUE(other.Settings()->CheckDefaultAdminPassword());
    // Loading restores an identity: it is not a change that renews it.
    EXPECT_EQ(other.Settings()->ConfigId()->GetValue(), Settings().ConfigId()->GetValue());
    EXPECT_EQ(devices.cleared, 0);

    OVtlv empty(image.data(), 0);
    // An empty section cannot be loaded.
    EXPECT_FALSE(other.Settings()->LoadFromBinary(empty, true));
}

TEST_F(SettingsTest, ASavedConfigurationLoadsBackWithTheSameSettings) {
    config->CreateNew("Stage \"1\" \\ main", 16000, "c", "a");
    // Monitor and State values are set as well, so the reload covers more than the settings.
    Update(R"({"Settings":{"TechPincode":"4711","Description":"d","Colors":{"3":{"Led":{"C1":9,"Rate":4}}}},
               "Monitor":{"DeviceId":"x","state":2},"State":{"newBinary":1}})");
    Settings().SetSavedAtTimeStamp(OV5timeStamp::CurrentTimeStamp());
    Settings().SetBinaryTimeStamp(0x12345678);
    // The file's "Binary" node brings the image back, and with it the image's
    // time stamp: the image must carry the same one.
    config->UpdateBinary(nullptr, true);

    OV5config loaded;
    // The loaded configuration is compared node by node in full JSON, and its passwords must still
    // match "a" and "c".
    LoadSavedInto(loaded);
    for (const char* node : {"Settings", "Monitor", "State"}) {
        EXPECT_EQ(Json(loaded.FindChildByKey(node), kMaskAll), Json(Node(node), kMaskAll)) << node;
    }
    // Loading is no identity change and no command.
    EXPECT_EQ(devices.cleared, 0);
    EXPECT_EQ(image.creates, 0);
    EXPECT_TRUE(loaded.Settings()->CheckAdminPassword("a"));
    EXPECT_TRUE(loaded.Settings()->CheckConfigPassword("c"));
}

TEST_F(SettingsTest, MonitorClickFallsBackToZeroAndIsNeverWritten) {
    // The click value 5 reads back as 0 and never appears in the written JSON, where state falls
    // back to 0.
    Update(R"({"Monitor":{"click":5,"DeviceId":"d"}})");
    EXPECT_EQ(Int("Monitor/click"), 0);
    EXPECT_EQ(Json(Node("Monitor"), kMaskAll), R"("Monitor":{"DeviceId":"d","state":0})");
}

}  // namespace

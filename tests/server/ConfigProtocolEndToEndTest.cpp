// The configuration command protocol of the real ov5server, each server in a
// network namespace of its own; the clients join that namespace from a thread.
#include <gtest/gtest.h>

#include "EndToEnd.h"
#include "FrontEndMessage.h"
#include "TestFiles.h"
#include "WebTestClient.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ServerProcess.h"
#include "WaitFor.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testwait::WaitFor;

namespace {

const char kProtocolKey[] = "e2e-Key-914";

using webtest::Envelope;

using testfiles::ReadFile;

// A saved file's "configChanged" is the unsaved-changes flag as the state's
// last tick mirrored it: whether a tick falls between two quick saves is the
// machine's timing, not the server's behaviour.
std::string WithoutChangedMark(std::string text) {
    const std::string set = "\"configChanged\":1";
    const size_t at = text.find(set);
    if (at != std::string::npos) text.replace(at, set.size(), "\"configChanged\":0");
    return text;
}

class ConfigProtocolEndToEndTest : public e2e::ServerTest {
protected:
    ConfigProtocolEndToEndTest() : ServerTest("ov5-protocol-e2e", kProtocolKey) {}

    void SetUp() override {
        ServerTest::SetUp();
        if (!IsSkipped()) StartServer();
    }

    // Logs in as a front end and reads the whole configuration it is sent,
    // which must be the next text after the login.
    static void LogIn(webtest::WebsocketClient& client) {
        ASSERT_TRUE(client.Connect(e2e::kWebPort));
        ASSERT_TRUE(client.Login(kProtocolKey));
        std::string text;
        ASSERT_TRUE(client.Read(text));
        ASSERT_EQ(text.rfind("[\n{ \"type\":\"[CONFIG] complete\",\"payload\":{", 0), 0u) << text.substr(0, 100);
        ASSERT_NE(text.find("},\n{ \"type\":\"[TREE] complete\",\"payload\":{"), std::string::npos);
    }

    // The server pushes its start-up configuration once more at its first
    // intervals, which may come after a quick login: wait until it is quiet.
    static void Quiet(std::initializer_list<webtest::WebsocketClient*> clients) {
        std::string text;
        for (webtest::WebsocketClient* client : clients) {
            while (client->Read(text, 300ms)) {
            }
        }
    }

    // Logs each client in, then waits until they are all quiet.
    static void LogInQuiet(std::initializer_list<webtest::WebsocketClient*> clients) {
        for (webtest::WebsocketClient* client : clients) LogIn(*client);
        Quiet(clients);
    }
};

TEST_F(ConfigProtocolEndToEndTest, AnEditReachesEveryClientInOneUpdateAndASaveKeepsTheMarker) {
    const fs::path marker = m_Dir / ".changed";
    const fs::path saveFile = m_Dir / ".temp.ov5";
    AsClients([&] {
        webtest::WebsocketClient editor;
        webtest::WebsocketClient viewer;
        LogInQuiet({&editor, &viewer});
        EXPECT_FALSE(fs::exists(marker));

        ASSERT_TRUE(editor.Send(e2e::Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Edited\"}}}")));
        for (webtest::WebsocketClient* client : {&editor, &viewer}) {
            std::string text;
            ASSERT_TRUE(client->Read(text, 2s));
            EXPECT_EQ(text.rfind("[\n{ \"type\":\"[CONFIG] update\",\"payload\":{", 0), 0u) << text;
            EXPECT_NE(text.find("\"Name\":\"Edited\""), std::string::npos) << text;
        }
        EXPECT_TRUE(WaitFor([&] { return fs::exists(marker); }));
        EXPECT_EQ(ReadFile(marker), "changed");

        ASSERT_TRUE(editor.Send(e2e::Msg("[FILE] save", "{}")));
        std::string text;
        ASSERT_TRUE(editor.ReadUntil("[CONNECTION] save ack", text));
        EXPECT_EQ(text, Envelope("[CONNECTION] save ack", "{}\n"));
        const std::string saved = ReadFile(saveFile);
        EXPECT_EQ(saved.rfind("{\r\n \"Settings\":{", 0), 0u) << saved.substr(0, 40);
        EXPECT_NE(saved.find("\"Name\":\"Edited\""), std::string::npos);
        std::this_thread::sleep_for(600ms);  // a tick of the file thread
        EXPECT_TRUE(fs::exists(marker));
    });
}

TEST_F(ConfigProtocolEndToEndTest, AFrontEndWithoutAdminAccessSeesNoStoredHash) {
    const auto hasHash = [](const std::string& text) {
        return text.find("\"ConfigPassword\":") != std::string::npos ||
               text.find("\"AdminPassword\":") != std::string::npos;
    };
    AsClients([&] {
        webtest::WebsocketClient admin;
        LogInQuiet({&admin});
        ASSERT_TRUE(
            admin.Send(e2e::Msg("[CONFIG] change admin password", R"({"oldPassword":"","newPassword":"adm"})")));
        std::string text;
        ASSERT_TRUE(admin.ReadUntil("\"AdminPasswordSet\":1", text));
        EXPECT_TRUE(hasHash(text)) << text;

        webtest::WebsocketClient guest;
        ASSERT_TRUE(guest.Connect(e2e::kWebPort));
        ASSERT_TRUE(guest.Login(kProtocolKey));
        ASSERT_TRUE(guest.ReadUntil("[CONFIG] complete", text));
        EXPECT_NE(text.find("\"AdminPasswordSet\":1"), std::string::npos);
        EXPECT_FALSE(hasHash(text));
        Quiet({&admin, &guest});

        ASSERT_TRUE(
            admin.Send(e2e::Msg("[CONFIG] change config password", R"({"oldPassword":"","newPassword":"cfg"})")));
        ASSERT_TRUE(admin.ReadUntil("\"ConfigPasswordSet\":1", text));
        EXPECT_TRUE(hasHash(text)) << text;
        ASSERT_TRUE(guest.ReadUntil("\"ConfigPasswordSet\":1", text));
        EXPECT_FALSE(hasHash(text)) << text;
        Quiet({&admin, &guest});

        // Only the hash changes: the guest hears nothing of it.
        ASSERT_TRUE(
            admin.Send(e2e::Msg("[CONFIG] change config password", R"({"oldPassword":"cfg","newPassword":"new"})")));
        ASSERT_TRUE(admin.ReadUntil("\"ConfigPassword\":", text));
        while (guest.Read(text, 1s)) EXPECT_FALSE(hasHash(text)) << text;
    });
}

TEST_F(ConfigProtocolEndToEndTest, ANewConfigurationReachesEveryClientWhole) {
    AsClients([&] {
        webtest::WebsocketClient first;
        webtest::WebsocketClient second;
        LogInQuiet({&first, &second});
        ASSERT_TRUE(second.Send(e2e::Msg("[FILE] new", "{\"ConfigName\":\"Second show\",\"SampleRate\":48000}")));
        for (webtest::WebsocketClient* client : {&first, &second}) {
            std::string text;
            ASSERT_TRUE(client->ReadUntil("[CONFIG] complete", text, 2s));
            EXPECT_EQ(text.rfind(
                          "[\n{ \"type\":\"[CONFIG] complete\",\"payload\":{\"Settings\":{\"Name\":\"Second show\"", 0),
                      0u)
                << text.substr(0, 120);
            EXPECT_NE(text.find("\"SampleRate\":48000"), std::string::npos);
            EXPECT_NE(text.find("[TREE] complete"), std::string::npos);
        }
    });
}

// The state's "configChanged" follows the unsaved changes on the server's
// own tick: it turns 1 after an edit and back to 0 after a save.
TEST_F(ConfigProtocolEndToEndTest, TheStateShowsUnsavedChangesUntilTheyAreSaved) {
    AsClients([&] {
        webtest::WebsocketClient client;
        LogInQuiet({&client});
        ASSERT_TRUE(client.Send(e2e::Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Edited\"}}}")));
        std::string text;
        ASSERT_TRUE(client.ReadUntil("\"State\":{\"configChanged\":1}", text, 2s)) << text;
        ASSERT_TRUE(client.Send(e2e::Msg("[FILE] save", "{}")));
        ASSERT_TRUE(client.ReadUntil("\"State\":{\"configChanged\":0}", text, 2s)) << text;
    });
}

// With an admin password set, a connection that only answered the challenge
// cannot wipe or replace the configuration; after logging in as admin it can.
TEST_F(ConfigProtocolEndToEndTest, ReplacingTheConfigurationNeedsAdminAccess) {
    AsClients([&] {
        webtest::WebsocketClient admin;
        LogInQuiet({&admin});
        ASSERT_TRUE(
            admin.Send(e2e::Msg("[CONFIG] change admin password", "{\"oldPassword\":\"\",\"newPassword\":\"pw\"}")));
        std::string text;
        ASSERT_TRUE(admin.ReadUntil("\"AdminPasswordSet\":1", text, 2s));

        webtest::WebsocketClient guest;
        LogIn(guest);
        Quiet({&admin, &guest});
        ASSERT_TRUE(guest.Send(e2e::Msg("[FILE] new", "{\"ConfigName\":\"Wiped\",\"SampleRate\":48000}")));
        ASSERT_TRUE(guest.Send(e2e::Msg("[FILE] load", "{\"Settings\":{\"Name\":\"Replaced\"}}")));
        ASSERT_TRUE(guest.Send(e2e::Msg("[NETWORK] join", "{\"id\":\"0123456789abcdef\",\"joinMode\":1}")));
        for (webtest::WebsocketClient* client : {&admin, &guest}) {
            while (client->Read(text, 600ms)) {
                EXPECT_EQ(text.find("[CONFIG] complete"), std::string::npos) << text.substr(0, 120);
                EXPECT_EQ(text.find("Wiped"), std::string::npos);
                EXPECT_EQ(text.find("Replaced"), std::string::npos);
            }
        }

        ASSERT_TRUE(guest.Send(e2e::Msg("[CONNECTION] login request", "{\"AdminPassword\":\"pw\"}")));
        ASSERT_TRUE(guest.ReadUntil("[CONNECTION] update", text, 2s));
        EXPECT_NE(text.find("\"AdminAccess\":1"), std::string::npos) << text;
        ASSERT_TRUE(guest.Send(e2e::Msg("[FILE] new", "{\"ConfigName\":\"Admin show\",\"SampleRate\":48000}")));
        for (webtest::WebsocketClient* client : {&admin, &guest}) {
            ASSERT_TRUE(client->ReadUntil("[CONFIG] complete", text, 2s));
            EXPECT_NE(text.find("\"Name\":\"Admin show\""), std::string::npos) << text.substr(0, 120);
        }
    });
}

// A configuration whose image the devices cannot fetch: "[FILE] save to
// devices" tells the admin who asked, with the image's size.
TEST_F(ConfigProtocolEndToEndTest, SavingAnImageTooLargeForTheDevicesIsReportedToTheSender) {
    AsClients([&] {
        webtest::WebsocketClient sender;
        webtest::WebsocketClient viewer;
        LogInQuiet({&sender, &viewer});
        std::string users = "{\"Users\":{";
        for (int user = 1; user <= 3000; ++user) {
            if (user > 1) users += ",";
            users +=
                "\"" + std::to_string(user) + "\":{\"Name\":\"" + std::string(58, 'u') + std::to_string(user) + "\"}";
        }
        users += "}}";
        ASSERT_TRUE(sender.Send(e2e::Msg("[CONFIG] request", users)));
        Quiet({&sender, &viewer});

        ASSERT_TRUE(sender.Send(e2e::Msg("[FILE] save to devices", "{}")));
        std::string text;
        // Generous: compiling 3000 users under the sanitizers on a busy machine takes seconds.
        ASSERT_TRUE(sender.ReadUntil("[CONNECTION] error", text, 30s));
        const std::string start =
            "{\"errorCode\":1004,\"path\":\"Binary\",\"msg\":\"Binary image too large for the devices (";
        const size_t at = text.find(start);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_GT(std::stoul(text.substr(at + start.size())), 131071u) << text;
        while (viewer.Read(text, 600ms)) EXPECT_EQ(text.find("[CONNECTION] error"), std::string::npos);
    });
}

// Texts above 60000 bytes are announced with "[CONFIG] loading". The update
// of the descriptions of 40 users (each within the bound of a text) is sized
// to the byte from a first, measured one.
TEST_F(ConfigProtocolEndToEndTest, UpdatesAbove60000BytesAreAnnouncedToEveryClient) {
    AsClients([&] {
        webtest::WebsocketClient editor;
        webtest::WebsocketClient viewer;
        LogInQuiet({&editor, &viewer});
        constexpr size_t kUsers = 40;
        auto describe = [&](char fill, size_t length) {
            std::string users;
            for (size_t user = 1; user <= kUsers; ++user) {
                const size_t part = user < kUsers ? length / kUsers : length - (kUsers - 1) * (length / kUsers);
                if (!users.empty()) users += ',';
                users += "\"" + std::to_string(user) + "\":{\"Description\":\"" + std::string(part, fill) + "\"}";
            }
            EXPECT_TRUE(editor.Send(e2e::Msg("[CONFIG] request", "{\"Users\":{" + users + "}}")));
        };
        std::string text;
        // The first edit creates the user and is sent whole; the second is the
        // measure. The first also marks the configuration changed, which the
        // state shows at its next tick: the measure waits until that is sent.
        for (char fill : {'a', 'b'}) {
            describe(fill, 1000);
            ASSERT_TRUE(editor.ReadUntil("[CONFIG] update", text, 2s));
            ASSERT_TRUE(viewer.ReadUntil("[CONFIG] update", text, 2s));
            if (fill == 'a') Quiet({&editor, &viewer});
        }
        ASSERT_EQ(text.find("[TREE] update"), std::string::npos) << text.substr(0, 200);
        const size_t overhead = text.size() - 1000;

        for (size_t size : {size_t{60001}, size_t{60000}}) {
            describe(size == 60001 ? 'c' : 'd', size - overhead);
            for (webtest::WebsocketClient* client : {&editor, &viewer}) {
                ASSERT_TRUE(client->Read(text, 2s)) << size;
                if (size == 60001) {
                    EXPECT_TRUE(text == Envelope("[CONFIG] loading", "60001")) << text.substr(0, 100);
                    ASSERT_TRUE(client->Read(text, 2s));
                }
                EXPECT_EQ(text.size(), size);
                EXPECT_EQ(text.rfind("[\n{ \"type\":\"[CONFIG] update\"", 0), 0u) << text.substr(0, 100);
            }
        }
    });
}

// Member names are the clients' choice: names that JSON must escape keep
// every push and the saved file JSON, and the file loads back.
TEST_F(ConfigProtocolEndToEndTest, MemberNamesThatNeedEscapingKeepPushesAndFilesJson) {
    AsClients([&] {
        webtest::WebsocketClient editor;
        LogInQuiet({&editor});
        ASSERT_TRUE(editor.Send(e2e::Msg("[CONFIG] request", R"({"Templates":{"1":{"Name":"Keys",
            "say \"hi\"":{"back\\slash":{"tab\there\u0001":1}},"":{"nameless":2}}}})")));
        std::string text;
        ASSERT_TRUE(editor.ReadUntil("[CONFIG] update", text, 2s));
        rapidjson::Document push;
        push.Parse(text.c_str());
        ASSERT_FALSE(push.HasParseError()) << text;
        EXPECT_NE(text.find(R"("say \"hi\"":{"back\\slash":{"tab\there\u0001":1}})"), std::string::npos) << text;
        EXPECT_EQ(text.find("nameless"), std::string::npos) << text;
    });
    m_Server.Write("s\nkeys\n");
    ASSERT_TRUE(m_Server.WaitForOutput("Saved to: keys.json\n")) << m_Server.Output();
    const std::string saved = ReadFile(m_Dir / "keys.json");
    rapidjson::Document file;
    file.Parse(saved.c_str());
    ASSERT_FALSE(file.HasParseError()) << saved;
    EXPECT_EQ(file["Templates"]["1"]["say \"hi\""]["back\\slash"]["tab\there\x01"].GetInt(), 1);

    m_Server.Write("l\nkeys\n");
    ASSERT_TRUE(m_Server.WaitForOutput("Loaded from: keys.json\n")) << m_Server.Output() << m_Server.Error();
    m_Server.Write("s\nagain\n");
    ASSERT_TRUE(m_Server.WaitForOutput("Saved to: again.json\n")) << m_Server.Output();
    EXPECT_EQ(WithoutChangedMark(ReadFile(m_Dir / "again.json")), WithoutChangedMark(saved));
}

// A file lists users before groups and in number order, so user 1's channel
// and list name group 3 and user 2 before either exists. Deleting them still
// sets every identifier that named them back to none.
TEST_F(ConfigProtocolEndToEndTest, IdentifiersOfALoadedFileFollowTargetsListedAfterThem) {
    // The server's own configuration (its identity and password hashes) with these users and groups.
    m_Server.Write("s\nbase\n");
    ASSERT_TRUE(m_Server.WaitForOutput("Saved to: base.json\n")) << m_Server.Output();
    rapidjson::Document file;
    file.Parse(ReadFile(m_Dir / "base.json").c_str());
    ASSERT_TRUE(file.IsObject());
    rapidjson::Document part(&file.GetAllocator());
    part.Parse(R"({"Users":{"1":{"Channels":{"1":{"Assign":{"Type":2,"Id":3}},"2":{"Assign":{"Type":1,"Id":2}}},
                                  "FlexList":[{"Type":2,"Id":3},{"Type":1,"Id":2}]},
                             "2":{"Name":"Two"}},
                   "Groups":{"3":{"Name":"Three"}}})");
    ASSERT_TRUE(part.IsObject());
    file["Users"] = part["Users"];  // in place: the users stay before the groups
    file["Groups"] = part["Groups"];
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    file.Accept(writer);
    std::ofstream(m_Dir / "ids.json") << text.GetString();
    m_Server.Write("l\nids\n");
    ASSERT_TRUE(m_Server.WaitForOutput("Loaded from: ids.json\n")) << m_Server.Output() << m_Server.Error();
    AsClients([&] {
        webtest::WebsocketClient editor;
        LogInQuiet({&editor});
        ASSERT_TRUE(editor.Send(e2e::Msg("[CONFIG] delete", R"({"Groups":["3"],"Users":["2"]})")));
        std::string text;
        ASSERT_TRUE(editor.ReadUntil("[CONFIG] update", text, 2s));
    });
    m_Server.Write("s\nafter\n");
    ASSERT_TRUE(m_Server.WaitForOutput("Saved to: after.json\n")) << m_Server.Output();
    rapidjson::Document saved;
    saved.Parse(ReadFile(m_Dir / "after.json").c_str());
    ASSERT_TRUE(saved.IsObject());
    const rapidjson::Value& user = saved["Users"]["1"];
    for (const char* channel : {"1", "2"}) {
        EXPECT_EQ(user["Channels"][channel]["Assign"]["Type"].GetInt(), 0) << channel;
        EXPECT_EQ(user["Channels"][channel]["Assign"]["Id"].GetInt(), 0) << channel;
    }
    EXPECT_EQ(user["FlexList"].Size(), 0u);
    EXPECT_FALSE(saved["Users"].HasMember("2"));
    EXPECT_FALSE(saved["Groups"].HasMember("3"));
}

// Password hashes are made for one identity. A plain update of the identity
// or of the hashes is ignored, so connections keep getting admin access with
// the empty password.
TEST_F(ConfigProtocolEndToEndTest, PlainUpdatesLeaveTheIdentityAndThePasswordsAlone) {
    auto settings = [&](const char* name) {
        m_Server.Write(std::string("s\n") + name + "\n");
        EXPECT_TRUE(m_Server.WaitForOutput(std::string("Saved to: ") + name + ".json\n")) << m_Server.Output();
        rapidjson::Document file;
        file.Parse(ReadFile(m_Dir / (std::string(name) + ".json")).c_str());
        std::string text;
        if (file.IsObject()) {
            for (const char* key :
                 {"configId", "ConfigPassword", "ConfigPasswordSet", "AdminPassword", "AdminPasswordSet"}) {
                const rapidjson::Value& value = file["Settings"][key];
                text += std::string(key) + "=" +
                        (value.IsString() ? value.GetString() : std::to_string(value.GetInt())) + ";";
            }
        }
        return text;
    };
    const std::string before = settings("before");
    AsClients([&] {
        webtest::WebsocketClient first;
        LogInQuiet({&first});
        ASSERT_TRUE(first.Send(e2e::Msg(
            "[CONFIG] request", R"({"Settings":{"configId":"01234567-89abcdef",)"
                                R"("AdminPassword":"00000000-0000-0000-0000-000000000001","AdminPasswordSet":1}})")));
        Quiet({&first});

        webtest::WebsocketClient second;
        LogInQuiet({&second});
        ASSERT_TRUE(second.Send(e2e::Msg("[CONFIG] request", R"({"Users":{"1":{"Name":"Second"}}})")));
        std::string text;
        ASSERT_TRUE(second.ReadUntil("[CONFIG] update", text, 2s)) << "no admin access";
        EXPECT_NE(text.find("\"Name\":\"Second\""), std::string::npos) << text;
    });
    EXPECT_EQ(settings("after"), before);
}

}  // namespace

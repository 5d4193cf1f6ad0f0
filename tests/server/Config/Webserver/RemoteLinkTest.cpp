// The remote-support link against a relay played by the test on the fake
// transport: the front end's switch, the relay contract, the password flow,
// the wrapping of what remote clients are sent, and what the link refuses.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "FakeTransport.h"
#include "FrontEndMessage.h"
#include "HmacSha256.h"
#include "OV5config.h"
#include "OV5configWebsocket.h"
#include "OV5constants.h"
#include "OV5remoteWebserver.h"
#include "OV5users.h"
#include "OV5webserver.h"
#include "OV5webserverOutput.h"
#include "ProgramPorts.h"
#include "TestMd5.h"
#include "jsValues.h"

using ov5net::ConnectionId;

namespace {

using testports::kRelayPort;
using testports::kWebPort;
using webtest::Envelope;

// Host handed to SetCloudService in SetUp; the first test checks that Enable dials it and that the
// link's "hostname" value shows it.
const char kRelayHost[] = "relay.test";

// Builds the login reply of a front end: the MD5 hex of the challenge's decimal digits followed by
// the challenge key, plus the requested login type (LoggedIn asks for type 1).
std::string ChallengeAnswer(int challenge, int type) {
    return "{\"type\":\"[CHALLENGE] return\",\"payload\":{\"md5\":\"" +
           testmd5::Md5Hex(std::to_string(challenge) + ov5constants::ChallengeKey()) +
           "\",\"type\":" + std::to_string(type) + "}}";
}

// The payload goes in as raw JSON, so a text payload must bring its own quotes: Support("x",
// "\"77\"") gives {"type":"x","payload":"77"}, while Support("x", "77") gives a number.
std::string Support(const std::string& type, const std::string& payload) {
    return "{\"type\":\"" + type + "\",\"payload\":" + payload + "}";
}

// What the relay passes on when the remote client `source` sends `payload`; tests nest a Support
// text inside it.
std::string FromClient(const std::string& source, const std::string& payload) {
    return "{\"source\":\"" + source + "\",\"payload\":" + payload + "}";
}

// What the server sends to one remote client, as the relay receives it.
std::string ToClient(const std::string& id, const std::string& text) {
    // The spacing is exact, since tests compare whole texts against this wrapper.
    return "{ \"destination\":\"" + id + "\",\"payload\": " + text + "}";
}

// The one text a remote client is sent on joining, compared whole with what the relay receives.
const std::string kPasswordRequest = "{ \"type\":\"[SUPPORT] password request\",\"payload\":\"hello\"}";
const std::string kLoginComplete = "{ \"type\":\"[SUPPORT] login complete\",\"payload\":\"good stuff\"}";

// Sent to the relay to drop one remote client; after a refused join or reply, tests expect it as
// the only text.
std::string CloseRemote(const std::string& id) {
    return "{ \"type\":\"[SUPPORT] close remote\",\"payload\":\"" + id + "\"}";
}

// Each test gets a fresh root, a web server on the fake transport with the relay as its cloud
// service, the support hooks bound to the server's remote link, and one logged-in local front end
// in m_Local.
class RemoteLinkTest : public ::testing::Test {
protected:
    // The protocol and the relay target are set before Open, so the first Enable already finds
    // where to connect; a failed Open stops SetUp before any login.
    void SetUp() override {
        m_Config.CreateNew("Remote test", 32000, "", "");
        m_Server.SetCommandProtocol(&m_Protocol);
        m_Server.SetCloudService(kRelayHost, kRelayPort);
        m_Protocol.Hooks().Install<OV5supportHooks>(&m_Server.RemoteLink());
        ASSERT_EQ(m_Server.Open(m_Config, m_Net.Handle(), "/nonexistent", kWebPort), 0);
        m_Local = LoggedIn();
    }
    // Stopping first and then clearing the protocol leaves the server no pointer to m_Protocol,
    // which is declared after m_Server and so destroyed before it.
    void TearDown() override {
        m_Server.Stop();
        m_Server.SetCommandProtocol(nullptr);
    }

    // Pushes to front ends appear only after a round, which is why tests call this before reading
    // pushes.
    void Round() { m_Server.RunRound(0); }

    // Connecting yields exactly one text, the challenge; atoi reads the number right after the
    // prefix and stops at the next non-digit, so "...\"payload\":4711}" gives 4711, which is then
    // answered.
    ConnectionId LoggedIn() {
        const ConnectionId id = m_Net.ConnectWebsocket();
        const std::string prefix = "[\n{ \"type\":\"[CHALLENGE] value\",\"payload\":";
        const std::vector<std::string> sent = m_Net.TakeSent(id);
        EXPECT_EQ(sent.size(), 1u);
        m_Net.Deliver(id, ChallengeAnswer(std::atoi(sent.at(0).c_str() + prefix.size()), 1));
        // The login texts are dropped so later TakeSent calls see only what follows.
        m_Net.TakeSent(id);
        return id;
    }
    // An id of 0 means the local front end; the round afterwards lets the result be pushed.
    void Command(const std::string& type, const std::string& payload, ConnectionId id = 0) {
        m_Net.Deliver(id != 0 ? id : m_Local, Support(type, payload));
        Round();
    }
    // The same config request the front end's switch sends; on is 1 or 0.
    void Enable(int on) {
        Command("[CONFIG] request", "{\"RemoteConnection\":{\"Enable\":" + std::to_string(on) + "}}");
    }

    // Values of the link's node.
    int Value(const char* key) {
        // Config reads take the config mutex, as the server works on the same tree.
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        return m_Config.FindChildByKey("RemoteConnection")->FindChildByKey(key)->GetInt(-999);
    }
    std::string Text(const char* key) {
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        return m_Config.FindChildByKey("RemoteConnection")->FindChildByKey(key)->Value();
    }
    std::string Password() { return Text("connectionPassword"); }
    // Null when no client node has that id; tests use this to check removal.
    OV5remoteClient* Client(const std::string& id) {
        auto* node = jsCast<OV5remoteWebserver>(m_Config.FindChildByKey("RemoteConnection"));
        return node->FindClient(id);
    }

    // The link the server opened, opened and identified as 77.
    ConnectionId Identified() {
        const std::size_t before = m_Net.Clients().size();
        Enable(1);
        EXPECT_EQ(m_Net.Clients().size(), before + 1);
        if (m_Net.Clients().size() == before) return 0;
        const ConnectionId link = m_Net.Clients().back();
        m_Net.OpenClient(link);
        // The "[SUPPORT] request" sent on opening is dropped; the next delivery names the
        // connection "77".
        m_Net.TakeSent(link);
        m_Net.Deliver(link, Support("[SUPPORT] connection", "\"77\""));
        return link;
    }
    // A remote client that joined and was asked for the password.
    void Join(ConnectionId link, const std::string& announced) {
        // `announced` is "id:name"; the server answers with the password request, left for the
        // caller to read.
        m_Net.Deliver(link, Support("[SUPPORT] remote joined", "\"" + announced + "\""));
    }
    // A remote client that gave the right password; what it was sent is read.
    void LoggedInRemote(ConnectionId link, const std::string& id) {
        // Password() is read at the call, so the reply matches the password of that moment; the
        // texts sent after login are dropped.
        Join(link, id + ":Alice");
        m_Net.Deliver(link, FromClient(id, Support("[SUPPORT] password reply", "\"" + Password() + "\"")));
        m_Net.TakeSent(link);
    }

    // Members are built in this order: m_Server's clock reads m_Now, m_Output wraps m_Server, and
    // m_Protocol needs both m_Config and m_Output.
    OV5config m_Config;
    ov5test::FakeTransport m_Net;
    // Nothing here changes m_Now, so the server's clock stays at the epoch.
    std::chrono::steady_clock::time_point m_Now{};
    OV5webserver m_Server{[this] { return m_Now; }};
    OV5webserverOutput m_Output{m_Server};
    OV5configWebsocket m_Protocol{m_Config, &m_Output};
    ConnectionId m_Local = 0;
};

TEST_F(RemoteLinkTest, EnableConnectsOverVerifiedTlsAnnouncesItselfAndShowsIdentifierAndPassword) {
    EXPECT_TRUE(m_Net.Clients().empty());
    Enable(1);
    ASSERT_EQ(m_Net.Clients().size(), 1u);
    const ConnectionId link = m_Net.Clients()[0];
    const ov5net::ClientTarget target = m_Net.TargetOf(link);
    EXPECT_EQ(target.host, kRelayHost);
    EXPECT_EQ(target.port, kRelayPort);
    EXPECT_TRUE(target.tls);
    // 1 while the relay connection is pending, 2 once the relay has named it, 0 when off.
    EXPECT_EQ(Value("status"), 1);
    EXPECT_EQ(Text("hostname"), kRelayHost);

    m_Net.OpenClient(link);
    const std::vector<std::string> sent = m_Net.TakeSent(link);
    ASSERT_EQ(sent.size(), 1u);
    rapidjson::Document request;
    request.Parse(sent[0].c_str());
    ASSERT_TRUE(request.IsObject());
    EXPECT_STREQ(request["type"].GetString(), "[SUPPORT] request");
    EXPECT_EQ(request["payload"].GetString(), OV5loginName());

    // Whatever its type, the first message names the connection.
    m_Net.Deliver(link, Support("[SUPPORT] anything", "\"77\""));
    EXPECT_EQ(Value("status"), 2);
    EXPECT_EQ(Text("connectionId"), "77");
    // Four digits, a dash, four digits, with no leading zero in either group.
    EXPECT_TRUE(std::regex_match(Password(), std::regex("[1-9][0-9]{3}-[1-9][0-9]{3}")));
    EXPECT_EQ(Value("Enable"), 1);

    // The local front end sees it with the next push.
    Round();
    bool shown = false;
    for (const std::string& text : m_Net.TakeSent(m_Local)) shown = shown || text.find(Password()) != std::string::npos;
    EXPECT_TRUE(shown);
    // A saved or downloaded copy of the configuration does not hold it.
    jsStringBuffer file;
    // The file form holds the password only as an empty text, checked by both expectations below.
    m_Config.ConfigString(file, false, false, kMaskAll, nullptr);
    EXPECT_EQ(file.ToString().find(Password()), std::string::npos);
    EXPECT_NE(file.ToString().find("\"connectionPassword\":\"\""), std::string::npos);

    // Switching off closes the relay connection and clears the identifier and the password.
    Enable(0);
    EXPECT_TRUE(m_Net.CloseRequested(link));
    EXPECT_EQ(Value("status"), 0);
    EXPECT_EQ(Text("connectionId"), "");
    EXPECT_EQ(Password(), "");
}

TEST_F(RemoteLinkTest, ARightPasswordAdmitsTheClientWithTheConfigurationAllWrapped) {
    const ConnectionId link = Identified();
    Join(link, "42:Alice");
    // The node takes the part after the colon as its name and starts with Edit 1.
    ASSERT_NE(Client("42"), nullptr);
    EXPECT_EQ(Client("42")->FindChildByKey("name")->Value(), "Alice");
    EXPECT_EQ(Client("42")->Edit(), 1);
    EXPECT_EQ(m_Net.TakeSent(link), std::vector<std::string>{ToClient("42", kPasswordRequest)});

    // Commands before the password are not carried out.
    m_Net.Deliver(link, FromClient("42", Support("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Eve\"}}}")));
    // The command is not run: the client is dropped and its node removed, so it must join again.
    ASSERT_EQ(m_Net.TakeSent(link), std::vector<std::string>{CloseRemote("42")});
    EXPECT_EQ(Client("42"), nullptr);

    Join(link, "42:Alice");
    m_Net.TakeSent(link);
    m_Net.Deliver(link, FromClient("42", Support("[SUPPORT] password reply", "\"" + Password() + "\"")));
    const std::vector<std::string> sent = m_Net.TakeSent(link);
    // In order: login complete, the connection data with admin access, then the configuration;
    // each is wrapped for client 42.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], ToClient("42", kLoginComplete));
    EXPECT_EQ(sent[1].rfind("{ \"destination\":\"42\",\"payload\": [\n{ \"type\":\"[CONNECTION] complete\"", 0), 0u)
        << sent[1];
    EXPECT_NE(sent[1].find("\"AdminAccess\":1"), std::string::npos);
    EXPECT_EQ(sent[2].rfind("{ \"destination\":\"42\",\"payload\": [\n{ \"type\":\"[CONFIG] complete\"", 0), 0u);
    // The wrapper's closing brace ends the text after the wrapped array.
    EXPECT_EQ(sent[2].back(), '}');

    // Its commands run like a local front end's, and the status says so.
    m_Net.Deliver(link, FromClient("42", Support("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Remote\"}}}")));
    // Status 3 follows once the logged-in remote client has acted; it falls back to 2 when the
    // client leaves.
    EXPECT_EQ(Value("status"), 3);
    Round();
    bool localSaw = false;
    for (const std::string& text : m_Net.TakeSent(m_Local))
        localSaw = localSaw || text.find("\"Remote\"") != std::string::npos;
    EXPECT_TRUE(localSaw);
    bool remoteSaw = false;
    for (const std::string& text : m_Net.TakeSent(link))
        remoteSaw = remoteSaw ||
                    (text.rfind("{ \"destination\":\"42\"", 0) == 0 && text.find("\"Remote\"") != std::string::npos);
    EXPECT_TRUE(remoteSaw);

    // It leaves: the status goes back, its node goes with the next push.
    m_Net.Deliver(link, Support("[SUPPORT] remote left", "\"42\""));
    EXPECT_EQ(Value("status"), 2);
    EXPECT_EQ(Client("42"), nullptr);
}

TEST_F(RemoteLinkTest, WrongOrMalformedPasswordRepliesEndThatClientAndAFewMakeANewPassword) {
    const ConnectionId link = Identified();
    const std::string password = Password();
    // Refused in turn: a wrong password, the right one plus a space, a number instead of a text,
    // the right text under another type, and a bare text with no type at all.
    const std::string wrong[] = {
        Support("[SUPPORT] password reply", "\"0000-0000\""),
        Support("[SUPPORT] password reply", "\"" + password + " \""),
        Support("[SUPPORT] password reply", "12345678"),
        Support("[SUPPORT] other", "\"" + password + "\""),
        "\"" + password + "\"",
    };
    int tries = 0;
    std::set<std::string> passwords{password};
    for (const std::string& reply : wrong) {
        Join(link, "7:Mallory");
        m_Net.TakeSent(link);
        m_Net.Deliver(link, FromClient("7", reply));
        ++tries;
        EXPECT_EQ(m_Net.TakeSent(link), std::vector<std::string>{CloseRemote("7")}) << reply;
        EXPECT_EQ(Client("7"), nullptr) << reply;
        passwords.insert(Password());
        // Passwords rotate once per kMaxWrongPasswords refusals: with a limit of 2, five tries
        // give 1 + 5/2 = 3 distinct passwords.
        EXPECT_EQ(passwords.size(), 1u + tries / OV5remoteLink::kMaxWrongPasswords) << reply;
    }
    // Holds only if the limit is at most the five tries made.
    EXPECT_NE(Password(), password);
    EXPECT_EQ(Value("status"), 2);
    // Refusing one client never ends the relay link itself.
    EXPECT_FALSE(m_Net.CloseRequested(link));

    // A client that never answers small cannot make the server hold much.
    Join(link, "8:Big");
    m_Net.TakeSent(link);
    // A payload of kLoginMessageBytes plus its two quotes is more than a login message may be.
    m_Net.Deliver(link, FromClient("8", "\"" + std::string(OV5remoteLink::kLoginMessageBytes, 'x') + "\""));
    EXPECT_EQ(m_Net.TakeSent(link), std::vector<std::string>{CloseRemote("8")});
}

TEST_F(RemoteLinkTest, EditZeroTakesAdminAccessAwayAndTheClientHearsIt) {
    const ConnectionId link = Identified();
    LoggedInRemote(link, "42");
    // Sent by the local front end, not by the remote client itself.
    Command("[CONFIG] request", "{\"RemoteConnection\":{\"RemoteClients\":{\"42\":{\"Edit\":0}}}}");
    bool told = false;
    for (const std::string& text : m_Net.TakeSent(link)) {
        // The last update for 42 decides; earlier ones may still show admin access.
        if (text.rfind("{ \"destination\":\"42\",\"payload\": [\n{ \"type\":\"[CONNECTION] update\"", 0) == 0)
            told = text.find("\"AdminAccess\":0") != std::string::npos;
    }
    EXPECT_TRUE(told);
    // Its edits are ignored from now on.
    m_Net.Deliver(link, FromClient("42", Support("[CONFIG] request", "{\"Settings\":{\"Name\":\"Changed\"}}")));
    Round();
    // Nothing the local front end is pushed may carry the refused name.
    for (const std::string& text : m_Net.TakeSent(m_Local)) EXPECT_EQ(text.find("\"Changed\""), std::string::npos);
}

TEST_F(RemoteLinkTest, TextsFromOtherThreadsReachARemoteClientOnlyWhileItIsThere) {
    const ConnectionId link = Identified();
    LoggedInRemote(link, "42");
    // The connection object is taken while the client is logged in and reused below.
    OV5connection* client = m_Server.RemoteLink().GetRemoteConnection("42");
    const std::string ack = Envelope("[CONNECTION] save ack", "{}");
    // Sent from a thread of its own; it reaches the relay only in the next round, wrapped for 42.
    std::thread([&] { m_Server.SendToWebsocket(OV5sharedText(ack), client); }).join();
    Round();
    const std::vector<std::string> sent = m_Net.TakeSent(link);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], ToClient("42", ack));

    // Posted while it was there, run after it left: dropped.
    std::thread([&] { m_Server.SendToWebsocket(OV5sharedText(ack), client); }).join();
    m_Net.Deliver(link, Support("[SUPPORT] remote left", "\"42\""));
    Round();
    for (const std::string& text : m_Net.TakeSent(link)) EXPECT_EQ(text.find("save ack"), std::string::npos);
}

TEST_F(RemoteLinkTest, TheRelayClosingOrFailingEndsEverythingAndTheStatusSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(ov5test::FakeTransport&, ConnectionId)> end;
        int status;
    };
    // Closing in order gives 0, a certificate failure -2, a broken connection or a message without
    // payload -1.
    const Case cases[] = {
        {"closed in order", [](ov5test::FakeTransport& net, ConnectionId link) { net.CloseFromPeer(link); }, 0},
        {"untrusted certificate",
         [](ov5test::FakeTransport& net, ConnectionId link) {
             // Only this failure text, naming a certificate check, is expected to give -2; the
             // plain read failure below gives -1.
             net.FailClient(link, "TLS handshake with relay.test:2024 failed: certificate verify failed");
         },
         -2},
        {"broke off", [](ov5test::FakeTransport& net, ConnectionId link) { net.FailClient(link, "read: reset"); }, -1},
        {"malformed message",
         [](ov5test::FakeTransport& net, ConnectionId link) { net.Deliver(link, "{\"type\":\"x\"}"); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens a new link, since the previous one ended with Enable 0.
        const ConnectionId link = Identified();
        LoggedInRemote(link, "42");
        c.end(m_Net, link);
        Round();
        EXPECT_EQ(Value("status"), c.status);
        EXPECT_EQ(Value("Enable"), 0);
        EXPECT_EQ(Text("connectionId"), "");
        EXPECT_EQ(Client("42"), nullptr);
        EXPECT_EQ(m_Server.RemoteLink().GetRemoteConnection("42"), nullptr);
    }
    // Before the first message: a payload that is no text is no identifier.
    Enable(1);
    const ConnectionId link = m_Net.Clients().back();
    m_Net.OpenClient(link);
    m_Net.Deliver(link, Support("[SUPPORT] connection", "{\"id\":77}"));
    EXPECT_EQ(Value("status"), -1);
    EXPECT_TRUE(m_Net.CloseRequested(link));
}

TEST_F(RemoteLinkTest, RelayInputThatCouldBreakTheTreeIsRefused) {
    const ConnectionId link = Identified();
    // Identifiers that are no plain keys never become nodes.
    for (const char* announced : {"a/b:x", "a.b:x", ":x", "q\\\"q:x"}) {
        Join(link, announced);
        EXPECT_TRUE(m_Net.TakeSent(link).empty()) << announced;
    }
    EXPECT_EQ(m_Config.FindChildByKey("RemoteConnection")->FindChildByKey("RemoteClients")->ChildCount(), 0);
    // Payloads that should be texts.
    m_Net.Deliver(link, Support("[SUPPORT] remote joined", "{\"id\":\"9\"}"));
    // The source is a number, not a text.
    m_Net.Deliver(link, "{\"source\":9,\"payload\":{}}");
    EXPECT_TRUE(m_Net.TakeSent(link).empty());

    // A second join with one identifier replaces the client.
    LoggedInRemote(link, "42");
    Join(link, "42:Again");
    EXPECT_EQ(m_Net.TakeSent(link), std::vector<std::string>{ToClient("42", kPasswordRequest)});
    EXPECT_FALSE(m_Server.RemoteLink().GetRemoteConnection("42")->IsAuthenticated());
    EXPECT_EQ(Client("42")->FindChildByKey("name")->Value(), "Again");

    // Remote clients leave the local front ends most of the slots.
    for (int i = 1; i < OV5remoteLink::kMaxRemoteClients; ++i) Join(link, std::to_string(i) + ":x");
    m_Net.TakeSent(link);
    Join(link, "99:one too many");
    EXPECT_EQ(m_Net.TakeSent(link), std::vector<std::string>{CloseRemote("99")});
    EXPECT_EQ(Client("99"), nullptr);
    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), 1 + OV5remoteLink::kMaxRemoteClients);
}

TEST_F(RemoteLinkTest, LinkStateComesOnlyFromTheFrontEndNeverFromFilesOrUpdates) {
    // A saved configuration with the link on loads with the link off.
    Command("[FILE] load",
            "{\"Settings\":{\"Name\":\"Loaded\"},\"RemoteConnection\":{\"Enable\":1,\"status\":2,"
            "\"connectionId\":\"1\",\"connectionPassword\":\"\"}}");
    Round();
    // Neither loading nor merging a file may open the relay link.
    EXPECT_TRUE(m_Net.Clients().empty());
    EXPECT_EQ(Value("Enable"), 0);
    EXPECT_EQ(Value("status"), 0);
    Command("[FILE] merge", "{\"RemoteConnection\":{\"Enable\":1}}");
    EXPECT_TRUE(m_Net.Clients().empty());
    EXPECT_EQ(Value("Enable"), 0);
    // Nor does the default file a new configuration starts from.
    const std::filesystem::path defaultFile =
        std::filesystem::temp_directory_path() / ("ov5-remote-default-" + std::to_string(getpid()) + ".ov5");
    std::ofstream(defaultFile) << "{\"RemoteConnection\":{\"Enable\":1}}";
    m_Config.SetDefaultConfigPath(defaultFile.string());
    Command("[FILE] new", "{\"ConfigName\":\"Fresh\",\"SampleRate\":32000}");
    Round();
    std::filesystem::remove(defaultFile);
    EXPECT_TRUE(m_Net.Clients().empty());
    EXPECT_EQ(Value("Enable"), 0);

    // The link's own values refuse edits, and an empty password never admits anybody.
    const ConnectionId link = Identified();
    const std::string password = Password();
    // Only the front end's Enable may change these values; the three edits are ignored.
    Command("[CONFIG] request",
            "{\"RemoteConnection\":{\"status\":3,\"connectionId\":\"x\",\"connectionPassword\":\"\"}}");
    EXPECT_EQ(Value("status"), 2);
    EXPECT_EQ(Text("connectionId"), "77");
    EXPECT_EQ(Password(), password);
    Join(link, "5:x");
    m_Net.TakeSent(link);
    // The empty password is refused like any other wrong one.
    m_Net.Deliver(link, FromClient("5", Support("[SUPPORT] password reply", "\"\"")));
    EXPECT_EQ(m_Net.TakeSent(link), std::vector<std::string>{CloseRemote("5")});
}

TEST_F(RemoteLinkTest, ClearingTheConfigurationEndsTheLinkAndTheClients) {
    const ConnectionId link = Identified();
    LoggedInRemote(link, "42");
    // Making a new configuration closes the relay connection, drops remote clients and leaves the
    // link off.
    Command("[FILE] new", "{\"ConfigName\":\"Fresh\",\"SampleRate\":32000}");
    Round();
    EXPECT_TRUE(m_Net.CloseRequested(link));
    EXPECT_EQ(m_Server.RemoteLink().GetRemoteConnection("42"), nullptr);
    EXPECT_FALSE(m_Server.RemoteLink().IsRunning());
    EXPECT_EQ(Value("Enable"), 0);
}

TEST(SupportSecretsTest, PasswordsHaveTheirFormAndCompareWhole) {
    // Twenty fresh passwords, each of the form shown on the front end.
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(std::regex_match(OV5newSupportPassword(), std::regex("[1-9][0-9]{3}-[1-9][0-9]{3}")));
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {{"1234-5678", "1234-5678", true},
                 {"1234-5678", "1234-5679", false},
                 {"1234-5678", "1234-567", false},
                 {"", "", true},
                 {"", "x", false},
                 {"1234-5678", "1234-56780", false}};
    for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace

// The support relay on the fake transport: the local front end's login and
// messages, and the link to the cloud relay service played by the test.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cstdlib>

#include "FakeTransport.h"
#include "FrontEndMessage.h"
#include "OV5constants.h"
#include "OVRconfig.h"
#include "OVRwebserver.h"
#include "ProgramPorts.h"
#include "TestMd5.h"

using ov5net::ConnectionId;

namespace {

using testports::kRelayPort;
using webtest::Envelope;

const char kRelayHost[] = "relay.test";

std::string Support(const std::string& type, const std::string& payload) {
    return "{\"type\":\"" + type + "\",\"payload\":" + payload + "}";
}

std::string FromServer(const std::string& payload) { return "{\"source\":\"s1\",\"payload\":" + payload + "}"; }

std::string ToServer(const std::string& message) {
    return "{ \"destination\":\"location\",\"payload\": " + message + "}";
}

class TetheraTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_Server.Open(m_Net.Handle(), "/nonexistent", kTetheraDefaultAddress, 2002, kRelayHost, kRelayPort),
                  0);
    }
    void TearDown() override { m_Server.Stop(); }

    void Round() { m_Server.RunRound(0); }

    // A local websocket that answered the challenge as client `type`.
    ConnectionId Local(int type, bool rightDigest = true) {
        const ConnectionId id = m_Net.ConnectWebsocket();
        const std::vector<std::string> sent = m_Net.TakeSent(id);
        const std::string prefix = "[\n{ \"type\":\"[CHALLENGE] value\",\"payload\":";
        EXPECT_EQ(sent.size(), 1u);
        const int challenge = std::atoi(sent.at(0).c_str() + prefix.size());
        const std::string md5 =
            testmd5::Md5Hex(std::to_string(rightDigest ? challenge : challenge + 1) + ov5constants::ChallengeKey());
        m_Net.Deliver(id, "{\"type\":\"[CHALLENGE] return\",\"payload\":{\"md5\":\"" + md5 +
                              "\",\"type\":" + std::to_string(type) + "}}");
        return id;
    }
    ConnectionId LoggedIn() {
        const ConnectionId id = Local(1);
        m_Net.TakeSent(id);
        return id;
    }
    std::string Value(const char* key) {
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        return m_Config.FindChildByKey("CloudConnection")->FindChildByKey(key)->Value();
    }
    // The engineer joins server 77 with its password: the link opens and is given "c2".
    ConnectionId Joined(ConnectionId local) {
        m_Net.Deliver(local,
                      Support("[SUPPORT] join",
                              "{\"CloudConnection\":{\"connectionId\":\"77\",\"connectionPassword\":\"1234-5678\"}}"));
        EXPECT_FALSE(m_Net.Clients().empty());
        if (m_Net.Clients().empty()) return 0;
        const ConnectionId link = m_Net.Clients().back();
        m_Net.OpenClient(link);
        m_Net.Deliver(link, Support("[SUPPORT] connection", "\"c2\""));
        return link;
    }

    OVRconfig m_Config;
    ov5test::FakeTransport m_Net;
    OVRwebserver m_Server{m_Config};
};

TEST_F(TetheraTest, LocalFrontEndsLogInWithTheChallengeAndGetTheRelaysTree) {
    EXPECT_EQ(m_Net.ListenAddress(), "127.0.0.1");
    EXPECT_EQ(m_Net.ListenPort(), 2002);
    for (int type = 1; type <= 4; ++type) {
        const ConnectionId id = Local(type);
        const std::vector<std::string> sent = m_Net.TakeSent(id);
        ASSERT_EQ(sent.size(), 2u) << type;
        EXPECT_EQ(sent[0], Envelope("[CHALLENGE] complete", "true"));
        EXPECT_EQ(sent[1].rfind(Envelope("[CONFIG] complete", "{\"CloudConnection\":").substr(0, 60), 0), 0u);
        EXPECT_FALSE(m_Net.CloseRequested(id));
    }
    // The server's own client type 5 and wrong digests are refused.
    const ConnectionId five = Local(5);
    EXPECT_TRUE(m_Net.CloseRequested(five));
    const ConnectionId wrong = Local(1, false);
    EXPECT_TRUE(m_Net.CloseRequested(wrong));
}

TEST_F(TetheraTest, ListensOnLoopbackUnlessTheSettingOpensIt) {
    unsetenv(kTetheraAddressVariable);
    EXPECT_EQ(TetheraListenAddress(), "127.0.0.1");
    setenv(kTetheraAddressVariable, "0.0.0.0", 1);
    EXPECT_EQ(TetheraListenAddress(), "0.0.0.0");
    unsetenv(kTetheraAddressVariable);
}

TEST_F(TetheraTest, JoinsTheServerGivesThePasswordAndRelaysBothWays) {
    const ConnectionId local = LoggedIn();
    const ConnectionId stranger = m_Net.ConnectWebsocket();  // never logs in
    m_Net.TakeSent(stranger);
    const ConnectionId link = Joined(local);
    const ov5net::ClientTarget target = m_Net.TargetOf(link);
    EXPECT_EQ(target.host, kRelayHost);
    EXPECT_EQ(target.port, kRelayPort);
    EXPECT_TRUE(target.tls);
    std::vector<std::string> sent = m_Net.TakeSent(link);
    ASSERT_EQ(sent.size(), 1u);
    rapidjson::Document join;
    join.Parse(sent[0].c_str());
    EXPECT_STREQ(join["type"].GetString(), "[SUPPORT] join");
    EXPECT_EQ(std::string(join["payload"].GetString()), "77:" + OVRloginName());
    EXPECT_EQ(Value("remoteId"), "c2");
    EXPECT_EQ(Value("status"), "1");

    // The server asks for the password, then admits.
    m_Net.Deliver(link, FromServer(Support("[SUPPORT] password request", "\"hello\"")));
    EXPECT_EQ(m_Net.TakeSent(link),
              std::vector<std::string>{ToServer(Support("[SUPPORT] password reply", "\"1234-5678\""))});
    m_Net.Deliver(link, FromServer(Support("[SUPPORT] login complete", "\"good stuff\"")));
    EXPECT_EQ(Value("status"), "3");

    // The server's messages reach the logged-in front end only; a whole
    // configuration is followed by the relay's own state.
    m_Net.TakeSent(local);
    m_Net.Deliver(link, FromServer(Support("[CONFIG] complete", "{\"Users\":{}}")));
    sent = m_Net.TakeSent(local);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "[\n" + Support("[CONFIG] complete", "{\"Users\":{}}") + "\n]");
    EXPECT_EQ(sent[1].rfind(Envelope("[CONFIG] update", "{\"CloudConnection\":").substr(0, 50), 0), 0u);
    EXPECT_TRUE(m_Net.TakeSent(stranger).empty());
    // Other shapes are not for the front end.
    m_Net.Deliver(link, FromServer("[" + Support("[CONFIG] update", "{}") + "]"));
    EXPECT_TRUE(m_Net.TakeSent(local).empty());

    // The front end's commands go to the server.
    const std::string request = Support("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"X\"}}}");
    m_Net.Deliver(local, request);
    EXPECT_EQ(m_Net.TakeSent(link), std::vector<std::string>{ToServer(request)});

    // A websocket that never logged in cannot end the session; the front end can.
    m_Net.CloseFromPeer(stranger);
    Round();
    EXPECT_FALSE(m_Net.CloseRequested(link));
    m_Net.CloseFromPeer(local);
    Round();
    EXPECT_TRUE(m_Net.CloseRequested(link));
    EXPECT_EQ(Value("status"), "0");
    EXPECT_EQ(Value("connectionPassword"), "");
}

TEST_F(TetheraTest, AFailedLoginOrTheServiceClosingResetsTheState) {
    const ConnectionId local = LoggedIn();
    ConnectionId link = Joined(local);
    m_Net.Deliver(link, FromServer(Support("[SUPPORT] password request", "\"hello\"")));
    m_Net.Deliver(link, FromServer(Support("[SUPPORT] close remote", "\"c2\"")));
    EXPECT_EQ(Value("status"), "0");
    EXPECT_EQ(Value("connectionId"), "");
    EXPECT_EQ(Value("connectionMode"), "1");

    link = Joined(local);
    m_Net.TakeSent(local);
    m_Net.CloseFromPeer(link);
    Round();
    EXPECT_EQ(Value("status"), "0");
    EXPECT_EQ(Value("Enable"), "0");
    bool told = false;
    for (const std::string& text : m_Net.TakeSent(local))
        told = told || text.rfind(Envelope("[CONFIG] complete", "").substr(0, 30), 0) == 0;
    EXPECT_TRUE(told);
}

}  // namespace

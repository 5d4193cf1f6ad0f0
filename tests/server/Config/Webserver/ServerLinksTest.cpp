// A master and a slave server in one process, each a configuration root with
// its web server on a transport without sockets; the test carries the link's
// texts between the two transports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BaseSocket.h"
#include "FakeTransport.h"
#include "FrontEndMessage.h"
#include "OV5clients.h"
#include "OV5config.h"
#include "OV5configSettings.h"
#include "OV5configState.h"
#include "OV5configWebsocket.h"
#include "OV5constants.h"
#include "OV5loginName.h"
#include "OV5serverLinks.h"
#include "OV5serverProof.h"
#include "OV5webserver.h"
#include "OV5webserverOutput.h"
#include "ProgramPorts.h"
#include "TestMd5.h"
#include "jsJson.h"
#include "jsValues.h"

namespace {

using ov5net::ConnectionId;
using testports::kWebPort;
using webtest::Msg;

constexpr unsigned kMasterIp = 0x0A4D0001;  // 10.77.0.1
constexpr unsigned kSlaveIp = 0x0A4D0002;
// The end point of the master's certificate in the link's TLS session.
const std::string kEndPoint(64, 'e');

class RecordingRegistry : public OV5masterLinkEvents {
public:
    void JoinClientSuccess(OV5config&) override { events.push_back("success"); }
    void JoinClientFailed(OV5config&, unsigned) override { events.push_back("failed"); }
    void MasterClosed(OV5config&) override { events.push_back("closed"); }
    std::vector<std::string> events;
};

// One server: root, protocol, web server, links.
struct Server {
    explicit Server(const char* name) {
        config.CreateNew(name, 32000, "", "");
        server.SetCommandProtocol(&protocol);
        links.Master().SetMasterPort(kWebPort);
        links.Install(protocol);
        config.Hooks().Install<OV5masterLinkEvents>(&registry);
    }
    ~Server() {
        server.Stop();
        links.Uninstall(protocol);
        config.Hooks().Install<OV5masterLinkEvents>(nullptr);
    }
    bool Open() { return server.Open(config, net.Handle(), "/nonexistent", kWebPort) == 0; }
    void Round() { server.RunRound(0); }
    std::string Text(const char* path) {
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        return config.FindChildByKey(path)->Value();
    }
    bool Exists(const char* path) {
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        jsObject* node = config.FindChildByKey(path);
        return !node->IsEmpty() && !node->IsDeleted();
    }

    ov5test::FakeTransport net;
    OV5config config;
    OV5webserver server;
    OV5webserverOutput output{server};
    OV5configWebsocket protocol{config, &output};
    OV5serverLinks links{server, config};
    RecordingRegistry registry;
};

// The configuration as its saved file holds it (every part, the stored hashes too).
std::string WholeText(Server& server) {
    jsStringBuffer text;
    server.config.ConfigString(text, false, false, 0xFFFFFFFFu, nullptr);
    return text.ToString();
}

class ServerLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(master.Open());
        ASSERT_TRUE(slave.Open());
        // One configuration on both: the slave loaded the same file.
        jsonHandler whole;
        ASSERT_EQ(whole.Parse(WholeText(master).c_str()), 0);
        slave.config.LoadConfig(whole);
    }

    // A configuration password on the master; the slave loads the master's
    // file again, or keeps `slavePassword` when one is given.
    void SetPassword(const std::string& password, const std::string& slavePassword = std::string()) {
        jsonHandler change;
        ASSERT_EQ(change.Parse(("{\"oldPassword\":\"\",\"newPassword\":\"" + password + "\"}").c_str()), 0);
        {
            std::lock_guard<std::mutex> lock(master.config.ConfigMutex());
            ASSERT_TRUE(master.config.Settings()->ChangeConfigPassword(change));
        }
        jsonHandler whole;
        ASSERT_EQ(whole.Parse(WholeText(master).c_str()), 0);
        slave.config.LoadConfig(whole);
        if (slavePassword.empty()) return;
        ASSERT_EQ(
            change.Parse(("{\"oldPassword\":\"" + password + "\",\"newPassword\":\"" + slavePassword + "\"}").c_str()),
            0);
        std::lock_guard<std::mutex> lock(slave.config.ConfigMutex());
        ASSERT_TRUE(slave.config.Settings()->ChangeConfigPassword(change));
    }

    std::string SlaveHash() {
        std::lock_guard<std::mutex> lock(slave.config.ConfigMutex());
        return slave.config.Settings()->ConfigPassword()->Value();
    }

    // Whether any text the slave sent on its link holds `part`.
    bool SlaveSent(const std::string& part) {
        for (const std::string& text : answers)
            if (text.find(part) != std::string::npos) return true;
        return false;
    }

    std::string MasterHash() {
        std::lock_guard<std::mutex> lock(master.config.ConfigMutex());
        return master.config.Settings()->ConfigPassword()->Value();
    }

    // The slave starts following the master; its link reaches the master's
    // web server over TLS as a websocket from the slave's address. Both ends
    // name the end point of the master's certificate, unless a host in the
    // middle ends the slave's TLS (`slaveSees` is then its certificate's).
    // `plain`: the master's side of the link is no TLS connection.
    void StartLink(const std::string& hash, const std::string& slaveSees = kEndPoint, bool plain = false) {
        slave.links.Master().Start(kMasterIp, hash);
        slave.Round();
        ASSERT_EQ(slave.net.Clients().size(), links + 1);
        link = slave.net.Clients().back();
        const ov5net::ClientTarget target = slave.net.TargetOf(link);
        EXPECT_EQ(target.host, BaseSocket::AddressToString(kMasterIp));
        EXPECT_EQ(target.port, kWebPort);
        EXPECT_TRUE(target.tls);
        EXPECT_TRUE(target.provenByOwner);
        ++links;
        slave.net.SetTlsEndPoint(link, slaveSees);
        slave.net.OpenClient(link);
        onMaster = master.net.ConnectWebsocket(kSlaveIp);
        ASSERT_NE(onMaster, 0u);
        if (!plain) master.net.SetTlsEndPoint(onMaster, kEndPoint);
        Pump();
    }

    // Carries texts both ways and runs both servers until nothing moves.
    void Pump() {
        for (int round = 0; round < 50; ++round) {
            bool moved = false;
            master.Round();
            slave.Round();
            if (master.net.IsOpen(onMaster)) {
                for (const std::string& text : master.net.TakeSent(onMaster)) {
                    sentToSlave.push_back(text);
                    if (slave.net.IsOpen(link)) slave.net.Deliver(link, text);
                    moved = true;
                }
            }
            if (slave.net.IsOpen(link)) {
                for (const std::string& text : slave.net.TakeSent(link)) {
                    answers.push_back(text);
                    if (master.net.IsOpen(onMaster)) master.net.Deliver(onMaster, text);
                    moved = true;
                }
            }
            // A side that ends the link closes it for the other as well.
            const bool masterEnded = !master.net.IsOpen(onMaster) || master.net.CloseRequested(onMaster);
            const bool slaveEnded = !slave.net.IsOpen(link) || slave.net.CloseRequested(link);
            if (masterEnded && slave.net.IsOpen(link)) {
                slave.net.CloseFromPeer(link);
                moved = true;
            }
            if (slaveEnded && master.net.IsOpen(onMaster)) {
                master.net.CloseFromPeer(onMaster);
                moved = true;
            }
            if (!moved && round > 2) return;
        }
    }

    // A front end of the server, logged in (with admin access while no admin
    // password is set); `texts` gets what its login was sent.
    ConnectionId FrontEnd(Server& server, std::vector<std::string>* texts = nullptr) {
        const ConnectionId id = server.net.ConnectWebsocket();
        const std::string prefix = "[\n{ \"type\":\"[CHALLENGE] value\",\"payload\":";
        const std::vector<std::string> sent = server.net.TakeSent(id);
        EXPECT_EQ(sent.size(), 1u);
        const int challenge = sent.empty() ? 0 : std::atoi(sent[0].c_str() + prefix.size());
        server.net.Deliver(id, "{\"type\":\"[CHALLENGE] return\",\"payload\":{\"md5\":\"" +
                                   testmd5::Md5Hex(std::to_string(challenge) + ov5constants::ChallengeKey()) +
                                   "\",\"type\":1}}");
        const std::vector<std::string> login = server.net.TakeSent(id);
        if (texts != nullptr) *texts = login;
        return id;
    }

    OV5client* ClientAt(Server& server, unsigned ip) {
        std::lock_guard<std::mutex> lock(server.config.ConfigMutex());
        return server.config.Clients()->FindClientByIP(ip);
    }

    Server master{"Studio"};
    Server slave{"Studio"};
    size_t links = 0;
    ConnectionId link = 0;
    ConnectionId onMaster = 0;
    std::vector<std::string> answers;      // what the slave sent on its link
    std::vector<std::string> sentToSlave;  // what the master sent on it

    // Whether any text the master sent on the link holds `part`.
    bool MasterSent(const std::string& part) {
        for (const std::string& text : sentToSlave)
            if (text.find(part) != std::string::npos) return true;
        return false;
    }
};

// Changes the admin password of `server` from `from` to `to`.
void ChangeAdminPasswordOf(Server& server, const std::string& from, const std::string& to) {
    jsonHandler change;
    ASSERT_EQ(change.Parse(("{\"oldPassword\":\"" + from + "\",\"newPassword\":\"" + to + "\"}").c_str()), 0);
    std::lock_guard<std::mutex> lock(server.config.ConfigMutex());
    ASSERT_TRUE(server.config.Settings()->ChangeAdminPassword(change));
}

std::string AdminHash(Server& server) {
    std::lock_guard<std::mutex> lock(server.config.ConfigMutex());
    return server.config.Settings()->AdminPassword()->Value();
}

// Whether any of the texts holds `part`.
bool AnyHolds(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& text : texts)
        if (text.find(part) != std::string::npos) return true;
    return false;
}

TEST_F(ServerLinksTest, TheSlaveLogsInFollowsAndMirrorsTheMaster) {
    StartLink(MasterHash());
    EXPECT_EQ(slave.net.TargetOf(link).host, "10.77.0.1");
    ASSERT_FALSE(answers.empty());
    // The login text keeps its spacing; the texts in it are JSON strings.
    const std::string& login = answers[0];
    EXPECT_EQ(login.rfind("{ \"type\":\"[CHALLENGE] return\",\"payload\":{ \"md5\":\"", 0), 0u) << login;
    EXPECT_NE(login.find("\", \"type\":2, \"username\":\"" + OV5loginName() + "\", \"version\":\""), std::string::npos)
        << login;
    // No hash, not even the empty password's: a nonce the master proves itself over.
    EXPECT_NE(login.find(", \"nonce\":\""), std::string::npos) << login;
    EXPECT_FALSE(SlaveSent("passwordHash"));
    EXPECT_FALSE(SlaveSent(MasterHash()));

    EXPECT_TRUE(slave.links.Master().IsAuthenticated());
    EXPECT_EQ(slave.registry.events, (std::vector<std::string>{"success"}));
    EXPECT_EQ(slave.Text("State/following"), "1");
    OV5client* listed = ClientAt(master, kSlaveIp);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->GetClientType(), OV5client::kSlave);
    EXPECT_EQ(listed->GetStatus(), OV5client::kOnline);
    EXPECT_TRUE(master.links.Slaves().HasSlaves());

    // An edit on the master reaches the slave with the next push.
    const ConnectionId admin = FrontEnd(master);
    master.net.Deliver(admin, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Anna\"}}}"));
    Pump();
    EXPECT_EQ(slave.Text("Users/1/Name"), "Anna");
}

TEST_F(ServerLinksTest, AFrontEndEditOnTheSlaveRunsOnTheMasterAndComesBack) {
    StartLink(MasterHash());
    const ConnectionId local = FrontEnd(slave);
    slave.net.Deliver(local, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Bruno\"}}}"));
    // Not executed on the slave itself.
    EXPECT_NE(slave.Text("Users/1/Name"), "Bruno");
    Pump();
    EXPECT_EQ(master.Text("Users/1/Name"), "Bruno");
    EXPECT_EQ(slave.Text("Users/1/Name"), "Bruno");
}

TEST_F(ServerLinksTest, AFrontEndWithoutAdminAccessForwardsNoEdit) {
    {
        // An admin password on both: front ends log in without admin access.
        jsonHandler change;
        ASSERT_EQ(change.Parse("{\"oldPassword\":\"\",\"newPassword\":\"secret\"}"), 0);
        for (Server* server : {&master, &slave}) {
            std::lock_guard<std::mutex> lock(server->config.ConfigMutex());
            server->config.Settings()->ChangeAdminPassword(change);
        }
    }
    StartLink(MasterHash());
    const ConnectionId guest = FrontEnd(slave);
    slave.net.Deliver(guest, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Mallory\"}}}"));
    Pump();
    EXPECT_NE(master.Text("Users/1/Name"), "Mallory");
    EXPECT_NE(slave.Text("Users/1/Name"), "Mallory");
}

TEST_F(ServerLinksTest, AWrongPasswordHashEndsTheLinkWithError6) {
    StartLink("00000000-0000-0000-0000-000000000000");
    EXPECT_FALSE(slave.links.Master().IsRunning());
    EXPECT_EQ(slave.registry.events, (std::vector<std::string>{"failed", "closed"}));
    EXPECT_FALSE(slave.net.IsOpen(link) && !slave.net.CloseRequested(link));
    EXPECT_EQ(slave.Text("State/following"), "0");
    EXPECT_EQ(ClientAt(master, kSlaveIp), nullptr);
    EXPECT_FALSE(master.links.Slaves().HasSlaves());
}

TEST_F(ServerLinksTest, WithAConfigurationPasswordBothProveItAndTheHashNeverTravels) {
    SetPassword("studio secret");
    ASSERT_EQ(SlaveHash(), MasterHash());
    StartLink(SlaveHash());
    EXPECT_TRUE(slave.links.Master().IsAuthenticated());
    EXPECT_EQ(slave.registry.events, (std::vector<std::string>{"success"}));
    EXPECT_TRUE(master.links.Slaves().HasSlaves());
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers[1].rfind("{\"type\":\"[CHALLENGE] slave proof\",\"payload\":{\"proof\":\"", 0), 0u) << answers[1];
    EXPECT_FALSE(SlaveSent(MasterHash()));
    EXPECT_FALSE(SlaveSent("passwordHash"));

    const ConnectionId admin = FrontEnd(master);
    master.net.Deliver(admin, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Anna\"}}}"));
    Pump();
    EXPECT_EQ(slave.Text("Users/1/Name"), "Anna");
}

// Without a configuration password anyone who heard the configuration's
// identifier can log in as a slave: it is sent no stored hash, and an
// admin password set only on the master stays the master's.
TEST_F(ServerLinksTest, WithoutAConfigurationPasswordTheSlaveIsSentNoStoredHashAndTakesNone) {
    ChangeAdminPasswordOf(master, "", "admin secret");
    const std::string ownAdminHash = AdminHash(slave);
    ASSERT_NE(AdminHash(master), ownAdminHash);
    StartLink(MasterHash());
    ASSERT_TRUE(slave.links.Master().IsAuthenticated());
    EXPECT_FALSE(slave.links.Master().MasterProvedConfigPassword());
    ASSERT_TRUE(MasterSent("[CONFIG] complete"));
    EXPECT_FALSE(MasterSent(AdminHash(master)));
    EXPECT_FALSE(MasterSent("\"AdminPassword\":"));
    EXPECT_FALSE(MasterSent("\"ConfigPassword\":"));
    // It knows a password is set there: its new front ends get no admin access.
    EXPECT_EQ(slave.Text("Settings/AdminPasswordSet"), "1");
    EXPECT_EQ(AdminHash(slave), ownAdminHash);
    std::vector<std::string> loginTexts;
    FrontEnd(slave, &loginTexts);
    EXPECT_TRUE(AnyHolds(loginTexts, "\"AdminAccess\":0")) << (loginTexts.empty() ? "" : loginTexts[0]);
    const ConnectionId admin = FrontEnd(master);
    // A change of the admin password on the master reaches the slave as its flag only.
    master.net.Deliver(admin, Msg("[CONFIG] change admin password",
                                  "{\"oldPassword\":\"admin secret\",\"newPassword\":\"other secret\"}"));
    Pump();
    EXPECT_FALSE(MasterSent(AdminHash(master)));
    EXPECT_EQ(AdminHash(slave), ownAdminHash);
    // One who only pretends to be the master sets no hash on the slave either.
    slave.net.Deliver(link,
                      "[\n{ \"type\":\"[CONFIG] update\",\"payload\":{\"Settings\":{\"AdminPassword\":"
                      "\"01234567-89ab-cdef-0123-456789abcdef\",\"ConfigPassword\":"
                      "\"01234567-89ab-cdef-0123-456789abcdef\"}}}\n]");
    EXPECT_EQ(AdminHash(slave), ownAdminHash);
    EXPECT_EQ(SlaveHash(), MasterHash());
    // Once it no longer follows, the flags are its own again.
    slave.links.Master().Stop();
    Pump();
    EXPECT_EQ(slave.Text("Settings/AdminPasswordSet"), "0");
}

// With a configuration password the two proved it to each other: the slave
// holds the configuration as the master does, stored hashes included.
TEST_F(ServerLinksTest, WithAConfigurationPasswordTheSlaveFollowsTheMastersStoredHashes) {
    SetPassword("studio secret");
    StartLink(SlaveHash());
    ASSERT_TRUE(slave.links.Master().MasterProvedConfigPassword());
    const ConnectionId admin = FrontEnd(master);
    master.net.Deliver(
        admin, Msg("[CONFIG] change admin password", "{\"oldPassword\":\"\",\"newPassword\":\"admin secret\"}"));
    Pump();
    EXPECT_EQ(AdminHash(slave), AdminHash(master));
    EXPECT_EQ(slave.Text("Settings/AdminPasswordSet"), "1");
}

// A slave that proved no configuration password (there was none) is let go
// once one is set; one that proved it stays and takes the new hash.
TEST_F(ServerLinksTest, WhenTheConfigurationPasswordChangesOnlySlavesThatProvedOneStay) {
    const struct {
        bool proved;
        const char* from;
        const char* to;
    } cases[] = {{false, "", "new secret"}, {true, "new secret", "newer secret"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.to);
        // The slave runs the master's file as it is.
        jsonHandler whole;
        ASSERT_EQ(whole.Parse(WholeText(master).c_str()), 0);
        slave.config.LoadConfig(whole);
        StartLink(SlaveHash());
        ASSERT_TRUE(slave.links.Master().IsAuthenticated());
        EXPECT_EQ(slave.links.Master().MasterProvedConfigPassword(), row.proved);
        const std::string before = MasterHash();
        const ConnectionId admin = FrontEnd(master);
        master.net.Deliver(admin, Msg("[CONFIG] change config password", "{\"oldPassword\":\"" + std::string(row.from) +
                                                                             "\",\"newPassword\":\"" + row.to + "\"}"));
        Pump();
        ASSERT_NE(MasterHash(), before);
        EXPECT_EQ(slave.links.Master().IsRunning(), row.proved);
        EXPECT_EQ(master.links.Slaves().HasSlaves(), row.proved);
        if (row.proved) {
            EXPECT_EQ(SlaveHash(), MasterHash());
        }
        slave.links.Master().Stop();
        Pump();
    }
}

// A front end of a following slave logs in with an admin password: the
// master checks it (the link then runs its edits), and so does the slave, so
// that one who only pretends to be the master cannot open the slave.
TEST_F(ServerLinksTest, AFollowingSlavesAdminLoginsAreCheckedByTheMasterAndByTheSlave) {
    for (Server* server : {&master, &slave}) ChangeAdminPasswordOf(*server, "", "shared");
    StartLink(MasterHash());
    const ConnectionId local = FrontEnd(slave);
    const auto login = [&](const std::string& password) {
        slave.net.Deliver(local, Msg("[CONNECTION] login request", "{\"AdminPassword\":\"" + password + "\"}"));
        Pump();
        return slave.net.TakeSent(local);
    };
    const auto admin = [&](const std::vector<std::string>& texts) { return AnyHolds(texts, "\"AdminAccess\":1"); };
    std::vector<std::string> texts = login("wrong");
    EXPECT_FALSE(admin(texts));
    EXPECT_TRUE(AnyHolds(texts, "\"errorCode\":2,\"path\":\"AdminPassword\"")) << texts.size();
    // A password the slave does not take goes no further: the master would
    // count it against the slave's address.
    EXPECT_FALSE(SlaveSent("\"AdminPassword\":\"wrong\""));
    slave.net.Deliver(local, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Refused\"}}}"));
    Pump();
    EXPECT_NE(master.Text("Users/1/Name"), "Refused");

    texts = login("shared");
    EXPECT_TRUE(admin(texts));
    // The password went to the master, never a hash of it.
    EXPECT_TRUE(SlaveSent("\"AdminPassword\":\"shared\",\"loginId\":"));
    EXPECT_FALSE(SlaveSent(AdminHash(master)));
    slave.net.Deliver(local, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Taken\"}}}"));
    Pump();
    EXPECT_EQ(master.Text("Users/1/Name"), "Taken");

    // The master's password changes, the slave's (unproven, it does not
    // learn it) stays: neither password is taken by both.
    ChangeAdminPasswordOf(master, "shared", "changed");
    const ConnectionId later = FrontEnd(slave);
    for (const char* password : {"changed", "shared"}) {
        SCOPED_TRACE(password);
        slave.net.Deliver(later,
                          Msg("[CONNECTION] login request", "{\"AdminPassword\":\"" + std::string(password) + "\"}"));
        Pump();
        texts = slave.net.TakeSent(later);
        EXPECT_FALSE(admin(texts));
        EXPECT_TRUE(AnyHolds(texts, "\"path\":\"AdminPassword\""));
    }
}

// The master takes no slave in plain: everything it would send could be read.
TEST_F(ServerLinksTest, TheMasterRefusesASlaveWhoseLinkIsNotTls) {
    const ConnectionId watcher = FrontEnd(master);
    StartLink(MasterHash(), kEndPoint, true);
    EXPECT_FALSE(slave.links.Master().IsRunning());
    EXPECT_EQ(slave.registry.events, (std::vector<std::string>{"failed", "closed"}));
    EXPECT_FALSE(master.links.Slaves().HasSlaves());
    EXPECT_FALSE(MasterSent("[CHALLENGE] master proof"));
    EXPECT_TRUE(AnyHolds(master.net.TakeSent(watcher), "tried to link as a slave without TLS"));
}

// A link that cannot be opened over TLS (here a master that speaks plain
// only) is told to the front ends, and the master is not tried again at once.
TEST_F(ServerLinksTest, ALinkThatCannotBeOpenedOverTlsIsToldAndNotTriedAgainAtOnce) {
    const ConnectionId watcher = FrontEnd(slave);
    slave.links.Master().Start(kMasterIp, MasterHash());
    slave.Round();
    link = slave.net.Clients().back();
    slave.net.FailClient(link, "TLS handshake with 10.77.0.1:2001 failed: wrong version number");
    slave.Round();
    EXPECT_FALSE(slave.links.Master().IsRunning());
    EXPECT_EQ(slave.registry.events, (std::vector<std::string>{"failed", "closed"}));
    std::vector<std::string> texts = slave.net.TakeSent(watcher);
    EXPECT_TRUE(AnyHolds(texts,
                         "\"errorCode\":6,\"path\":\"Network\",\"msg\":\"10.77.0.1 could not be linked to "
                         "over TLS: TLS handshake with 10.77.0.1:2001 failed: wrong version number\""))
        << (texts.empty() ? std::string() : texts.back());
}

TEST_F(ServerLinksTest, AMasterWithAnotherPasswordFailsItsProofAndLearnsNothingOfTheSlaves) {
    SetPassword("new secret", "old secret");
    StartLink(SlaveHash());
    EXPECT_FALSE(slave.links.Master().IsRunning());
    EXPECT_EQ(slave.registry.events, (std::vector<std::string>{"failed", "closed"}));
    EXPECT_FALSE(master.links.Slaves().HasSlaves());
    EXPECT_EQ(answers.size(), 1u) << "no proof of the slave follows a wrong one of the master";
    EXPECT_FALSE(SlaveSent(SlaveHash()));
    EXPECT_EQ(slave.Text("State/following"), "0");
}

// A host between the two ends the slave's TLS and passes every text on in a
// session of its own with the master, so that the slave follows it and it
// gets in as the slave: the proofs name the certificate each side sees.
TEST_F(ServerLinksTest, AServerPassingTheProofsOnBetweenSlaveAndMasterGetsNeitherSide) {
    SetPassword("studio secret");
    StartLink(SlaveHash(), std::string(64, 'b'));
    EXPECT_FALSE(slave.links.Master().IsRunning());
    EXPECT_EQ(slave.registry.events, (std::vector<std::string>{"failed", "closed"}));
    EXPECT_EQ(answers.size(), 1u) << "the slave sends no proof of its own";
    EXPECT_FALSE(master.links.Slaves().HasSlaves());
}

// A server that only pretends to be the master: it claims the login complete
// and sends a configuration of its own.
TEST_F(ServerLinksTest, AForgedMasterIsNotFollowedAndItsTextsAreNotApplied) {
    SetPassword("studio secret");
    const std::string hash = SlaveHash();
    const std::string before = slave.Text("Settings/Name");
    struct Case {
        const char* name;
        std::string afterAnswer;
    };
    const Case cases[] = {
        {"claims success", "[\n{ \"type\":\"[CHALLENGE] complete\",\"payload\":true}\n]"},
        {"makes up a proof", "[\n{ \"type\":\"[CHALLENGE] master proof\",\"payload\":{\"nonce\":\"" +
                                 std::string(32, 'a') + "\",\"proof\":\"" + std::string(64, 'b') + "\"}}\n]"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        slave.registry.events.clear();
        slave.links.Master().Start(kMasterIp, hash);
        slave.Round();
        const ConnectionId forged = slave.net.Clients().back();
        slave.net.OpenClient(forged);
        slave.net.Deliver(forged, "[\n{ \"type\":\"[CHALLENGE] value\",\"payload\":1234}\n]");
        slave.Round();
        const std::vector<std::string> answer = slave.net.TakeSent(forged);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].find(hash), std::string::npos) << answer[0];
        EXPECT_NE(answer[0].find("\"nonce\":\""), std::string::npos) << answer[0];
        slave.net.Deliver(forged, row.afterAnswer);
        slave.net.Deliver(forged,
                          "[\n{ \"type\":\"[CONFIG] update\",\"payload\":{\"Settings\":{\"Name\":\"PWNED\"}}}\n]");
        slave.Round();
        EXPECT_TRUE(slave.net.TakeSent(forged).empty()) << "nothing goes to it";
        EXPECT_FALSE(slave.links.Master().IsAuthenticated());
        EXPECT_FALSE(slave.links.Master().IsRunning());
        EXPECT_EQ(slave.registry.events, (std::vector<std::string>{"failed", "closed"}));
        EXPECT_EQ(slave.Text("Settings/Name"), before);
    }
}

TEST_F(ServerLinksTest, MembersDeletedOnTheMasterDisappearOnTheSlave) {
    // While the two were apart, the master got user 3 and lost user 7.
    for (auto [server, json] :
         {std::pair{&master, "{\"Users\":{\"3\":{\"Name\":\"Kept\"},\"5\":{\"Name\":\"Stays\"}}}"},
          std::pair{&slave, "{\"Users\":{\"7\":{\"Name\":\"Gone\"}}}"}}) {
        jsonHandler edit;
        ASSERT_EQ(edit.Parse(json), 0);
        server->config.Update(edit, false);
    }
    ASSERT_TRUE(slave.Exists("Users/7"));
    StartLink(MasterHash());
    EXPECT_FALSE(slave.Exists("Users/7"));
    EXPECT_EQ(slave.Text("Users/3/Name"), "Kept");

    // Deleted while linked: the master's update tells only by the users' "keys".
    jsonHandler gone;
    ASSERT_EQ(gone.Parse("{\"Users\":[\"3\"]}"), 0);
    master.config.Delete(gone);
    Pump();
    EXPECT_FALSE(slave.Exists("Users/3"));
    EXPECT_EQ(slave.Text("Users/5/Name"), "Stays");
}

TEST_F(ServerLinksTest, TheMasterLetsGoOfSlavesWhenAnotherConfigurationIsLoaded) {
    StartLink(MasterHash());
    ASSERT_TRUE(master.links.Slaves().HasSlaves());
    Server other("Other");
    jsonHandler whole;
    ASSERT_EQ(whole.Parse(WholeText(other).c_str()), 0);
    master.config.LoadConfig(whole);
    Pump();
    EXPECT_FALSE(master.links.Slaves().HasSlaves());
    EXPECT_FALSE(slave.links.Master().IsRunning());
    EXPECT_EQ(slave.registry.events.back(), "closed");
}

TEST_F(ServerLinksTest, ASlaveSendsItsOwnConfigurationFileToTheMaster) {
    StartLink(MasterHash());
    jsonHandler whole;
    ASSERT_EQ(whole.Parse(WholeText(slave).c_str()), 0);
    const size_t before = answers.size();
    slave.config.LoadConfig(whole);
    Pump();
    ASSERT_GT(answers.size(), before);
    EXPECT_EQ(answers[before].rfind("{\"type\":\"[FILE] load\",\"payload\":{", 0), 0u);
    EXPECT_TRUE(slave.links.Master().IsRunning());  // nothing was cleared here
}

TEST_F(ServerLinksTest, ClearingTheSlaveEndsTheLinkAndTellsTheRegistry) {
    StartLink(MasterHash());
    slave.config.CreateNew("Fresh", 32000, "", "");
    Pump();
    EXPECT_FALSE(slave.links.Master().IsRunning());
    EXPECT_EQ(slave.registry.events, (std::vector<std::string>{"success", "closed"}));
    EXPECT_FALSE(master.links.Slaves().HasSlaves());
}

}  // namespace

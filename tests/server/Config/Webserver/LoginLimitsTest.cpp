// What a host that knows only the public challenge key can do to a server
// with an admin password: guess passwords (each wrong one counted per address
// and in all, the next check waiting longer and longer), hold push slots and
// send large messages. The web server runs with the real command protocol on
// a transport the test drives by hand; time moves only when the test moves it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "FakeTransport.h"
#include "FrontEndMessage.h"
#include "OV5config.h"
#include "OV5configSettings.h"
#include "OV5configWebsocket.h"
#include "OV5constants.h"
#include "OV5loginLimiter.h"
#include "OV5monitoring.h"
#include "OV5serverProof.h"
#include "OV5webserver.h"
#include "OV5webserverOutput.h"
#include "ProgramPorts.h"
#include "TestMd5.h"

using namespace std::chrono_literals;
using ov5net::ConnectionId;
using webtest::Envelope;
using webtest::Msg;
using Ms = std::chrono::milliseconds;

namespace {

const unsigned kGuesser = 0x0a000107;   // 10.0.1.7
const unsigned kOperator = 0x0a000105;  // 10.0.1.5
const char kAdminPassword[] = "admin secret";

std::string LoginRequest(const std::string& password) {
    return Msg("[CONNECTION] login request", "{\"AdminPassword\":\"" + password + "\"}");
}

size_t Count(const std::vector<std::string>& texts, const std::string& part) {
    size_t count = 0;
    for (const std::string& text : texts) {
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    }
    return count;
}

bool Contains(const std::vector<std::string>& texts, const std::string& part) { return Count(texts, part) > 0; }

// ---- the bookkeeping alone ----

class LoginLimiterTest : public ::testing::Test {
protected:
    OV5loginLimiter::TimePoint m_Now = OV5loginLimiter::TimePoint(std::chrono::hours(1000));
};

TEST_F(LoginLimiterTest, AfterTheFreeFailuresEachWaitDoublesUpToTheLongestAndRefusesUntilItEnds) {
    OV5loginLimits limits;
    limits.freeFailures = 3;
    limits.firstWait = 1000ms;
    limits.maxWait = 5000ms;
    OV5loginLimiter limiter(limits);
    // The wait after each failure of one address.
    const Ms expected[] = {0ms, 0ms, 0ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms};
    for (const Ms wait : expected) {
        ASSERT_TRUE(limiter.MayCheck(kGuesser, m_Now).check);
        const OV5loginLimiter::Failure failure = limiter.Failed(kGuesser, m_Now);
        EXPECT_EQ(failure.wait, wait) << failure.failures;
        if (wait == 0ms) continue;
        const OV5loginLimiter::Decision refused = limiter.MayCheck(kGuesser, m_Now + wait - 1ms);
        EXPECT_FALSE(refused.check) << failure.failures;
        EXPECT_EQ(refused.wait, 1ms);
        EXPECT_EQ(refused.failures, failure.failures);
        m_Now += wait;
    }
    // Another address is checked all along.
    EXPECT_TRUE(limiter.MayCheck(kOperator, m_Now).check);
    EXPECT_EQ(limiter.Addresses(), 1u);
}

TEST_F(LoginLimiterTest, OneReportPerWaitAndFailuresAreForgottenAfterFourLongestWaitsWithoutOne) {
    OV5loginLimits limits;
    limits.freeFailures = 1;
    limits.maxWait = 10000ms;
    OV5loginLimiter limiter(limits);
    limiter.Failed(kGuesser, m_Now);
    limiter.Failed(kGuesser, m_Now);
    EXPECT_TRUE(limiter.FirstRefusal(kGuesser));
    EXPECT_FALSE(limiter.FirstRefusal(kGuesser));
    m_Now += 1000ms;
    EXPECT_EQ(limiter.Failed(kGuesser, m_Now).wait, 2000ms);
    EXPECT_TRUE(limiter.FirstRefusal(kGuesser)) << "a new wait is reported again";

    // Still on record four longest waits after the last failure; forgotten
    // right after, so the next failure is a first one again.
    const OV5loginLimiter::TimePoint last = m_Now;
    EXPECT_EQ(limiter.Failed(kOperator, last + 4 * limits.maxWait).failures, 1);
    EXPECT_EQ(limiter.TotalFailures(), 4);
    const OV5loginLimiter::Failure kept = limiter.Failed(kGuesser, last + 4 * limits.maxWait);
    EXPECT_EQ(kept.failures, 4);
    EXPECT_EQ(kept.wait, 4000ms);
    const OV5loginLimiter::Failure fresh = limiter.Failed(kGuesser, last + 8 * limits.maxWait + 1ms);
    EXPECT_EQ(fresh.failures, 1);
    EXPECT_EQ(fresh.wait, 0ms);
    EXPECT_EQ(limiter.TotalFailures(), 1) << "the operator's failure is forgotten too";
    EXPECT_EQ(limiter.Addresses(), 1u);
}

TEST_F(LoginLimiterTest, PastTheTotalEveryAddressThatFailedWaitsButAnAddressWithoutFailuresIsChecked) {
    OV5loginLimits limits;
    limits.freeFailures = 100;  // no address waits for its own failures here
    limits.totalFreeFailures = 3;
    limits.firstWait = 1000ms;
    limits.maxWait = 8000ms;
    OV5loginLimiter limiter(limits);
    const unsigned guessers[] = {0x0a000201, 0x0a000202, 0x0a000203, 0x0a000204, 0x0a000205};
    const Ms expected[] = {0ms, 0ms, 0ms, 1000ms, 2000ms};
    for (size_t i = 0; i < std::size(guessers); ++i) {
        ASSERT_TRUE(limiter.MayCheck(guessers[i], m_Now).check) << i;
        EXPECT_EQ(limiter.Failed(guessers[i], m_Now).wait, expected[i]) << i;
    }
    for (const unsigned guesser : guessers) {
        EXPECT_FALSE(limiter.MayCheck(guesser, m_Now + 1999ms).check);
        EXPECT_TRUE(limiter.MayCheck(guesser, m_Now + 2000ms).check);
    }
    EXPECT_TRUE(limiter.MayCheck(kOperator, m_Now).check);
}

TEST_F(LoginLimiterTest, TheRecordKeepsItsBoundForgettingTheAddressThatFailedLongestAgo) {
    OV5loginLimits limits;
    limits.maxAddresses = 3;
    limits.freeFailures = 0;
    OV5loginLimiter limiter(limits);
    for (unsigned address = 1; address <= 5; ++address) {
        limiter.Failed(address, m_Now);
        m_Now += 10ms;
        EXPECT_LE(limiter.Addresses(), 3u);
    }
    EXPECT_EQ(limiter.TotalFailures(), 3);
    EXPECT_TRUE(limiter.MayCheck(1, m_Now).check);
    EXPECT_FALSE(limiter.MayCheck(5, m_Now).check);
}

// ---- the web server with the command protocol ----

class LoginLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Config.CreateNew("Limits test", 32000, "", kAdminPassword);
        m_Server.SetCommandProtocol(&m_Protocol);
        OV5loginLimits limits;
        limits.freeFailures = 5;
        limits.totalFreeFailures = 50;
        m_Server.SetLoginLimits(limits);
        m_Server.SetMetricsEnabled(true);
        ASSERT_EQ(m_Server.Open(m_Config, m_Net.Handle(), "/nonexistent", testports::kWebPort), 0);
        Round();  // the new configuration's full refresh, to nobody yet
    }
    void TearDown() override {
        m_Server.Stop();
        m_Server.SetCommandProtocol(nullptr);
    }

    void Round() { m_Server.RunRound(0); }

    // A new websocket from `peer` and the answer to its challenge, with the
    // client type and the further fields of the answer.
    ConnectionId Connect(unsigned peer, std::string& answer, int type = 1, const std::string& extra = "") {
        const ConnectionId id = m_Net.ConnectWebsocket(peer);
        const std::string prefix = "[\n{ \"type\":\"[CHALLENGE] value\",\"payload\":";
        const std::vector<std::string> challenge = m_Net.TakeSent(id);
        EXPECT_EQ(challenge.size(), 1u);
        const int value = challenge.empty() ? -1 : std::atoi(challenge[0].c_str() + prefix.size());
        const std::string md5 = testmd5::Md5Hex(std::to_string(value) + ov5constants::ChallengeKey());
        answer = "{\"type\":\"[CHALLENGE] return\",\"payload\":{\"md5\":\"" + md5 +
                 "\",\"type\":" + std::to_string(type) + extra + "}}";
        return id;
    }
    // A websocket from `peer` that passed the challenge login, what it was sent read.
    ConnectionId LoggedIn(unsigned peer) {
        std::string answer;
        const ConnectionId id = Connect(peer, answer);
        m_Net.Deliver(id, answer);
        EXPECT_TRUE(Contains(m_Net.TakeSent(id), "[CHALLENGE] complete"));
        return id;
    }
    bool HasAdminAccess(ConnectionId id) {
        m_Net.Deliver(id, Msg("[CONNECTION] timestamp request", "{}"));
        return Contains(m_Net.TakeSent(id), "[CONNECTION] timestamp\"");
    }
    std::string Metrics() { return m_Net.Get("/metrics").raw; }

    OV5loginLimiter::TimePoint m_Now = OV5loginLimiter::TimePoint(std::chrono::hours(1000));
    OV5config m_Config;
    ov5test::FakeTransport m_Net;
    OV5webserver m_Server{[this] { return m_Now; }};
    OV5webserverOutput m_Output{m_Server};
    OV5configWebsocket m_Protocol{m_Config, &m_Output};
};

// Twenty thousand guesses in one message and then the right password once
// gave admin access within seconds.
TEST_F(LoginLimitsTest, GuessesInOneMessageAreCheckedUntilTheAddressWaitsAndAnOperatorElsewhereLogsIn) {
    const ConnectionId guesser = LoggedIn(kGuesser);
    std::string guesses = "[";
    for (int i = 0; i < 200; ++i) guesses += LoginRequest("guess " + std::to_string(i)) + ",";
    guesses += LoginRequest(kAdminPassword) + "]";
    testing::internal::CaptureStdout();
    m_Net.Deliver(guesser, guesses);
    const std::string log = testing::internal::GetCapturedStdout();

    // Every request is answered as a wrong one; the right one too, unchecked.
    const std::vector<std::string> answers = m_Net.TakeSent(guesser);
    EXPECT_EQ(Count(answers, "\"errorCode\":2,\"path\":\"AdminPassword\",\"msg\":\"\""), 201u);
    EXPECT_EQ(Count(answers, "\"AdminAccess\":1"), 0u);
    EXPECT_FALSE(HasAdminAccess(guesser));
    // Six were checked: the five free ones and the one that began the wait.
    EXPECT_EQ(Count({log}, "Login from 10.0.1.7 failed: wrong admin password"), 6u) << log;
    EXPECT_NE(log.find("(6 from this address, 6 from all); its next is checked in 1 s"), std::string::npos) << log;
    EXPECT_EQ(Count({log}, "Logins from 10.0.1.7 refused unchecked for 1 s after 6 wrong passwords"), 1u) << log;
    const std::string metrics = Metrics();
    EXPECT_NE(metrics.find("ov5_login_failures_total 6\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("ov5_logins_refused_total 195\n"), std::string::npos) << metrics;

    // Another connection from the guessing address waits as well.
    const ConnectionId sameHost = LoggedIn(kGuesser);
    m_Net.Deliver(sameHost, LoginRequest(kAdminPassword));
    EXPECT_FALSE(HasAdminAccess(sameHost));

    // The operator at another address logs in meanwhile.
    const ConnectionId operatorId = LoggedIn(kOperator);
    m_Net.Deliver(operatorId, LoginRequest(kAdminPassword));
    EXPECT_TRUE(Contains(m_Net.TakeSent(operatorId), "\"AdminAccess\":1"));
    EXPECT_TRUE(HasAdminAccess(operatorId));

    // An empty password is no guess: neither refused nor counted.
    m_Net.Deliver(guesser, LoginRequest(""));
    EXPECT_FALSE(Contains(m_Net.TakeSent(guesser), "[CONNECTION] error"));

    // Once the wait is over the guesser's next password is checked: the
    // right one gives access, a wrong one doubles the wait.
    m_Now += 999ms;
    m_Net.Deliver(guesser, LoginRequest(kAdminPassword));
    EXPECT_FALSE(HasAdminAccess(guesser));
    m_Now += 1ms;
    m_Net.Deliver(guesser, "[" + LoginRequest("guess again") + "," + LoginRequest(kAdminPassword) + "]");
    EXPECT_FALSE(HasAdminAccess(guesser));
    m_Now += 2000ms;
    m_Net.Deliver(guesser, LoginRequest(kAdminPassword));
    EXPECT_TRUE(HasAdminAccess(guesser));
}

// A slave server's login proves the configuration password: a wrong proof
// counts as a wrong password of its address.
TEST_F(LoginLimitsTest, WrongProofsOfSlaveServersCountAndWaitLikeWrongPasswords) {
    m_Config.CreateNew("Limits test", 32000, "config secret", kAdminPassword);
    unsigned char hash[16];
    ASSERT_TRUE(ov5proof::HashBytes(m_Config.Settings()->GetConfigPasswordHashString(), hash));
    // Servers link over TLS; the proofs name its end point.
    const std::string endPoint(64, 'e');
    const std::string slaveNonce = "00112233445566778899aabbccddeeff";
    std::string answer;
    const ConnectionId slave =
        Connect(kGuesser, answer, 2, ",\"username\":\"backup\",\"nonce\":\"" + slaveNonce + "\"");
    m_Net.SetTlsEndPoint(slave, endPoint);
    // One attempt: the answer, the master's proof, the slave's proof; what came back last.
    const auto attempt = [&](bool right) {
        m_Net.Deliver(slave, answer);
        std::smatch match;
        const std::vector<std::string> proofs = m_Net.TakeSent(slave);
        const std::string text = proofs.empty() ? std::string() : proofs.back();
        EXPECT_TRUE(std::regex_search(text, match, std::regex("\"nonce\":\"([0-9a-f]{32})\""))) << text;
        const std::string masterNonce = right ? match.str(1) : std::string(32, '0');
        m_Net.Deliver(slave,
                      Msg("[CHALLENGE] slave proof",
                          "{\"proof\":\"" + ov5proof::SlaveProof(hash, endPoint, slaveNonce, masterNonce) + "\"}"));
        const std::vector<std::string> sent = m_Net.TakeSent(slave);
        return sent.empty() ? std::string() : sent.front();
    };
    for (int i = 0; i < 6; ++i) EXPECT_EQ(attempt(false), Envelope("[CHALLENGE] failed", "false")) << i;
    EXPECT_EQ(attempt(true), Envelope("[CHALLENGE] failed", "false")) << "within the wait, unchecked";
    m_Now += 1s;
    EXPECT_EQ(attempt(true), Envelope("[CHALLENGE] complete", "true"));
    const std::string metrics = Metrics();
    EXPECT_NE(metrics.find("ov5_login_failures_total 6\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("ov5_logins_refused_total 1\n"), std::string::npos) << metrics;
}

// Ten logins with the public key once took every push slot for good.
TEST_F(LoginLimitsTest, UnprovedClientsHoldFewerSlotsThanThereAreAndAProvedOneTakesTheSilentOnesSlot) {
    const unsigned addresses[] = {0x0a000201, 0x0a000202, 0x0a000203};
    std::vector<ConnectionId> idle;
    for (const unsigned address : addresses) {
        for (int i = 0; i < 5; ++i) {
            idle.push_back(LoggedIn(address));
            m_Now += 1ms;  // the first has been silent longest
        }
    }
    // Four from each address at most, eight in all: two slots stay free.
    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), 8);
    const ConnectionId operatorId = LoggedIn(kOperator);
    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), 8) << "the operator has proved nothing yet";
    m_Net.Deliver(operatorId, LoginRequest(kAdminPassword));
    std::vector<std::string> sent = m_Net.TakeSent(operatorId);
    EXPECT_TRUE(Contains(sent, "\"AdminAccess\":1"));
    EXPECT_TRUE(Contains(sent, "[CONFIG] complete")) << "what it missed without a slot";
    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), 9);

    // The operator hears of a change.
    m_Net.Deliver(operatorId, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Renamed\"}}}"));
    Round();
    sent = m_Net.TakeSent(operatorId);
    EXPECT_TRUE(Contains(sent, "[CONFIG] update") && Contains(sent, "Renamed"));

    // Two more prove themselves: the second finds no free slot and takes the
    // one of the client that has been silent longest, which is closed.
    m_Net.Deliver(idle[0], Msg("[LEVEL] click", "\"Users/1\""));
    const ConnectionId second = LoggedIn(kOperator);
    const ConnectionId third = LoggedIn(kOperator);
    m_Net.Deliver(second, LoginRequest(kAdminPassword));
    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), -1);
    testing::internal::CaptureStdout();
    m_Net.Deliver(third, LoginRequest(kAdminPassword));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(m_Net.TakeSent(third), "[CONFIG] complete"));
    for (size_t i = 0; i < idle.size(); ++i) EXPECT_EQ(m_Net.CloseRequested(idle[i]), i == 1) << i;
    EXPECT_NE(log.find("of a silent client at 10.0.2.1 that proved no password goes to a client at 10.0.1.5"),
              std::string::npos)
        << log;
    Round();
    m_Net.TakeSent(operatorId);
    m_Net.Deliver(operatorId, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Again\"}}}"));
    Round();
    for (const ConnectionId id : {operatorId, second, third}) EXPECT_TRUE(Contains(m_Net.TakeSent(id), "Again"));

    // The next one to prove itself takes the slot of the next silent one.
    const ConnectionId fourth = LoggedIn(kOperator);
    m_Net.Deliver(fourth, LoginRequest(kAdminPassword));
    EXPECT_TRUE(Contains(m_Net.TakeSent(fourth), "[CONFIG] complete"));
    EXPECT_TRUE(m_Net.CloseRequested(idle[2]));
    EXPECT_FALSE(m_Net.CloseRequested(idle[0]));
}

TEST_F(LoginLimitsTest, SilentUnprovedClientsAreClosedAfterTheirTimeOutAndOthersStay) {
    OV5unprovedBounds bounds;
    bounds.idleTimeout = 60s;
    m_Server.SetUnprovedBounds(bounds);
    const ConnectionId silent = LoggedIn(kGuesser);
    const ConnectionId talking = LoggedIn(kGuesser);
    const ConnectionId operatorId = LoggedIn(kOperator);
    m_Net.Deliver(operatorId, LoginRequest(kAdminPassword));
    m_Now += 30s;
    m_Net.Deliver(talking, Msg("[LEVEL] click", "\"Users/1\""));
    m_Now += 30s;
    Round();
    EXPECT_FALSE(m_Net.CloseRequested(silent)) << "exactly the time-out";
    m_Now += 1ms;
    testing::internal::CaptureStdout();
    Round();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m_Net.CloseRequested(silent));
    EXPECT_FALSE(m_Net.CloseRequested(talking));
    EXPECT_NE(log.find("Closing a client at 10.0.1.7 that proved no password and sent nothing for 60 s"),
              std::string::npos)
        << log;
    m_Now += 30s;
    Round();
    EXPECT_TRUE(m_Net.CloseRequested(talking));
    m_Now += 1h;
    Round();
    EXPECT_FALSE(m_Net.CloseRequested(operatorId));
}

TEST_F(LoginLimitsTest, UntilAPasswordIsProvedOnlySmallMessagesAreTaken) {
    const ConnectionId client = LoggedIn(kOperator);
    EXPECT_EQ(m_Net.Limits(client).messageBytes, OV5webserver::kUnprovedMessageBytes);
    EXPECT_EQ(m_Net.Limits(client).sendQueueBytes, ov5net::kMaxSendQueueBytes) << "it still gets the whole tree";
    m_Net.Deliver(client, LoginRequest(kAdminPassword));
    EXPECT_EQ(m_Net.Limits(client).messageBytes, ov5net::kMaxWebsocketMessageBytes);

    const ConnectionId guest = LoggedIn(kGuesser);
    m_Net.Deliver(guest, Msg("[LEVEL] click", "\"" + std::string(OV5webserver::kUnprovedMessageBytes, 'x') + "\""));
    EXPECT_TRUE(m_Net.CloseRequested(guest));
    EXPECT_FALSE(m_Net.CloseRequested(client));
}

}  // namespace

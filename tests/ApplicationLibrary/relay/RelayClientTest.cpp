// The relay client on the fake transport: the link's events in order, the
// envelope both ways, and a link that its owner ends from within a handler.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "FakeTransport.h"
#include "OV5relayClient.h"

using ov5net::ConnectionId;

namespace {

// Records what the link reported, one line per event; may end the link on a message.
class Recorder : public ov5relay::ClientHandler {
public:
    // The client holds a reference to this handler, so every event of the link comes back through
    // the overrides below.
    ov5relay::Client client{*this};
    std::vector<std::string> events;
    // When set, OnRelayMessage ends the link before reading the envelope's payload, to show the
    // message outlives End.
    bool endOnMessage = false;

    void OnRelayOpened() override { events.push_back("opened"); }
    void OnRelayDetails(const rapidjson::Value& message) override {
        // Only the connection identifier is recorded. It is empty unless type and payload are both
        // strings (see the identifier test).
        events.push_back("details " + ov5relay::ConnectionIdentifier(message));
    }
    // frameSize is the byte length of the delivered text. For example,
    // {"source":"42","payload":"hi"} is 30 bytes.
    void OnRelayMessage(rapidjson::Value& message, std::size_t frameSize) override {
        const ov5relay::Envelope envelope = ov5relay::ReadEnvelope(message);
        // Ending happens inside the callback, and the payload is only read afterwards.
        if (endOnMessage) client.End(false);
        // Read after the end: the message must still be there.
        const bool text = envelope.payload != nullptr && envelope.payload->IsString();
        // Source and type are joined with nothing between, since the expected lines carry only one
        // of them. A payload that is not a string shows as "-".
        events.push_back("message " + envelope.source + envelope.type + " " + std::to_string(frameSize) + " " +
                         (text ? envelope.payload->GetString() : "-"));
    }
    void OnRelayError(const std::string& reason) override { events.push_back("error " + reason); }
    void OnRelayClosed() override {
        events.push_back("closed");
        // The owner ends the client from the close report as well. The tests then expect IsRunning
        // to be false.
        client.End(true);
    }
};

class RelayClientTest : public ::testing::Test {
protected:
    // Sets the service, expects exactly one fake client link, and marks it open. Opening it is
    // what produces the "opened" event, so tests that want a failed link call Open on the client
    // themselves instead.
    ConnectionId Open() {
        m_Relay.client.SetService("relay.test", 2024);
        EXPECT_TRUE(m_Relay.client.Open(&m_Net));
        EXPECT_EQ(m_Net.Clients().size(), 1u);
        const ConnectionId link = m_Net.Clients().back();
        m_Net.OpenClient(link);
        return link;
    }

    ov5test::FakeTransport m_Net;
    Recorder m_Relay;
};

TEST_F(RelayClientTest, OpensOverVerifiedTlsWithTheLimitsOfALoggedInWebsocket) {
    const ConnectionId link = Open();
    const ov5net::ClientTarget target = m_Net.TargetOf(link);
    EXPECT_EQ(target.host, "relay.test");
    EXPECT_EQ(target.port, 2024);
    EXPECT_EQ(target.path, "/");
    EXPECT_TRUE(target.tls);
    EXPECT_EQ(m_Net.Limits(link).messageBytes, ov5net::kMaxWebsocketMessageBytes);
    EXPECT_EQ(m_Net.Limits(link).sendQueueBytes, ov5net::kMaxSendQueueBytes);
    EXPECT_TRUE(m_Relay.client.IsRunning());
    // A second open while the link runs makes no second link.
    EXPECT_FALSE(m_Relay.client.Open(&m_Net));
    EXPECT_EQ(m_Net.Clients().size(), 1u);
    // A second client over the same handler refuses a null transport.
    EXPECT_FALSE(ov5relay::Client(m_Relay).Open(nullptr));
}

TEST_F(RelayClientTest, TheFirstMessageNamesThisEndAndTheRestAreEnvelopes) {
    const ConnectionId link = Open();
    // "not json" produces no event. The connection notice becomes "details c7", and the JSON
    // messages after it become "message" lines.
    m_Net.Deliver(link, "not json");
    m_Net.Deliver(link, "{\"type\":\"[SUPPORT] connection\",\"payload\":\"c7\"}");
    m_Net.Deliver(link, "{\"source\":\"42\",\"payload\":\"hi\"}");
    m_Net.Deliver(link, "{\"type\":\"[SUPPORT] remote left\",\"payload\":\"42\"}");
    m_Net.CloseFromPeer(link);
    // This arrives after the peer closed, so "late" must not appear among the events.
    m_Net.Deliver(link, "{\"source\":\"42\",\"payload\":\"late\"}");
    // Frame sizes are the delivered byte counts: 30 for the peer message and 47 for the
    // remote-left notice.
    EXPECT_EQ(m_Relay.events, (std::vector<std::string>{"opened", "details c7", "message 42 30 hi",
                                                        "message [SUPPORT] remote left 47 42", "closed"}));
    EXPECT_FALSE(m_Relay.client.IsRunning());
}

TEST_F(RelayClientTest, AFailedLinkReportsTheReasonThenItsEnd) {
    m_Relay.client.SetService("relay.test", 2024);
    ASSERT_TRUE(m_Relay.client.Open(&m_Net));
    // OpenClient was never called, so the list starts with the error, not "opened".
    m_Net.FailClient(m_Net.Clients().back(), "TLS handshake: certificate verify failed");
    EXPECT_EQ(m_Relay.events, (std::vector<std::string>{"error TLS handshake: certificate verify failed", "closed"}));
    EXPECT_FALSE(m_Relay.client.IsRunning());
}

TEST_F(RelayClientTest, SendsWrappedWhileRunningAndNothingAfterTheEnd) {
    const ConnectionId link = Open();
    const std::string text = "[\n{ \"type\":\"[CONFIG] complete\",\"payload\":{}}\n]";
    // The destination holds a quote to show it is escaped inside the envelope. The payload text,
    // newlines and all, is inserted as given after "payload": .
    m_Relay.client.SendTo("4\"2", text.data(), text.size());
    // The payload argument is already JSON ("\"42\"") and appears unchanged in the sent text.
    m_Relay.client.Send(ov5relay::SupportMessage("[SUPPORT] close remote", "\"42\""));
    EXPECT_EQ(m_Net.TakeSent(link),
              (std::vector<std::string>{"{ \"destination\":\"4\\\"2\",\"payload\": " + text + "}",
                                        "{ \"type\":\"[SUPPORT] close remote\",\"payload\":\"42\"}"}));
    m_Relay.client.End(false);
    // After End(false) the transport has been asked to close, and a later Send puts nothing on the
    // link.
    EXPECT_TRUE(m_Net.CloseRequested(link));
    m_Relay.client.Send("{}");
    EXPECT_TRUE(m_Net.TakeSent(link).empty());
    // The end reported for the close it asked for is not the link's any more.
    m_Net.Poll(0);
    EXPECT_EQ(m_Relay.events, std::vector<std::string>{"opened"});
}

TEST_F(RelayClientTest, AnOwnerThatEndsTheLinkInAHandlerStillReadsTheMessage) {
    const ConnectionId link = Open();
    m_Net.Deliver(link, "{\"type\":\"[SUPPORT] connection\",\"payload\":\"c7\"}");
    m_Relay.endOnMessage = true;
    // 5028 is the 5000 payload bytes plus the 28 bytes of {"source":"42","payload":""}.
    m_Net.Deliver(link, "{\"source\":\"42\",\"payload\":\"" + std::string(5000, 'x') + "\"}");
    // The three events are opened, details and the message.
    ASSERT_EQ(m_Relay.events.size(), 3u);
    EXPECT_EQ(m_Relay.events[2], "message 42 5028 " + std::string(5000, 'x'));
    EXPECT_FALSE(m_Relay.client.IsRunning());
    EXPECT_TRUE(m_Net.CloseRequested(link));
}

TEST(RelayEnvelopeTest, ReadsWhatEachMessageIs) {
    using Kind = ov5relay::Envelope::Kind;
    struct Case {
        const char* json;
        Kind kind;
        const char* typeOrSource;
    };
    // A string type makes a support message even when a source is also present. A type or source
    // that is not a string, or neither of them, is ignored. A missing payload, or a document that
    // is not an object, gives kNoPayload.
    const Case cases[] = {
        {"{\"source\":\"42\",\"payload\":{\"a\":1}}", Kind::kFromPeer, "42"},
        {"{\"type\":\"[SUPPORT] remote joined\",\"payload\":\"42:x\"}", Kind::kSupport, "[SUPPORT] remote joined"},
        {"{\"type\":\"[SUPPORT] closed\",\"source\":\"42\",\"payload\":1}", Kind::kSupport, "[SUPPORT] closed"},
        {"{\"type\":7,\"payload\":\"x\"}", Kind::kIgnored, ""},
        {"{\"source\":42,\"payload\":\"x\"}", Kind::kIgnored, ""},
        {"{\"payload\":\"x\"}", Kind::kIgnored, ""},
        {"{\"source\":\"42\"}", Kind::kNoPayload, ""},
        {"[{\"source\":\"42\",\"payload\":1}]", Kind::kNoPayload, ""},
        {"\"text\"", Kind::kNoPayload, ""},
    };
    for (const Case& c : cases) {
        rapidjson::Document document;
        document.Parse(c.json);
        const ov5relay::Envelope envelope = ov5relay::ReadEnvelope(document);
        EXPECT_EQ(envelope.kind, c.kind) << c.json;
        EXPECT_EQ(envelope.type + envelope.source, c.typeOrSource) << c.json;
        // The payload pointer is null exactly for kNoPayload, so ignored envelopes still carry
        // their payload.
        EXPECT_EQ(envelope.payload != nullptr, c.kind != Kind::kNoPayload) << c.json;
    }
}

TEST(RelayEnvelopeTest, TheConnectionIdentifierIsATextPayload) {
    // An identifier comes back only when both type and payload are strings. Every other shape
    // gives the empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"{\"type\":\"[SUPPORT] connection\",\"payload\":\"c7\"}", "c7"},
        {"{\"type\":\"[SUPPORT] connection\",\"payload\":7}", ""},
        {"{\"type\":7,\"payload\":\"c7\"}", ""},
        {"{\"payload\":\"c7\"}", ""},
        {"{\"type\":\"[SUPPORT] connection\"}", ""},
        {"[\"c7\"]", ""},
    };
    for (const auto& [json, id] : cases) {
        rapidjson::Document document;
        document.Parse(json);
        EXPECT_EQ(ov5relay::ConnectionIdentifier(document), id) << json;
    }
}

}  // namespace

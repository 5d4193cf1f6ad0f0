// Fuzz target for what the relay sends a client: the input is split at
// newlines into frames on one open link, the first naming this end.
//  1. Every frame that parses reaches the owner once, as details or as a
//     message with its frame size; the others are dropped.
//  2. A support event has a type, a peer's message a source, and both a
//     payload; an owner that ends the link on a message without a payload
//     still reads it, and nothing reaches the owner after the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FakeTransport.h"
#include "FuzzInput.h"
#include "OV5relayClient.h"

namespace {

using fuzzinput::Check;

class Owner : public ov5relay::ClientHandler {
public:
    ov5relay::Client client{*this};
    int details = 0;
    int messages = 0;
    std::size_t lastFrame = 0;

    void OnRelayOpened() override {}
    void OnRelayDetails(const rapidjson::Value& message) override {
        Check(client.IsRunning());
        ++details;
        ov5relay::ConnectionIdentifier(message);
    }
    void OnRelayMessage(rapidjson::Value& message, std::size_t frameSize) override {
        Check(client.IsRunning());
        ++messages;
        lastFrame = frameSize;
        const ov5relay::Envelope envelope = ov5relay::ReadEnvelope(message);
        using Kind = ov5relay::Envelope::Kind;
        Check((envelope.payload == nullptr) == (envelope.kind == Kind::kNoPayload));
        Check(envelope.kind != Kind::kSupport || envelope.source.empty());
        Check(envelope.kind != Kind::kFromPeer || envelope.type.empty());
        if (envelope.kind == Kind::kNoPayload) {
            client.End(false);
            // Reads every text of the message again, after the end.
            ov5relay::ConnectionIdentifier(message);
            ov5relay::ReadEnvelope(message);
        }
    }
    void OnRelayError(const std::string&) override {}
    void OnRelayClosed() override { client.End(true); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ov5test::FakeTransport net;
    Owner owner;
    owner.client.SetService("relay.test", 2024);
    Check(owner.client.Open(&net));
    const ov5net::ConnectionId link = net.Clients().back();
    net.OpenClient(link);
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size() && owner.client.IsRunning()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string frame = input.substr(start, end - start);
        const int detailsBefore = owner.details;
        const int messagesBefore = owner.messages;
        net.Deliver(link, frame);
        Check(owner.details - detailsBefore + owner.messages - messagesBefore <= 1);
        Check(owner.details <= 1);
        Check(owner.messages == 0 || owner.details == 1);
        if (owner.messages > messagesBefore) Check(owner.lastFrame == frame.size());
        start = end + 1;
    }
    const int seen = owner.details + owner.messages;
    net.Deliver(link, "{\"source\":\"1\",\"payload\":1}");
    Check(owner.client.IsRunning() || owner.details + owner.messages == seen);
    return 0;
}

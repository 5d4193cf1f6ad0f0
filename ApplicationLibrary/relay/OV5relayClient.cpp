/*
 * Runs a link to the relay over an ov5net transport and reads and builds the relay's JSON
 * envelopes. Open asks the transport for a client websocket and raises its limits. Each incoming
 * text is copied into a zero-terminated buffer and parsed. The first message that parses goes to
 * the handler as the details, and every later one as a message. End closes the websocket unless it
 * has already ended, and frees the buffer unless a handler is still dispatching.
 */
#include "OV5relayClient.h"

#include <rapidjson/document.h>

#include <cstring>
#include <memory>

#include "OV5loginName.h"
#include "OV5net.h"

namespace ov5relay {

const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

std::string TextOf(const rapidjson::Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

std::string SupportMessage(const std::string& type, const std::string& payloadJson) {
    return "{ \"type\":\"" + type + "\",\"payload\":" + payloadJson + "}";
}

std::string Wrapped(const std::string& destination, const char* text, std::size_t length) {
    std::string wrapped = "{ \"destination\":" + jsonQuoted(destination) + ",\"payload\": ";
    wrapped.append(text, length);
    wrapped += '}';
    return wrapped;
}

std::string UserName() {
    std::string name = OV5loginName();
    return name.empty() ? "unknown" : name;
}

// A message without a payload stays kNoPayload. A "type" member wins over "source": a text type
// gives kSupport, and any other type gives kIgnored with the payload still set. For example,
// {"source":5,"payload":1} is kIgnored.
Envelope ReadEnvelope(rapidjson::Value& message) {
    Envelope envelope;
    if (Member(message, "payload") == nullptr) return envelope;
    envelope.payload = &message["payload"];
    envelope.kind = Envelope::Kind::kIgnored;
    if (const rapidjson::Value* type = Member(message, "type")) {
        if (!type->IsString()) return envelope;
        envelope.kind = Envelope::Kind::kSupport;
        envelope.type = TextOf(*type);
    } else if (const rapidjson::Value* source = Member(message, "source"); source != nullptr && source->IsString()) {
        envelope.kind = Envelope::Kind::kFromPeer;
        envelope.source = TextOf(*source);
    }
    return envelope;
}

// Only the type's presence as a text is checked, not its value. The payload must itself be a text,
// so {"type":"x","payload":{}} gives an empty string.
std::string ConnectionIdentifier(const rapidjson::Value& message) {
    const rapidjson::Value* type = Member(message, "type");
    const rapidjson::Value* payload = Member(message, "payload");
    if (type == nullptr || !type->IsString() || payload == nullptr || !payload->IsString()) return std::string();
    return TextOf(*payload);
}

void Client::SetService(const std::string& host, int port) {
    m_Host = host;
    m_Port = port;
}

bool Client::Open(ov5net::Transport* transport) {
    if (m_Running || transport == nullptr) return false;
    m_Transport = transport;
    m_Link = transport->ConnectClient({m_Host, m_Port, "/", true}, this);
    // The transport returns 0 for a refused link; nothing has changed by then.
    if (m_Link == 0) return false;
    // The link carries whole configurations both ways, as a logged-in websocket does.
    transport->SetWebsocketLimits(m_Link, {ov5net::kMaxWebsocketMessageBytes, ov5net::kMaxSendQueueBytes});
    m_Running = true;
    m_DetailsReceived = false;
    return true;
}

void Client::End(bool closed) {
    // A second End, or one before Open, does nothing.
    if (!m_Running) return;
    if (!closed && m_Link != 0 && m_Transport != nullptr) m_Transport->CloseWebsocket(m_Link);
    m_Link = 0;
    m_Running = false;
    m_DetailsReceived = false;
    // A handler that ends the link still holds the message parsed in the buffer.
    if (!m_Dispatching) std::vector<char>().swap(m_ReceiveBuffer);
}

void Client::Send(std::string text) {
    if (!m_Running || m_Link == 0 || m_Transport == nullptr) return;
    m_Transport->SendText(m_Link, std::make_shared<const std::string>(std::move(text)), ov5net::TextKind::kPlain);
}

void Client::SendTo(const std::string& destination, const char* text, std::size_t length) {
    Send(Wrapped(destination, text, length));
}

void Client::OnWebsocketOpened(ov5net::ConnectionId id) {
    if (id != m_Link || !m_Running) return;
    m_Handler.OnRelayOpened();
}

// Unlike the other events, an error is passed on even after End, as long as the id still matches.
void Client::OnWebsocketError(ov5net::ConnectionId id, const std::string& reason) {
    if (id != m_Link) return;
    m_Handler.OnRelayError(reason);
}

void Client::OnWebsocketClosed(ov5net::ConnectionId id) {
    if (id != m_Link) return;
    m_Handler.OnRelayClosed();
    // The owner ends its side in the handler; the link is gone either way.
    End(true);
}

void Client::OnWebsocketMessage(ov5net::ConnectionId id, const char* data, std::size_t size) {
    if (id != m_Link || !m_Running) return;
    // The transport bounds each message; the buffer grows to the largest seen.
    if (m_ReceiveBuffer.size() < size + 1) m_ReceiveBuffer.resize(size + 1024);
    std::memcpy(m_ReceiveBuffer.data(), data, size);
    m_ReceiveBuffer[size] = '\0';
    // A text that fails to parse is dropped. It does not count as the details message either, so
    // the next good one still goes to OnRelayDetails.
    if (m_Parser.Parse(m_ReceiveBuffer.data(), true) != 0) return;
    m_Dispatching = true;
    if (!m_DetailsReceived) {
        m_DetailsReceived = true;
        m_Handler.OnRelayDetails(m_Parser);
    } else {
        m_Handler.OnRelayMessage(m_Parser, size);
    }
    m_Dispatching = false;
    // When a handler called End during dispatch, the buffer it kept is freed here, now that the
    // message is no longer in use.
    if (!m_Running) std::vector<char>().swap(m_ReceiveBuffer);
}

}  // namespace ov5relay

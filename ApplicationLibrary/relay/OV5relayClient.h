#pragma once
// The client end of a link to the cloud relay service, shared by the server
// (remote support) and tethera (the engineer's relay): one websocket over
// verified TLS whose first message from the relay names this end and whose
// later messages are support events or envelopes to and from a peer.
//
// Envelopes (one compact JSON object per websocket text frame):
//   to the relay     { "destination":"<id>","payload": <message>}
//   from the relay   {"source":"<id>","payload":<message>}
//   support events   {"type":"[SUPPORT] ...","payload":...}
//
// Everything runs on the thread that polls the transport. The client knows
// no configuration: its owner hears the link's events and keeps the state it
// shows to users.
#include <rapidjson/fwd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "OV5transport.h"
#include "jsJson.h"

namespace ov5relay {

// The member of a JSON object; null when it is missing or `object` is no object.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name);
// A JSON text value as a string (its length, not its first zero, ends it).
std::string TextOf(const rapidjson::Value& value);

// A support message as the relay has always seen it from this system.
std::string SupportMessage(const std::string& type, const std::string& payloadJson);
// The envelope of a message for one peer; `text` is JSON and goes in as it is.
std::string Wrapped(const std::string& destination, const char* text, std::size_t length);
// The name this end gives the relay: the user running the program.
std::string UserName();

// What one message from the relay is.
struct Envelope {
    enum class Kind {
        kNoPayload,  // not an envelope at all: the link is out of step
        kSupport,    // a support event: `type` is set
        kFromPeer,   // a message of a peer: `source` is set
        kIgnored,    // neither (a type or source that is not a text)
    };
    Kind kind = Kind::kNoPayload;
    std::string type;
    std::string source;
    rapidjson::Value* payload = nullptr;
};
Envelope ReadEnvelope(rapidjson::Value& message);

// The identifier the relay gives this end in its first message: the text
// payload of a support event; empty when the message is not one.
std::string ConnectionIdentifier(const rapidjson::Value& message);

// What the owner of a link hears. The handlers may end the link.
class ClientHandler {
public:
    virtual ~ClientHandler() = default;
    // The link is open: the owner announces this end.
    virtual void OnRelayOpened() = 0;
    // The relay's first message, which should name this end.
    virtual void OnRelayDetails(const rapidjson::Value& message) = 0;
    // Every later message, with the size of the frame it came in.
    virtual void OnRelayMessage(rapidjson::Value& message, std::size_t frameSize) = 0;
    // The link failed; its end is reported next.
    virtual void OnRelayError(const std::string& reason) = 0;
    // The link ended from the far side or the transport (not after End);
    // the owner ends its side with End(true).
    virtual void OnRelayClosed() = 0;
};

class Client : private ov5net::EventHandler {
public:
    explicit Client(ClientHandler& handler) : m_Handler(handler) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Where the link goes: the service's host (also the name its
    // certificate must carry) and port.
    void SetService(const std::string& host, int port);
    const std::string& Host() const { return m_Host; }
    int Port() const { return m_Port; }

    // Opens the link on the transport; false when the transport refused it.
    bool Open(ov5net::Transport* transport);
    // Ends the link; `closed` when the websocket has ended already.
    void End(bool closed);
    bool IsRunning() const { return m_Running; }

    // Sends one text to the relay while the link runs.
    void Send(std::string text);
    // Sends the JSON text to one peer, wrapped for it.
    void SendTo(const std::string& destination, const char* text, std::size_t length);

private:
    void OnHttpRequest(ov5net::ConnectionId /*id*/, const ov5net::HttpRequest& /*request*/) override {}
    void OnWebsocketMessage(ov5net::ConnectionId id, const char* data, std::size_t size) override;
    void OnWebsocketClosed(ov5net::ConnectionId id) override;
    void OnWebsocketOpened(ov5net::ConnectionId id) override;
    void OnWebsocketError(ov5net::ConnectionId id, const std::string& reason) override;

    ClientHandler& m_Handler;
    ov5net::Transport* m_Transport = nullptr;
    std::string m_Host;
    int m_Port = 0;
    ov5net::ConnectionId m_Link = 0;
    bool m_Running = false;
    bool m_DetailsReceived = false;
    bool m_Dispatching = false;  // a message is with the handler

    jsonHandler m_Parser;
    std::vector<char> m_ReceiveBuffer;
};

}  // namespace ov5relay

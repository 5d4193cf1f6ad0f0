#pragma once
// The support relay's own small tree: one node, "CloudConnection", with the
// state of its link to the cloud relay service; and the messages between the
// engineer's front end (local websockets) and the supported server (through
// the link).
//
// Everything runs on the local web server's thread; the tree is written
// under the config mutex.
#include <rapidjson/fwd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OV5relayClient.h"
#include "OV5transport.h"
#include "jsJson.h"
#include "jsObject.h"

class jsString;
class jsValue;

extern const char* const _jsTYPE_OVRconfig;
extern const char* const _jsTYPE_OVRremoteWebserver;

// Where the relay's texts for the front end go: every logged-in local
// websocket (id 0), or one of them.
class OVRlocalOutput {
public:
    virtual ~OVRlocalOutput() = default;
    virtual void SendLocal(ov5net::ConnectionId id, const std::string& text) = 0;
};

class OVRconfig;

// The link to the cloud relay service, as a remote client of one server.
class OVRremoteWebserver : public jsObject, private ov5relay::ClientHandler {
public:
    // "status" values.
    enum Status { kOff = 0, kConnected = 1, kLoggedIn = 3 };

    explicit OVRremoteWebserver(OVRconfig& config);

    // The event loop and the cloud service the link uses.
    void Attach(ov5net::Transport* transport, const std::string& host, int port);
    void Start();
    void Stop(bool fromClose);
    void Close();
    bool IsRunning() const { return m_Client.IsRunning(); }
    // Sends a message to the supported server, wrapped for "location".
    void SendJsonObject(const rapidjson::Value& message);
    void SendJsonObject(const std::string& message);

    jsString* ConnectionId() const { return m_ConnectionId; }
    jsString* ConnectionPassword() const { return m_ConnectionPassword; }

private:
    void OnRelayOpened() override;
    void OnRelayDetails(const rapidjson::Value& message) override;
    void OnRelayMessage(rapidjson::Value& message, std::size_t frameSize) override;
    void OnRelayError(const std::string& reason) override;
    void OnRelayClosed() override;

    // The link has ended: the state is reset and the front end hears it.
    void OnClose();
    void PasswordFlow(const rapidjson::Value& payload);
    // The state after a close: flags, switch, status, identifiers.
    void Reset();
    // The login's state gone and "Enable" back to 0 (what both Stop and Reset do).
    void EndLink();

    OVRconfig& m_Config;
    ov5net::Transport* m_Transport = nullptr;
    ov5relay::Client m_Client{*this};

    jsString* m_Host;
    jsValue* m_Enable;
    jsValue* m_ConnectionMode;
    jsValue* m_Status;
    jsString* m_ConnectionId;
    jsString* m_ConnectionPassword;
    jsString* m_RemoteId;

    bool m_Authenticated = false;
    bool m_PasswordSent = false;
};

class OVRconfig : public jsObject {
public:
    OVRconfig();

    void SetOutput(OVRlocalOutput* output) { m_Output = output; }
    OVRremoteWebserver& Cloud() { return *m_Cloud; }
    std::mutex& ConfigMutex() { return m_ConfigMutex; }

    // "[CONFIG] complete" (or update) with the whole tree, to one local
    // websocket or to all (id 0).
    void SendComplete(ov5net::ConnectionId id);
    void SendUpdate(ov5net::ConnectionId id);
    void OnNewWebsocketConnection(ov5net::ConnectionId id) { SendComplete(id); }
    // Once per round: the changes of the tree to every local websocket.
    void OnWebsocketInterval();
    // A document of a logged-in local websocket: one message or an array.
    void OnWebsocketCommand(const rapidjson::Value& document);
    // A message of the supported server for the front end.
    void OnRemoteWebsocketCommand(const rapidjson::Value& payload);
    void SendLocal(ov5net::ConnectionId id, const std::string& text);

private:
    void Command(const rapidjson::Value& message);
    void SendTree(ov5net::ConnectionId id, const char* type);

    std::mutex m_ConfigMutex;
    OVRremoteWebserver* m_Cloud;
    OVRlocalOutput* m_Output = nullptr;
};

jsDECLARE_TYPE(OVRremoteWebserver);

// The operating system's name of the user running the relay.
inline std::string OVRloginName() { return ov5relay::UserName(); }

#pragma once
// The server's link to the cloud relay service for remote support, and the
// remote clients that reach the server through it.
//
// The link is the relay client of ov5relay on the web server's event loop;
// everything here runs on the web thread. The front end
// switches the link with "Enable" of "RemoteConnection"; the link looks at
// that node once per round of the web thread and writes its state back, under
// the configuration mutex, never holding it while the command protocol or the
// web server run.
//
// Relay contract (one compact JSON object per websocket text frame):
//   server -> relay  {"type":"[SUPPORT] request","payload":<login name>}
//   relay -> server  first message: {"type":...,"payload":<connection identifier>}
//   relay -> server  {"type":"[SUPPORT] remote joined","payload":"<id>:<name>"}
//   relay -> server  {"type":"[SUPPORT] remote left","payload":"<id>"}
//   relay -> server  {"source":"<id>","payload":<the client's message>}
//   server -> relay  { "destination":"<id>","payload": <text as a local connection gets it>}
//   server -> relay  { "type":"[SUPPORT] close remote","payload":"<id>"}
#include <rapidjson/fwd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OV5commandHooks.h"
#include "OV5connection.h"
#include "OV5loginName.h"
#include "OV5relayClient.h"
#include "OV5remoteWebserver.h"
#include "jsJson.h"

class OV5config;
class OV5configAccessLevel;
class OV5remoteLink;
class OV5webserver;

// A client of the relay that this server admits like a local front end once
// it has given the support password. Every text it is sent goes over the
// link, wrapped for its identifier.
class OV5remoteConnection : public OV5connection {
public:
    enum class PasswordState { kNew = 0, kRequested = 1, kDone = 2 };

    OV5remoteConnection(OV5remoteLink& link, std::string id, std::unique_ptr<OV5configAccessLevel> accessLevel);
    ~OV5remoteConnection() override;
    OV5remoteConnection(const OV5remoteConnection&) = delete;
    OV5remoteConnection& operator=(const OV5remoteConnection&) = delete;

    void SendData(const char* text, unsigned length) override;
    void SendData(jsStringBuffer& buffer) override;
    void SendConnectionData(bool complete) override;
    // Tells the relay to end this client ("[SUPPORT] close remote") and forgets it.
    void close() override;
    unsigned GetIp() override { return 0; }
    int ConnectionIndex() override { return m_Index; }
    OV5configAccessLevel* GetAccessLevel() override;
    OV5clientType ConnectionType() override { return OV5clientType::kRemoteSupport; }
    bool IsAuthenticated() override { return m_Authenticated; }
    // Remote clients get no acknowledgement commands.
    void SendCommand(const char* /*type*/) override {}

    const std::string& Id() const { return m_Id; }

private:
    friend class OV5remoteLink;
    OV5remoteLink& m_Link;
    const std::string m_Id;
    std::unique_ptr<OV5configAccessLevel> m_AccessLevel;
    int m_Index = -1;
    bool m_Authenticated = false;
    bool m_Closed = false;
    PasswordState m_PasswordState = PasswordState::kNew;
    int m_LastEdit = 1;  // "Edit" as last applied to the access level
};

class OV5remoteLink : public OV5supportHooks, private ov5relay::ClientHandler {
public:
    // Remote clients held at once; the other slots of the web server's table
    // stay for local front ends. One beyond is told to go.
    static constexpr int kMaxRemoteClients = 4;
    // Wrong password answers after which the link makes a new password, so
    // that nobody can try the same one without end.
    static constexpr int kMaxWrongPasswords = 3;
    // A message of a client that has not given the password is small; a
    // larger one ends that client, as a local websocket's does before login.
    static constexpr std::size_t kLoginMessageBytes = 4 * 1024;

    explicit OV5remoteLink(OV5webserver& server);
    ~OV5remoteLink() override;

    // Where the link goes: the cloud service's host (also the name its
    // certificate must carry) and port.
    void SetService(const std::string& host, int port);

    // One round of the web thread: follows the front end's switch and the
    // clients' "Edit", and stops the link when the configuration was cleared.
    void Poll();
    // The web server stops: the link and every remote client end.
    void Shutdown();

    // "[SUPPORT] close remote" of a front end.
    void CloseRemoteConnection(const std::string& connectionId) override;

    bool IsRunning() const { return m_Client.IsRunning(); }
    OV5remoteConnection* GetRemoteConnection(const std::string& id);
    // Ends every remote client (the link itself stays).
    void RemoveAllRemoteConnections();
    // Forgets a client that left or was closed: the command protocol hears
    // of it, its slot frees and its node goes.
    void OnRemoteClose(OV5remoteConnection* connection);

    // ---- for the remote connections ----
    // Sends the text to the client, wrapped for its identifier.
    void SendTo(const std::string& id, const char* text, std::size_t length);
    void Close(OV5remoteConnection* connection);

private:
    void OnRelayOpened() override;
    void OnRelayDetails(const rapidjson::Value& message) override;
    void OnRelayMessage(rapidjson::Value& message, std::size_t frameSize) override;
    void OnRelayError(const std::string& reason) override;
    void OnRelayClosed() override;

    // Runs `work` on the current "RemoteConnection" under the configuration
    // mutex when it is the node the link was started for (or any, with `anyNode`).
    template <class Work>
    void WithNode(Work work, bool anyNode = false);
    void Start();
    // Ends the link; `fromClose` when it has closed already. The node shows `status`.
    void Stop(bool fromClose, OV5remoteStatus status);
    void FromClient(const std::string& id, rapidjson::Value& payload, std::size_t frameSize);
    void Join(const std::string& announced);
    void PasswordFlow(OV5remoteConnection* connection, const rapidjson::Value* answer);
    void WrongPassword();
    void ApplyEdits(const std::vector<std::pair<std::string, int>>& edits);
    void Retire(OV5remoteConnection* connection);

    OV5webserver& m_Server;
    ov5relay::Client m_Client{*this};
    unsigned m_NodeSerial = 0;
    OV5remoteStatus m_FailStatus = OV5remoteStatus::kOff;
    std::string m_Password;
    int m_WrongAnswers = 0;

    std::map<std::string, std::unique_ptr<OV5remoteConnection>> m_Clients;
    // Clients that ended during this round: their code may still be on the stack.
    std::vector<std::unique_ptr<OV5remoteConnection>> m_Retired;
};

// The remote-support password: two numbers from 1000 to 9999 joined by "-".
std::string OV5newSupportPassword();

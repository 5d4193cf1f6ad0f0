#pragma once
// The support relay's local web server: the front end's files from the web
// root and its websockets, admitted by the challenge login; and the web
// thread, which also runs the link to the cloud relay service.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BaseThread.h"
#include "OVRconfig.h"
#include "OV5transport.h"
#include "jsJson.h"

class OVRwebserver;

// One local websocket.
class OVRwebsocketConnection {
public:
    enum State { kNew = 0, kChallengeSent = 1, kDone = 2 };

    OVRwebsocketConnection(OVRwebserver& server, ov5net::ConnectionId id, int index);
    // One step of the challenge login: the challenge, then the check of the answer.
    void CRA(const rapidjson::Value& document);
    bool IsAuthenticated() const { return m_Authenticated; }
    int Index() const { return m_Index; }
    int ClientType() const { return m_ClientType; }

private:
    void Send(const std::string& text);
    void Refuse();

    OVRwebserver& m_Server;
    const ov5net::ConnectionId m_Id;
    const int m_Index;
    int m_State = kNew;
    int m_Challenge = 0;
    int m_ClientType = 0;
    bool m_Authenticated = false;
};

class OVRwebserver : public BaseThread, public OVRlocalOutput, private ov5net::EventHandler {
public:
    static constexpr int kPollMs = 100;
    // Front-end client types; any other ends the login.
    static constexpr int kFirstClientType = 1;
    static constexpr int kLastClientType = 4;
    // Bounds of a websocket until it has logged in, as the server's.
    static constexpr std::size_t kLoginMessageBytes = 4 * 1024;
    static constexpr std::size_t kLoginSendQueueBytes = 64 * 1024;

    explicit OVRwebserver(OVRconfig& config);
    ~OVRwebserver() override;

    // Listens for plain HTTP on the address (loopback unless a setting
    // opens it) and port; the link goes to the cloud service through the
    // same loop. 0, or -1 when listening fails.
    int Initialize(std::unique_ptr<ov5net::Transport> transport, const std::string& webRoot, const std::string& address,
                   int port, const std::string& cloudHost, int cloudPort);
    // The same without the web thread: the caller drives it with RunRound.
    int Open(std::unique_ptr<ov5net::Transport> transport, const std::string& webRoot, const std::string& address,
             int port, const std::string& cloudHost, int cloudPort);
    void RunRound(int maxWaitMs);
    void Stop();
    void Worker() override;

    // Every logged-in local websocket (id 0) or that one.
    void SendLocal(ov5net::ConnectionId id, const std::string& text) override;

    // ---- for the connections ----
    void SendText(ov5net::ConnectionId id, const std::string& text);
    void CloseWebsocket(ov5net::ConnectionId id);
    void OnLogin(ov5net::ConnectionId id);

private:
    void OnHttpRequest(ov5net::ConnectionId id, const ov5net::HttpRequest& request) override;
    void OnWebsocketMessage(ov5net::ConnectionId id, const char* data, std::size_t size) override;
    void OnWebsocketClosed(ov5net::ConnectionId id) override;

    OVRconfig& m_Config;
    std::unique_ptr<ov5net::Transport> m_Loop;
    std::string m_WebRoot;
    std::atomic<bool> m_Stop{true};
    std::map<ov5net::ConnectionId, std::unique_ptr<OVRwebsocketConnection>> m_Connections;
    bool m_FirstTaken = false;

    std::mutex m_ReceiveMutex;
    jsonHandler m_Parser;
    std::vector<char> m_ReceiveBuffer;
};

// The IPv4 address the local web server listens on; the default keeps it to
// this machine. Override: OV5_TETHERA_ADDRESS (for example 0.0.0.0).
extern const char* const kTetheraAddressVariable;
extern const char* const kTetheraDefaultAddress;
std::string TetheraListenAddress();

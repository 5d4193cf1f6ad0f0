/*
 * Runs the relay's local web server on a transport: plain HTTP requests get files from the web
 * root, and requests carrying a websocket key are upgraded and must pass a challenge before their
 * texts reach the config. Open listens and attaches the cloud link to the same loop. Each round
 * polls the transport and then sends the tree's changes. A login raises the websocket's limits
 * from the login values and sends it the whole tree, and closing a logged-in websocket closes the
 * cloud link. Stop tears things down in a fixed order, and calling it again is harmless.
 */
#include "OVRwebserver.h"

#include <rapidjson/document.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "MD5.h"
#include "OV5constants.h"
#include "OV5net.h"
#include "Random.h"

const char* const kTetheraAddressVariable = "OV5_TETHERA_ADDRESS";
const char* const kTetheraDefaultAddress = "127.0.0.1";

std::string TetheraListenAddress() {
    const char* address = std::getenv(kTetheraAddressVariable);
    return address != nullptr && address[0] != '\0' ? address : kTetheraDefaultAddress;
}

namespace {

std::string Message(const char* type, const std::string& payload) {
    return std::string("[\n{ \"type\":\"") + type + "\",\"payload\":" + payload + "}\n]";
}

// The MD5 of the decimal challenge followed by the key, as 32 hex digits; hex has room for those
// and the terminating NUL.
std::string ExpectedAnswer(int challenge) {
    const std::string text = std::to_string(challenge) + ov5constants::ChallengeKey();
    MD5 digest;
    digest.Init();
    digest.Update(text.data(), static_cast<unsigned>(text.size()));
    digest.Final();
    char hex[33];
    digest.ResultString(hex);
    return hex;
}

// One shared reply object serves every missing file.
std::shared_ptr<const std::string> NotFound() {
    static const auto answer =
        std::make_shared<const std::string>("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return answer;
}

// A null value, passed to the first CRA call, which only sends the challenge.
const rapidjson::Value& NoDocument() {
    static const rapidjson::Value none;
    return none;
}

}  // namespace

// ---- OVRwebsocketConnection ----

OVRwebsocketConnection::OVRwebsocketConnection(OVRwebserver& server, ov5net::ConnectionId id, int index)
    : m_Server(server), m_Id(id), m_Index(index) {}

void OVRwebsocketConnection::Send(const std::string& text) { m_Server.SendText(m_Id, text); }

void OVRwebsocketConnection::Refuse() { m_Server.CloseWebsocket(m_Id); }

void OVRwebsocketConnection::CRA(const rapidjson::Value& document) {
    // Once the challenge is done, later documents never reach the check again.
    if (m_Authenticated || m_State == kDone) return;
    if (m_State == kNew) {
        // The challenge is 0 to 32767; after it is sent, the next document is taken as the answer.
        m_Challenge = getRandomInt(0, 32767);
        Send(Message("[CHALLENGE] value", std::to_string(m_Challenge)));
        m_State = kChallengeSent;
        return;
    }
    // Any other shape refuses at once, which closes the websocket, and so does a type that is not
    // an int within kFirstClientType..kLastClientType.
    if (!document.IsObject() || jsonText(document, "type") != "[CHALLENGE] return") return Refuse();
    const auto payload = document.FindMember("payload");
    if (payload == document.MemberEnd() || !payload->value.IsObject()) return Refuse();
    const rapidjson::Value& answer = payload->value;
    const auto type = answer.FindMember("type");
    if (type == answer.MemberEnd() || !type->value.IsInt() || type->value.GetInt() < OVRwebserver::kFirstClientType ||
        type->value.GetInt() > OVRwebserver::kLastClientType)
        return Refuse();
    // "md5" must be a JSON string equal to the expected digest.
    if (jsonString(answer, "md5") == nullptr || jsonText(answer, "md5") != ExpectedAnswer(m_Challenge)) {
        std::cout << "Authentication failure" << std::endl;
        return Refuse();
    }
    m_ClientType = type->value.GetInt();
    m_Authenticated = true;
    m_State = kDone;
    m_Challenge = 0;
    Send(Message("[CHALLENGE] complete", "true"));
    // OnLogin raises the limits and sends the whole tree, so the client hears "[CHALLENGE]
    // complete" first.
    m_Server.OnLogin(m_Id);
}

// ---- OVRwebserver ----

OVRwebserver::OVRwebserver(OVRconfig& config) : m_Config(config) {}

OVRwebserver::~OVRwebserver() { Stop(); }

int OVRwebserver::Open(std::unique_ptr<ov5net::Transport> transport, const std::string& webRoot,
                       const std::string& address, int port, const std::string& cloudHost, int cloudPort) {
    // Open works only while the server is stopped, and it keeps the transport only when listening
    // succeeded.
    if (!m_Stop.load() || transport == nullptr) return -1;
    if (!transport->Listen(address, port, this)) {
        std::cout << "Could not start the server on port: " << port << std::endl;
        std::cout << "Probably there is already a running instance" << std::endl;
        return -1;
    }
    m_Loop = std::move(transport);
    m_WebRoot = webRoot;
    m_Config.SetOutput(this);
    m_Config.Cloud().Attach(m_Loop.get(), cloudHost, cloudPort);
    m_Stop = false;
    return 0;
}

int OVRwebserver::Initialize(std::unique_ptr<ov5net::Transport> transport, const std::string& webRoot,
                             const std::string& address, int port, const std::string& cloudHost, int cloudPort) {
    if (Open(std::move(transport), webRoot, address, port, cloudHost, cloudPort) != 0) return -1;
    StartThread();
    return 0;
}

void OVRwebserver::Worker() {
    std::cout << "WEB DONE" << std::endl;
    while (!m_Stop.load()) RunRound(kPollMs);
}

// One poll of up to maxWaitMs, then the tree's changes to the logged-in websockets; with 0 it does
// not wait.
void OVRwebserver::RunRound(int maxWaitMs) {
    m_Loop->Poll(maxWaitMs);
    m_Config.OnWebsocketInterval();
}

void OVRwebserver::Stop() {
    // The exchange makes the teardown run once. The empty task wakes the poll so the worker sees
    // the stop. The link stops before the loop shuts down and is then detached. The receive buffer
    // is freed on every call, under its mutex.
    if (!m_Stop.exchange(true)) {
        if (Joinable()) {
            m_Loop->Post([] {});
            JoinThread();
        }
        m_Config.Cloud().Stop(false);
        m_Loop->Shutdown();
        m_Config.Cloud().Attach(nullptr, std::string(), 0);
        m_Config.SetOutput(nullptr);
        m_Loop.reset();
        m_Connections.clear();
    }
    std::lock_guard<std::mutex> lock(m_ReceiveMutex);
    std::vector<char>().swap(m_ReceiveBuffer);
}

void OVRwebserver::OnHttpRequest(ov5net::ConnectionId id, const ov5net::HttpRequest& request) {
    std::cout << "HTTP request" << std::endl;
    // Without a websocket key the request is served as a file, with the shared 404 reply for
    // misses.
    if (!request.HasHeader("Sec-WebSocket-Key")) {
        std::cout << "HTTP request " << request.target << std::endl;
        m_Loop->ServeFile(id, m_WebRoot, request.target, std::string(), NotFound());
        return;
    }
    if (!m_Loop->UpgradeToWebsocket(id)) return;
    std::cout << "Connected" << std::endl;
    // The small login limits hold until OnLogin raises them.
    m_Loop->SetWebsocketLimits(id, {kLoginMessageBytes, kLoginSendQueueBytes});
    // Only the first websocket is remembered by index; the others still log in and work.
    const int index = m_FirstTaken ? -1 : 0;
    m_FirstTaken = true;
    auto connection = std::make_unique<OVRwebsocketConnection>(*this, id, index);
    OVRwebsocketConnection* added = connection.get();
    m_Connections.emplace(id, std::move(connection));
    std::cout << "Connect" << std::endl;
    added->CRA(NoDocument());
}

void OVRwebserver::OnLogin(ov5net::ConnectionId id) {
    m_Loop->SetWebsocketLimits(id, {ov5net::kMaxWebsocketMessageBytes, ov5net::kMaxSendQueueBytes});
    m_Config.OnNewWebsocketConnection(id);
}

// Unknown ids are ignored. The parser takes a NUL-ended text, so the message is copied with a
// trailing NUL; the buffer grows only when too small, e.g. 5000 bytes into 2000 gives 6024. A
// failed parse drops the message.
void OVRwebserver::OnWebsocketMessage(ov5net::ConnectionId id, const char* data, std::size_t size) {
    const auto found = m_Connections.find(id);
    if (found == m_Connections.end()) return;
    OVRwebsocketConnection* connection = found->second.get();
    std::lock_guard<std::mutex> lock(m_ReceiveMutex);
    if (m_ReceiveBuffer.size() < size + 1) m_ReceiveBuffer.resize(size + 1024);
    std::memcpy(m_ReceiveBuffer.data(), data, size);
    m_ReceiveBuffer[size] = '\0';
    if (m_Parser.Parse(m_ReceiveBuffer.data(), true) != 0) return;
    if (connection->IsAuthenticated()) {
        m_Config.OnWebsocketCommand(m_Parser);
    } else {
        connection->CRA(m_Parser);
    }
}

void OVRwebserver::OnWebsocketClosed(ov5net::ConnectionId id) {
    std::cout << "Close" << std::endl;
    const auto found = m_Connections.find(id);
    if (found == m_Connections.end()) return;
    const bool loggedIn = found->second->IsAuthenticated();
    // Frees index 0 for the next websocket to be upgraded.
    if (found->second->Index() == 0) m_FirstTaken = false;
    m_Connections.erase(found);
    // Closing a front end that logged in ends the remote session; a websocket
    // that never logged in has no say in it.
    if (loggedIn) m_Config.Cloud().Close();
}

void OVRwebserver::SendText(ov5net::ConnectionId id, const std::string& text) {
    if (m_Loop) m_Loop->SendText(id, std::make_shared<const std::string>(text), ov5net::TextKind::kPlain);
}

void OVRwebserver::CloseWebsocket(ov5net::ConnectionId id) {
    if (m_Loop) m_Loop->CloseWebsocket(id);
}

// Id 0 sends to every logged-in websocket, any other id only to that one, and only when it has
// logged in; all of them share one copy of the text.
void OVRwebserver::SendLocal(ov5net::ConnectionId id, const std::string& text) {
    if (!m_Loop) return;
    const auto shared = std::make_shared<const std::string>(text);
    for (const auto& [connectionId, connection] : m_Connections) {
        // Only front ends that logged in see the remote server's texts.
        if (!connection->IsAuthenticated() || (id != 0 && id != connectionId)) continue;
        m_Loop->SendText(connectionId, shared, ov5net::TextKind::kPlain);
    }
}

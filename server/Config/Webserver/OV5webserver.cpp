/*
 * Runs the web service on one thread around an ov5net::Transport loop. Plain HTTP requests get
 * monitoring answers, console pages, files or a fixed 404 page. Websocket upgrades become
 * OV5webserverConnection objects, which must answer a challenge before their commands reach the
 * command protocol; slaves must also exchange proofs over TLS. Logged-in connections hold slots,
 * clients that proved no password are bounded, and such a client can lose its slot to one that
 * proved a password. Other threads reach the loop only by posting work under m_LoopMutex and read
 * the slot table under m_TableMutex. Large messages are parsed on an aside thread and handed back
 * to the web thread in arrival order.
 */
#include "OV5webserver.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include "BaseSocket.h"
#include "HmacSha256.h"
#include "OV5audioLevels.h"
#include "OV5configAccessLevel.h"
#include "OV5configSettings.h"
#include "OV5consoleRequests.h"
#include "OV5constants.h"
#include "OV5net.h"
#include "OV5serverProof.h"
#include "BaseSocket.h"
#include "Random.h"
#include "jsJson.h"

namespace {

// Requests carrying this text anywhere in their headers or body are served files; others get the
// 404 page.
const char kClientMarker[] = "orv-client";
const char kManualPath[] = "/manual/";
const char kEditorPath[] = "/assets/monaco-editor/";
constexpr size_t kNotFoundPageBytes = 2099;

// The page every request without the client marker gets: our mark in white
// on green, filling the window.
const char kNotFoundPageText[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Not found</title>
<style>
html, body { margin: 0; height: 100%; background: hsl(120, 100%, 25%); }
svg { display: block; width: 100%; height: 100%; }
</style>
</head>
<body>
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 200" preserveAspectRatio="xMidYMid meet" role="img" aria-label="Not found">
<g fill="none" stroke="#fff" stroke-width="7" stroke-linecap="round">
<circle cx="100" cy="100" r="22"/>
<path d="M62 72a46 46 0 0 0 0 56"/>
<path d="M138 72a46 46 0 0 1 0 56"/>
<path d="M42 52a74 74 0 0 0 0 96"/>
<path d="M158 52a74 74 0 0 1 0 96"/>
</g>
<circle cx="100" cy="100" r="9" fill="#fff"/>
</svg>
)PAGE";
const char kNotFoundPageEnd[] = "\n</body>\n</html>\n";

// The page padded with a comment to its fixed length.
std::string NotFoundPage() {
    const std::string comment = "<!-- not found -->";
    std::string page = kNotFoundPageText;
    const size_t used = page.size() + std::strlen(kNotFoundPageEnd) + std::strlen("<!--") + std::strlen("-->");
    page += "<!--";
    page.append(kNotFoundPageBytes - used, ' ');
    page += "-->";
    page += kNotFoundPageEnd;
    return page;
}

std::shared_ptr<const std::string> NotFoundAnswer() {
    // Built once, on the first call (the static's initialization is thread-safe), and the same
    // shared text is returned to every request after that.
    static const std::shared_ptr<const std::string> answer = [] {
        const std::string page = NotFoundPage();
        return std::make_shared<const std::string>(
            "HTTP/1.1 404 NOT FOUND\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
            "\r\n\r\n" + page);
    }();
    return answer;
}

// The client marker may stand in any header line; searching from the first
// header line to the end of the received text covers every later line too.
bool HasClientMarker(const ov5net::HttpRequest& request) {
    // A request without headers never matches, even when its body holds the marker.
    if (request.headers.empty()) return false;
    return (request.HeaderLines() + "\r\n" + request.body).find(kClientMarker) != std::string::npos;
}

// Documentation and editor files are served to every browser: only paths
// below their folders, so naming one in a query or a header opens nothing else.
bool IsOpenPath(const ov5net::HttpRequest& request) {
    // rfind with position 0 is a starts-with test: "/manual/intro.html" passes, while
    // "/x?/manual/" does not.
    return request.target.rfind(kManualPath, 0) == 0 || request.target.rfind(kEditorPath, 0) == 0;
}

// What a slave's login is checked against: whether a configuration password
// is set, and the 16 bytes of its hash that key the proofs.
struct SlaveLoginKey {
    bool passwordSet = false;
    unsigned char hash[16] = {};
};

// The key is read under the configuration mutex. Without settings, passwordSet stays false.
SlaveLoginKey ReadSlaveLoginKey(OV5config& config) {
    SlaveLoginKey key;
    std::lock_guard<std::mutex> lock(config.ConfigMutex());
    OV5configSettings* settings = config.Settings();
    if (settings == nullptr) return key;
    key.passwordSet = !settings->CheckDefaultConfigPassword();
    ov5proof::HashBytes(settings->GetConfigPasswordHashString(), key.hash);
    return key;
}

// A new connection's access follows the configuration's passwords.
std::unique_ptr<OV5configAccessLevel> NewAccessLevel(OV5config& config) {
    std::lock_guard<std::mutex> lock(config.ConfigMutex());
    // Built under the configuration mutex because the access level reads the configuration when it
    // is made.
    return std::make_unique<OV5configAccessLevel>(config);
}

// Used while no protocol is installed, so Protocol() always returns an object that can be called.
OV5commandProtocol& DefaultProtocol() {
    static OV5commandProtocol protocol;
    return protocol;
}

// Used while no registry is installed, so slave logins and closes always have a registry to call.
OV5slaveRegistry& DefaultSlaveRegistry() {
    static OV5slaveRegistry registry;
    return registry;
}

// A text whose first message is "[CONFIG] complete" carries the whole tree
// (at login and at every full refresh) and makes any earlier one obsolete.
bool IsWholeTree(const std::string& text) {
    static const char kPrefix[] = "[\n{ \"type\":\"[CONFIG] complete\"";
    // sizeof minus one leaves out the terminator. A text shorter than the prefix compares unequal
    // and is not treated as a whole tree.
    return text.compare(0, sizeof(kPrefix) - 1, kPrefix) == 0;
}

std::shared_ptr<const std::string> ForbiddenAnswer() {
    // Connection: close, so a refused upgrade does not keep the connection open for further
    // requests.
    static const std::shared_ptr<const std::string> answer =
        std::make_shared<const std::string>("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return answer;
}

// A null JSON value: CRA needs a document, and in state kNew it ignores it and only sends the
// challenge.
const rapidjson::Value& NoDocument() {
    static const rapidjson::Value none;
    return none;
}

// Whole seconds, rounded up, for the log.
long long Seconds(std::chrono::milliseconds wait) { return (wait.count() + 999) / 1000; }

std::string AddressText(unsigned address) { return BaseSocket::AddressToString(address); }

}  // namespace

// Builds `[ { "type":T,"payload":P } ]` with line breaks. The type is inserted as is, and the
// payload must already be JSON text.
std::string OV5websocketMessage(const std::string& type, const std::string& payload) {
    return "[\n{ \"type\":\"" + type + "\",\"payload\":" + payload + "}\n]";
}

bool OV5seesPasswordHashes(OV5connection* connection) {
    // A slave holds the configuration as its master does only once it proved
    // a configuration password: without one any host can log in as a slave.
    if (connection->ConnectionType() == OV5clientType::kSlaveServer) return connection->ProvedConfigPassword();
    // Other clients see password hashes only with admin access; a missing access level counts as
    // none.
    const OV5configAccessLevel* level = connection->GetAccessLevel();
    return level != nullptr && level->HasAdminAccess();
}

// The default protocol only sends the complete connection data after a login.
void OV5commandProtocol::OnNewWebsocketConnection(OV5connection* connection) { connection->SendConnectionData(true); }

// ---- OV5webserverConnection ----

OV5webserverConnection::OV5webserverConnection(OV5webserver& server, ov5net::ConnectionId id, unsigned ip)
    : m_Server(server), m_Id(id), m_Ip(ip), m_Created(server.Now()), m_AccessLevel(NewAccessLevel(server.Config())) {}

OV5webserverConnection::~OV5webserverConnection() = default;

OV5configAccessLevel* OV5webserverConnection::GetAccessLevel() { return m_AccessLevel.get(); }

// A null or empty text is ignored; anything else is copied into a shared string before it is
// queued.
void OV5webserverConnection::SendData(const char* text, unsigned length) {
    if (text == nullptr || length == 0) return;
    SendShared(std::make_shared<const std::string>(text, length));
}

void OV5webserverConnection::SendData(jsStringBuffer& buffer) {
    if (buffer.IsEmpty()) return;
    SendData(buffer.GetText(), buffer.Length());
}

// Every send by a connection goes through the server's QueueText, which performs the send on the
// web thread.
void OV5webserverConnection::SendShared(std::shared_ptr<const std::string> text, ov5net::TextKind kind) {
    m_Server.QueueText(m_Id, std::move(text), kind);
}

std::string OV5connectionDataText(OV5configAccessLevel& level, bool complete) {
    jsStringBuffer payload(256);
    payload += "{\n";
    level.GetJson(payload, 0, false, false, 1, -1);
    payload += "}\n";
    return OV5websocketMessage(complete ? "[CONNECTION] complete" : "[CONNECTION] update", payload.ToString());
}

void OV5webserverConnection::SendConnectionData(bool complete) {
    const std::string text = OV5connectionDataText(*m_AccessLevel, complete);
    SendData(text.data(), static_cast<unsigned>(text.size()));
}

void OV5webserverConnection::SendCommand(const char* type) {
    const std::string text = OV5websocketMessage(type, "{}\n");
    SendData(text.data(), static_cast<unsigned>(text.size()));
}

// The check comes before m_Closing is set, so a second close() does not forget the slave again; it
// only asks the loop once more to close.
void OV5webserverConnection::close() {
    // The slave's entry goes once: here, or when the peer closes first.
    if (m_ClientType == OV5clientType::kSlaveServer && !m_Closing) m_Server.SlaveRegistry().ForgetSlave(this);
    m_Closing = true;
    m_Server.CloseConnection(m_Id);
}

// Proved means logged in and one of three things: a password proved, a slave that passed its
// proof, or admin access (given without a password when none is set). A front end that only
// answered the challenge is not proved.
bool OV5webserverConnection::IsProved() const {
    return m_Authenticated && (m_PasswordProved || m_ClientType == OV5clientType::kSlaveServer ||
                               (m_AccessLevel != nullptr && m_AccessLevel->HasAdminAccess()));
}

bool OV5webserverConnection::MayCheckPasswords() { return m_Server.MayCheckPasswords(*this); }

void OV5webserverConnection::PasswordsChecked(const OV5loginOutcome& outcome) {
    m_Server.OnPasswordsChecked(*this, outcome);
}

bool OV5webserverConnection::LoginOverdue(std::chrono::steady_clock::time_point now,
                                          std::chrono::milliseconds timeout) const {
    // Overdue means no login yet, no close started, and older than the timeout since the object
    // was created.
    return !m_Authenticated && !m_Closing && now - m_Created > timeout;
}

// State machine: kNew sends the challenge, kChallengeSent checks the answer, and
// kSlaveProofExpected checks a slave's proof. Once logged in or in kDone, messages are ignored
// here.
void OV5webserverConnection::CRA(const rapidjson::Value& document) {
    if (m_Authenticated || m_State == kDone) return;
    if (m_State == kNew) {
        SendChallenge();
        return;
    }
    if (m_State == kSlaveProofExpected) {
        CheckSlaveProof(document);
        return;
    }
    CheckAnswer(document);
}

void OV5webserverConnection::SendChallenge() {
    // A new challenge from 0 to 32767 for each attempt, kept to check the answer.
    m_Challenge = getRandomInt(0, 32767);
    const std::string text = OV5websocketMessage("[CHALLENGE] value", std::to_string(m_Challenge));
    SendData(text.data(), static_cast<unsigned>(text.size()));
    m_State = kChallengeSent;
}

void OV5webserverConnection::CheckAnswer(const rapidjson::Value& document) {
    // Every malformed step closes the connection at once, and the peer is told no reason.
    if (!document.IsObject() || jsonText(document, "type") != "[CHALLENGE] return") {
        close();
        return;
    }
    const auto payload = document.FindMember("payload");
    if (payload == document.MemberEnd() || !payload->value.IsObject()) {
        close();
        return;
    }
    const rapidjson::Value& answer = payload->value;
    const auto md5 = answer.FindMember("md5");
    const auto type = answer.FindMember("type");
    // The type must be an int from kClientTypeFirst to kClientTypeLast before the cast below, so
    // m_ClientType only takes a value in that range.
    if (md5 == answer.MemberEnd() || !md5->value.IsString() || type == answer.MemberEnd() || !type->value.IsInt() ||
        type->value.GetInt() < kClientTypeFirst || type->value.GetInt() > kClientTypeLast) {
        close();
        return;
    }
    // The answer must match the one derived from the challenge sent; a mismatch closes the
    // connection.
    if (jsonText(answer, "md5") != ov5constants::ChallengeAnswer(m_Challenge)) {
        close();
        return;
    }
    m_ClientType = static_cast<OV5clientType>(type->value.GetInt());
    if (m_ClientType == OV5clientType::kSlaveServer) {
        // A slave is not logged in yet; it must still prove the configuration password.
        AnswerSlave(answer);
        return;
    }
    CompleteLogin();
}

void OV5webserverConnection::AnswerSlave(const rapidjson::Value& answer) {
    m_SlaveUserName = jsonText(answer, "username");
    m_SlaveVersion = jsonText(answer, "version");
    const std::string who = BaseSocket::AddressToString(m_Ip) + " (" + m_SlaveUserName + ")";
    // Everything a slave is sent, the stored hashes too, and the passwords of
    // its front ends' logins cross this connection: never in plain.
    const std::string endPoint = m_Server.TlsEndPoint(m_Id);
    // An empty end point means the connection is plain, and then the slave is refused before any
    // nonce is used.
    if (endPoint.empty()) {
        RefuseSlave(who +
                    " tried to link as a slave without TLS; servers link over TLS only (is it of the "
                    "previous version?)");
        return;
    }
    const std::string nonce = jsonText(answer, "nonce");
    // The slave's nonce must pass IsNonce; the connection stays open and the slave may answer the
    // challenge again.
    if (!ov5proof::IsNonce(nonce)) {
        RefuseSlave(who + " sent no nonce to prove the configuration password with");
        return;
    }
    // This server proves itself first, over the slave's nonce and its own;
    // the slave answers with its proof over both.
    const SlaveLoginKey key = ReadSlaveLoginKey(m_Server.Config());
    // Both nonces are kept until the proof arrives, because the slave's proof is checked over the
    // same pair.
    m_SlaveNonce = nonce;
    m_MasterNonce = ov5proof::NewNonce();
    // Keyed by the password hash and bound to this TLS end point and both nonces.
    const std::string proof = ov5proof::MasterProof(key.hash, endPoint, m_SlaveNonce, m_MasterNonce);
    const std::string text = OV5websocketMessage("[CHALLENGE] master proof",
                                                 "{\"nonce\":\"" + m_MasterNonce + "\",\"proof\":\"" + proof + "\"}");
    SendData(text.data(), static_cast<unsigned>(text.size()));
    // The next message must be the slave's proof.
    m_State = kSlaveProofExpected;
}

void OV5webserverConnection::CheckSlaveProof(const rapidjson::Value& document) {
    const rapidjson::Value* proof = nullptr;
    // The proof is taken only from a "[CHALLENGE] slave proof" object whose payload holds one;
    // anything else closes the connection.
    if (document.IsObject() && jsonText(document, "type") == "[CHALLENGE] slave proof") {
        const auto payload = document.FindMember("payload");
        if (payload != document.MemberEnd() && payload->value.IsObject()) proof = jsonString(payload->value, "proof");
    }
    if (proof == nullptr) {
        close();
        return;
    }
    // While the address must wait, the proof is not checked: the nonces are dropped and the state
    // goes back to kChallengeSent, so a new attempt starts over with fresh nonces.
    if (!MaySlaveBeChecked()) {
        m_SlaveNonce.clear();
        m_MasterNonce.clear();
        m_State = kChallengeSent;
        RefuseSlave(BaseSocket::AddressToString(m_Ip) + " (" + m_SlaveUserName +
                    ") waits after wrong proofs of the configuration password");
        return;
    }
    const SlaveLoginKey key = ReadSlaveLoginKey(m_Server.Config());
    // Computed over the same end point and nonces that were used for this server's own proof.
    const std::string expected =
        ov5proof::SlaveProof(key.hash, m_Server.TlsEndPoint(m_Id), m_SlaveNonce, m_MasterNonce);
    const bool proved = ConstantTimeEqual(std::string(proof->GetString(), proof->GetStringLength()), expected);
    m_SlaveNonce.clear();
    m_MasterNonce.clear();
    // A wrong proof: the slave may answer the challenge again and gets new nonces.
    m_State = kChallengeSent;
    if (!proved) {
        // Counted as a wrong password for this address, so the login limiter slows repeated
        // guesses.
        m_Server.OnPasswordWrong(*this, "configuration password of a slave server");
        RefuseSlave(BaseSocket::AddressToString(m_Ip) + " (" + m_SlaveUserName +
                    ") did not prove the configuration password");
        return;
    }
    // Without a configuration password the key is the hash of the empty
    // one, which anyone can work out: the slave proved only that it knows
    // the configuration's identifier, and is sent no stored hash.
    m_ProvedConfigPassword = key.passwordSet;
    // Registered before CompleteLogin, so the registry holds the slave when the protocol first
    // hears of the connection.
    m_Server.SlaveRegistry().RegisterSlave(this, m_SlaveUserName, m_SlaveVersion);
    CompleteLogin();
}

bool OV5webserverConnection::MaySlaveBeChecked() {
    if (m_Server.MayCheckPasswords(*this)) return true;
    m_Server.OnPasswordRefused(*this);
    return false;
}

// The connection is not closed here. "[CHALLENGE] failed" is sent, and a peer that never logs in
// is closed by CloseOverdueLogins. The error names the slave's user name as its path.
void OV5webserverConnection::RefuseSlave(const std::string& reason) {
    std::cout << "Server link refused: " << reason << std::endl;
    m_Server.Config().ThrowError(OV5errorCode::kJoinFailed, m_SlaveUserName, reason);
    const std::string text = OV5websocketMessage("[CHALLENGE] failed", "false");
    SendData(text.data(), static_cast<unsigned>(text.size()));
}

// Order: flag, reply, state and cleared challenge first. OnLogin then gives the connection its
// message bound and a slot, and only after that does the protocol send its first data.
void OV5webserverConnection::CompleteLogin() {
    m_Authenticated = true;
    const std::string text = OV5websocketMessage("[CHALLENGE] complete", "true");
    SendData(text.data(), static_cast<unsigned>(text.size()));
    m_State = kDone;
    m_Challenge = 0;
    m_Server.OnLogin(this);
    m_Server.Protocol().OnNewWebsocketConnection(this);
}

// ---- OV5webserver ----

OV5webserver::OV5webserver() : OV5webserver([] { return std::chrono::steady_clock::now(); }) {}

// The clock is injected so that time-outs and ages can be driven by the caller.
OV5webserver::OV5webserver(Clock clock) : m_Clock(std::move(clock)) {}

// Stop runs once at most, so destruction after an explicit Stop does nothing more than free the
// receive buffer.
OV5webserver::~OV5webserver() { Stop(); }

int OV5webserver::Listen(OV5config& config, std::unique_ptr<ov5net::Transport> transport, const std::string& webRoot,
                         int port) {
    // A running server or a null transport is refused with -1 and nothing changed.
    if (IsRunning() || transport == nullptr) return -1;
    // Listens on every IPv4 address. If listening fails, the transport is dropped and nothing is
    // stored.
    if (!transport->Listen("0.0.0.0", port, this)) return -1;
    m_WebRoot = webRoot;
    // No header lets other sites' pages read the files: the console and the
    // front end are served from here and need none.
    m_ExtraHeaders.clear();
    {
        std::lock_guard<std::mutex> lock(m_LoopMutex);
        // Stored under m_LoopMutex because other threads post through the pointer.
        m_Loop = std::move(transport);
    }
    m_Config = &config;
    // The server becomes the root's message sink and access hooks until Stop takes both back.
    config.SetMessageSink(this);
    config.Hooks().Install<OV5accessHooks>(this);
    // Both flags are cleared so that a stopped server can listen again.
    m_AsideStop = false;
    m_Stop = false;
    return 0;
}

int OV5webserver::Open(OV5config& config, std::unique_ptr<ov5net::Transport> transport, const std::string& webRoot,
                       int port) {
    if (Listen(config, std::move(transport), webRoot, port) != 0) return -1;
    // No thread is started: the calling thread owns the loop, so OnWebThread is true there and
    // work it asks for runs at once.
    m_LoopOwner = std::this_thread::get_id();
    m_LastRound = m_Clock();
    return 0;
}

int OV5webserver::Initialize(OV5config& config, std::unique_ptr<ov5net::Transport> transport,
                             const std::string& webRoot, int port) {
    if (Listen(config, std::move(transport), webRoot, port) != 0) return -1;
    // A fresh promise for each start; Worker fulfils it after its first output line.
    m_Started = std::promise<void>();
    std::future<void> started = m_Started.get_future();
    StartThread();
    // The web thread's first line comes before anything the caller prints next.
    started.wait();
    return 0;
}

// exchange makes only the first call tear down. Every call still frees the receive buffer below.
void OV5webserver::Stop() {
    if (!m_Stop.exchange(true)) {
        // A message parsed aside ends its parse at once and is not run.
        StopParseAside();
        // Without a web thread (after Open) there is nothing to wake or join.
        if (Joinable()) {
            {
                std::lock_guard<std::mutex> lock(m_LoopMutex);
                m_Loop->Post([] {});  // wakes the poll at once
            }
            JoinThread();
        }
        m_Config->SetMessageSink(nullptr);
        m_Config->Hooks().Install<OV5accessHooks>(nullptr);
        // From here the stopping thread counts as the web thread, so RunOnWebThread runs work
        // inline instead of posting to a loop that is going away.
        m_LoopOwner = std::this_thread::get_id();
        m_RemoteLink.Shutdown();
        // Other threads find no loop from here on and drop their texts. The
        // close handling runs without the loop mutex, as it may take the
        // configuration mutex, which threads that post already hold.
        std::unique_ptr<ov5net::Transport> loop;
        {
            std::lock_guard<std::mutex> lock(m_LoopMutex);
            // Moved out under the mutex: from then on PostToWebThread and RunOnWebThread find no
            // loop and drop their work.
            loop = std::move(m_Loop);
        }
        m_LoopOwner = std::this_thread::get_id();
        // Shutdown's close events run with m_Loop already null, so any sends they cause are
        // dropped.
        loop->Shutdown();
        loop.reset();
        m_ParsingAside.clear();
        m_AsideBytes = 0;
        // No thread owns the loop after this, so OnWebThread is false everywhere.
        m_LoopOwner = std::thread::id();
        m_Config = nullptr;
    }
    // Taken under the receive mutex because HeldReceiveBytes may read the buffer from another
    // thread; swapping with an empty vector frees its memory.
    std::lock_guard<std::mutex> lock(m_ReceiveMutex);
    std::vector<char>().swap(m_ReceiveBuffer);
}

void OV5webserver::Worker() {
    // Ownership is set before the start is signalled, so Initialize returns only once OnWebThread
    // holds on this thread.
    m_LoopOwner = std::this_thread::get_id();
    std::cout << "WEB DONE" << std::endl;
    m_Started.set_value();
    m_LastRound = m_Clock();
    while (!m_Stop.load()) RunRound(kPollMs);
    m_LoopOwner = std::thread::id();
}

void OV5webserver::RunRound(int maxWaitMs) {
    // Each round waits at most maxWaitMs for events, so periodic work runs at least that often.
    m_Loop->Poll(maxWaitMs);
    PeriodicWork();
}

void OV5webserver::PeriodicWork() {
    const auto now = m_Clock();
    // Time since the previous round: rounds 120 ms apart tick the audio levels by 120.
    const auto elapsedMs =
        static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_LastRound).count());
    m_LastRound = now;
    // Skipped (and the time kept) while the root is busy.
    m_Config->AudioLevels().Tick(elapsedMs, m_Config->ConfigMutex(), m_Config->IsBusy());
    m_RemoteLink.Poll();
    Protocol().OnWebsocketInterval();
    // Every slot holding a connection gets its access level checked once per round.
    for (OV5connection* connection : m_Slots) {
        if (connection != nullptr) Protocol().OnWebsocketConnectionLevelCheck(connection);
    }
    CloseOverdueLogins(now);
}

void OV5webserver::CloseOverdueLogins(std::chrono::steady_clock::time_point now) {
    const std::chrono::milliseconds timeout(kLoginTimeoutMs);
    for (const auto& [id, connection] : m_Connections) {
        // Two cases. No login within kLoginTimeoutMs of opening, or logged in without proof and
        // silent longer than the unproved idle time-out: with 10 minutes, a client last heard 11
        // minutes ago is closed.
        if (connection->LoginOverdue(now, timeout)) {
            connection->close();
        } else if (connection->IsAuthenticated() && !connection->IsClosing() && !connection->IsProved() &&
                   now - connection->LastMessage() > m_Unproved.idleTimeout) {
            std::cout << "Closing a client at " << AddressText(connection->GetIp())
                      << " that proved no password and sent nothing for " << Seconds(m_Unproved.idleTimeout) << " s"
                      << std::endl;
            connection->close();
        }
    }
}

// m_LoopOwner is atomic, so any thread may ask.
bool OV5webserver::OnWebThread() const { return m_LoopOwner.load() == std::this_thread::get_id(); }

void OV5webserver::RunOnWebThread(std::function<void()> work) {
    // On the web thread the work runs at once; elsewhere it is posted, and it is dropped while
    // there is no loop.
    if (OnWebThread()) {
        work();
        return;
    }
    std::lock_guard<std::mutex> lock(m_LoopMutex);
    if (m_Loop) m_Loop->Post(std::move(work));
}

void OV5webserver::PostToWebThread(std::function<void()> work) {
    // Always posted, even from the web thread, so the work runs after the current event and not
    // inside it.
    std::lock_guard<std::mutex> lock(m_LoopMutex);
    if (m_Loop) m_Loop->Post(std::move(work));
}

// 0 while there is no loop.
unsigned OV5webserver::LocalAddress(ov5net::ConnectionId id) const { return m_Loop ? m_Loop->LocalAddress(id) : 0; }

std::string OV5webserver::TlsEndPoint(ov5net::ConnectionId id) const {
    return m_Loop ? m_Loop->TlsEndPoint(id) : std::string();
}

void OV5webserver::OnPlainConnectionRefused(unsigned peer) {
    // Told once a minute per address: a client that retries must not fill the log.
    const auto now = Now();
    const auto told = m_PlainRefusalsTold.find(peer);
    // A peer told about within kRefusalLogInterval is not logged again.
    if (told != m_PlainRefusalsTold.end() && now - told->second < kRefusalLogInterval) return;
    // The whole map is cleared when full, so it cannot grow without bound; peers may then be
    // logged again early.
    if (m_PlainRefusalsTold.size() >= kMaxRefusalsRemembered) m_PlainRefusalsTold.clear();
    m_PlainRefusalsTold[peer] = now;
    std::cout << "Refused a plain connection from " << BaseSocket::AddressToString(peer)
              << ": this port takes TLS only (a server of the previous version links in plain)" << std::endl;
}

ov5net::ConnectionId OV5webserver::ConnectClient(const ov5net::ClientTarget& target, ov5net::EventHandler* handler) {
    // Only the web thread may open client connections; 0 means none was opened.
    if (!OnWebThread() || !m_Loop) return 0;
    return m_Loop->ConnectClient(target, handler);
}

OV5commandProtocol& OV5webserver::Protocol() {
    // Atomic pointer, so the protocol may be installed from another thread; null falls back to the
    // default.
    OV5commandProtocol* protocol = m_Protocol.load();
    return protocol != nullptr ? *protocol : DefaultProtocol();
}

OV5slaveRegistry& OV5webserver::SlaveRegistry() {
    OV5slaveRegistry* registry = m_SlaveRegistry.load();
    return registry != nullptr ? *registry : DefaultSlaveRegistry();
}

// ---- events of the loop ----

void OV5webserver::OnHttpRequest(ov5net::ConnectionId id, const ov5net::HttpRequest& request) {
    // Upgrade requests are recognised by their Sec-WebSocket-Key header; everything else is served
    // as HTTP.
    if (request.HasHeader("Sec-WebSocket-Key")) {
        if (!OriginAllowed(id, request)) {
            m_Loop->SendRaw(id, ForbiddenAnswer());
            return;
        }
        // The connection object is made only when the loop accepted the upgrade.
        if (m_Loop->UpgradeToWebsocket(id)) OnNewWebsocket(id);
        return;
    }
    ServeRequest(id, request);
}

bool OV5webserver::OriginAllowed(ov5net::ConnectionId id, const ov5net::HttpRequest& request) {
    // Requests without an Origin header, as non-browser clients send, are allowed.
    if (!request.HasHeader("Origin")) return true;
    const std::string origin = request.HeaderValue("Origin");
    if (OV5originAllowed(m_Origins, origin, request.HeaderValue("Host"), m_Loop->LocalAddress(id))) return true;
    constexpr size_t kRefusedOriginsPrinted = 64;
    // At most 64 distinct refused origins are logged, each once, and cut to 200 characters.
    if (m_RefusedOrigins.size() < kRefusedOriginsPrinted && m_RefusedOrigins.insert(origin).second) {
        std::cout << "Websocket refused: the page of " << origin.substr(0, 200)
                  << " is not this server's (OV5_ALLOWED_ORIGINS lists further origins)" << std::endl;
    }
    return false;
}

std::shared_ptr<const std::string> OV5webserver::MonitoringAnswer(const ov5net::HttpRequest& request) {
    // Only GET is answered here; other methods fall through to normal serving.
    if (request.method != "GET") return nullptr;
    const std::string path = ov5monitoring::PathOf(request.target);
    if (path == ov5monitoring::kHealthPath) {
        const auto now = m_Clock();
        const auto age = [&](std::chrono::steady_clock::time_point tick) {
            // A timer thread marks its start; until then it has no tick at all.
            if (tick == std::chrono::steady_clock::time_point{}) return -1LL;
            return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - tick).count());
        };
        // Answering, the web thread is in a round of its own.
        std::vector<ov5monitoring::ThreadAge> threads{{"web", age(m_LastRound)}};
        for (const auto& [name, lastTick] : m_MonitoredThreads) threads.push_back({name, age(lastTick())});
        std::vector<std::string> warnings;
        if (m_Certificate) {
            const std::string certificate = ov5monitoring::CertificateWarning(
                m_Certificate->first, m_Certificate->second, static_cast<long long>(std::time(nullptr)));
            if (!certificate.empty()) warnings.push_back(certificate);
        }
        return ov5monitoring::HealthAnswer(threads, warnings);
    }
    // With metrics off, the path falls through and gets the 404 page unless the request carries
    // the marker.
    if (path == ov5monitoring::kMetricsPath && m_MetricsEnabled) return ov5monitoring::MetricsAnswer(GatherFigures());
    return nullptr;
}

ov5monitoring::Figures OV5webserver::GatherFigures() {
    ov5monitoring::Figures figures;
    {
        std::lock_guard<std::mutex> lock(m_Config->ConfigMutex());
        // The status bar keeps these counts; reading them walks nothing.
        if (jsObject* bar = m_Config->Statusbar()) {
            const auto count = [bar](const char* path) { return bar->FindChildByKey(path)->GetInt(0); };
            const int networkTotal = count("Network/total");
            figures.networkLost = count("Network/lost");
            // Linked is total minus lost: 10 known and 3 lost give 7.
            figures.networkLinked = networkTotal - figures.networkLost;
            figures.networkForeign = count("Network/notAdopted");
            const int usbTotal = count("Usb/total");
            figures.usbLost = count("Usb/lost");
            figures.usbConnected = usbTotal - figures.usbLost;
        }
    }
    {
        // Counted under the table mutex; foreign connections count as logged in.
        std::lock_guard<std::mutex> lock(m_TableMutex);
        for (const auto& [id, connection] : m_Connections) {
            if (connection->IsAuthenticated()) ++figures.clientsLoggedIn;
        }
        figures.clientsLoggedIn += static_cast<int>(m_Foreign.size());
        for (const OV5connection* slot : m_Slots) {
            if (slot != nullptr) ++figures.slotsUsed;
        }
    }
    figures.slots = kConnectionSlots;
    figures.websocketMessagesIn = m_MessagesIn;
    figures.websocketBytesIn = m_BytesIn;
    figures.websocketMessagesOut = m_MessagesOut;
    figures.websocketBytesOut = m_BytesOut;
    // 0 while there is no loop.
    figures.websocketReceivingBytes = m_Loop ? m_Loop->ReceivingBytes() : 0;
    figures.loginFailures = m_LoginFailures;
    figures.loginsRefused = m_LoginsRefused;
    OV5serviceCounters& counters = m_Config->Counters();
    figures.pushes = counters.pushes;
    figures.imageBytes = counters.imageBytes;
    figures.compiles = counters.compiles;
    figures.errors = counters.Errors();
    figures.saves = counters.saves;
    figures.lastSaveSeconds = counters.lastSaveSeconds;
    figures.fileFailures = counters.FileFailureCounts();
    ov5monitoring::ReadProcessMemory(figures.residentBytes, figures.virtualBytes);
    return figures;
}

// Order: monitoring, console pages made in memory, then files for marked, open or console paths. A
// missing file also gets the 404 page.
void OV5webserver::ServeRequest(ov5net::ConnectionId id, const ov5net::HttpRequest& request) {
    if (auto answer = MonitoringAnswer(request)) {
        m_Loop->SendRaw(id, answer);
        return;
    }
    // The operator console is open to every browser, like the manual.
    if (auto answer = ov5console::MadeAnswer(request.target)) {
        m_Loop->SendRaw(id, answer);
        return;
    }
    if (HasClientMarker(request) || IsOpenPath(request) || ov5console::IsConsolePath(request.target)) {
        m_Loop->ServeFile(id, m_WebRoot, request.target, m_ExtraHeaders, NotFoundAnswer());
    } else {
        m_Loop->SendRaw(id, NotFoundAnswer());
    }
}

void OV5webserver::OnNewWebsocket(ov5net::ConnectionId id) {
    // An id already in the table is ignored.
    if (FindConnection(id) != nullptr) return;
    // Until login, messages and the send queue are held to the small login limits.
    m_Loop->SetWebsocketLimits(id, {kLoginMessageBytes, kLoginSendQueueBytes});
    auto connection = std::make_unique<OV5webserverConnection>(*this, id, m_Loop->PeerAddress(id));
    OV5webserverConnection* added = connection.get();
    {
        std::lock_guard<std::mutex> lock(m_TableMutex);
        m_Connections.emplace(id, std::move(connection));
    }
    added->CRA(NoDocument());  // sends the challenge
}

void OV5webserver::OnLogin(OV5webserverConnection* connection) {
    // The silence clock starts at login, so the unproved idle time-out counts from there.
    connection->Touch(m_Clock());
    ApplyProof(connection);
}

void OV5webserver::ApplyProof(OV5webserverConnection* connection) {
    ApplyMessageBound(connection);
    TakeSlot(connection);
}

void OV5webserver::ApplyMessageBound(OV5webserverConnection* connection) {
    // A whole configuration travels both ways once a password is proved;
    // before, only what an unproved client may send.
    const std::size_t messageBytes = connection->IsProved() ? ov5net::kMaxWebsocketMessageBytes : kUnprovedMessageBytes;
    m_Loop->SetWebsocketLimits(connection->Id(), {messageBytes, ov5net::kMaxSendQueueBytes});
}

bool OV5webserver::TakeSlot(OV5webserverConnection* connection) {
    // Unauthenticated, closing and already slotted connections take no slot.
    if (!connection->IsAuthenticated() || connection->IsClosing() || connection->ConnectionIndex() >= 0) return false;
    OV5webserverConnection* silent = nullptr;
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(m_TableMutex);
        index = FreeSlot();
        const bool proved = connection->IsProved();
        // An unproved client over its bounds gets no slot even when one is free.
        if (index >= 0 && !proved && !UnprovedMayTakeSlot(connection)) return false;
        // A proved client with no free slot takes the slot of the unproved client silent longest:
        // of two silent for 5 and 8 minutes, the 8-minute one loses its slot.
        if (index < 0 && proved && (silent = LongestSilentUnproved()) != nullptr) {
            index = silent->ConnectionIndex();
            // Its index is cleared first, so when it closes it frees no slot that now belongs to
            // the new client.
            silent->SetIndex(-1);
        }
        if (index < 0) return false;
        m_Slots[index] = connection;
        connection->SetIndex(index);
    }
    // Logging, the protocol call and the close run outside the table mutex.
    if (silent != nullptr) {
        std::cout << "Slot " << index << " of a silent client at " << AddressText(silent->GetIp())
                  << " that proved no password goes to a client at " << AddressText(connection->GetIp())
                  << " that did; the silent one is closed" << std::endl;
        Protocol().OnConnectionSlotLost(silent, index);
        silent->close();
    }
    return true;
}

bool OV5webserver::UnprovedMayTakeSlot(OV5webserverConnection* connection) const {
    int total = 0;
    int fromAddress = 0;
    for (OV5connection* slot : m_Slots) {
        // Connections of other owners are not counted against the unproved bounds.
        auto* own = dynamic_cast<OV5webserverConnection*>(slot);
        if (own == nullptr || own->IsProved()) continue;
        ++total;
        if (own->GetIp() == connection->GetIp()) ++fromAddress;
    }
    // Both must hold: with 8 slots and 4 per address, a fifth unproved client from one address is
    // refused even when only 6 are taken.
    return total < m_Unproved.slots && fromAddress < m_Unproved.slotsPerAddress;
}

OV5webserverConnection* OV5webserver::LongestSilentUnproved() const {
    OV5webserverConnection* silent = nullptr;
    for (OV5connection* slot : m_Slots) {
        auto* own = dynamic_cast<OV5webserverConnection*>(slot);
        if (own == nullptr || own->IsProved() || own->IsClosing()) continue;
        if (silent == nullptr || own->LastMessage() < silent->LastMessage()) silent = own;
    }
    return silent;
}

void OV5webserver::FillFreeSlots() {
    // Oldest first: the table is ordered by the loop's ids, which only grow.
    for (const bool proved : {true, false}) {
        for (const auto& [id, connection] : m_Connections) {
            if (!connection->IsAuthenticated() || connection->IsClosing() || connection->ConnectionIndex() >= 0 ||
                connection->IsProved() != proved) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_TableMutex);
                const int index = FreeSlot();
                // Stops once every slot is taken.
                if (index < 0) return;
                // An unproved client over its bounds is skipped and stays without a slot; later
                // ones may still fit.
                if (!proved && !UnprovedMayTakeSlot(connection.get())) continue;
                m_Slots[index] = connection.get();
                connection->SetIndex(index);
            }
            // The protocol is told outside the mutex, once the slot is held.
            Protocol().OnConnectionRefresh(connection.get());
        }
    }
}

// ---- guessing of passwords ----

bool OV5webserver::MayCheckPasswords(OV5webserverConnection& connection) {
    // Only the check flag is used; the wait is reported by OnPasswordRefused.
    return m_LoginLimiter.MayCheck(connection.GetIp(), m_Clock()).check;
}

void OV5webserver::OnPasswordsChecked(OV5webserverConnection& connection, const OV5loginOutcome& outcome) {
    // Order: refusals and wrong passwords are counted before a proof is marked.
    if (outcome.Refused() > 0) OnPasswordRefused(connection);
    if (outcome.adminWrong) OnPasswordWrong(connection, "admin password");
    if (outcome.configWrong) OnPasswordWrong(connection, "configuration password");
    if (outcome.proved) connection.MarkProved();
    // A password proved, or admin access given back with no password set.
    if (connection.IsProved() && !connection.IsClosing()) {
        const bool hadSlot = connection.ConnectionIndex() >= 0;
        ApplyProof(&connection);
        // The protocol is told only when this call gave the connection its first slot.
        if (!hadSlot && connection.ConnectionIndex() >= 0) Protocol().OnConnectionRefresh(&connection);
    }
}

void OV5webserver::OnPasswordRefused(OV5webserverConnection& connection) {
    ++m_LoginsRefused;
    const unsigned address = connection.GetIp();
    const OV5loginLimiter::Decision decision = m_LoginLimiter.MayCheck(address, m_Clock());
    // One line per wait; the refusals are counted in the metrics.
    if (!m_LoginLimiter.FirstRefusal(address)) return;
    // Seconds rounds up: a wait of 1500 ms prints 2 s.
    std::cout << "Logins from " << AddressText(address) << " refused unchecked for " << Seconds(decision.wait)
              << " s after " << decision.failures << " wrong passwords" << std::endl;
}

void OV5webserver::OnPasswordWrong(OV5webserverConnection& connection, const char* which) {
    ++m_LoginFailures;
    const unsigned address = connection.GetIp();
    // Recorded in the limiter, which returns the counts for this address and for all addresses,
    // and any wait now due.
    const OV5loginLimiter::Failure failure = m_LoginLimiter.Failed(address, m_Clock());
    std::cout << "Login from " << AddressText(address) << " failed: wrong " << which << " (" << failure.failures
              << " from this address, " << failure.totalFailures << " from all)";
    if (failure.wait.count() > 0) std::cout << "; its next is checked in " << Seconds(failure.wait) << " s";
    std::cout << std::endl;
}

void OV5webserver::OnWebsocketMessage(ov5net::ConnectionId id, const char* data, std::size_t size) {
    // Counted before any check, so messages from closing or unknown connections still show in the
    // metrics.
    ++m_MessagesIn;
    m_BytesIn += size;
    OV5webserverConnection* connection = FindConnection(id);
    // The peer may still send until it has seen the close frame; once the
    // server has decided to end a connection (a wrong answer, a login time-out)
    // nothing it sends is acted on.
    if (connection == nullptr || connection->IsClosing()) return;
    connection->Touch(m_Clock());
    // Only logged-in connections can send large messages aside; login messages are bounded by the
    // login limits and parsed here.
    if (connection->IsAuthenticated()) {
        const auto aside = m_ParsingAside.find(id);
        if (aside != m_ParsingAside.end()) {
            // Its messages run in the order they came.
            HeldBehind& held = aside->second;
            // Two caps: kMaxHeldBehindBytes for this connection and kMaxAsideBytes for all
            // connections together; crossing either closes the connection.
            if (held.bytes + size > kMaxHeldBehindBytes || m_AsideBytes + size > kMaxAsideBytes) {
                std::cout << "Closed a websocket that sent more than the server holds while its large message "
                             "was taken in"
                          << std::endl;
                connection->close();
                return;
            }
            held.bytes += size;
            m_AsideBytes += size;
            held.messages.emplace_back(data, size);
            return;
        }
        if (size >= kParseAsideBytes) {
            if (m_AsideBytes + size > kMaxAsideBytes) {
                // Refused rather than parsed here, which would hold every
                // other connection up, or held, which would take memory
                // without bound; the front end may send it again.
                RefuseMessage(connection, std::string(),
                              "Message not taken: the server is taking in " + std::to_string(m_AsideBytes) +
                                  " bytes of other large messages (at most " + std::to_string(kMaxAsideBytes) +
                                  " at once); send it again later");
                return;
            }
            // An empty entry marks the connection as waiting, so its later messages queue behind
            // this one.
            m_ParsingAside[id];
            ParseAside(id, std::string(data, size));
            return;
        }
    }
    HandleMessage(connection, data, size);
}

void OV5webserver::HandleMessage(OV5webserverConnection* connection, const char* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(m_ReceiveMutex);
    // Grown with 1024 bytes of slack and reused; the extra byte holds the terminator the parser
    // needs.
    if (m_ReceiveBuffer.size() < size + 1) m_ReceiveBuffer.resize(size + 1024);
    std::memcpy(m_ReceiveBuffer.data(), data, size);
    m_ReceiveBuffer[size] = '\0';
    // 0 is a successful parse; text that is not JSON is dropped without a reply.
    if (m_Parser.Parse(m_ReceiveBuffer.data(), true) == 0) {
        if (connection->IsAuthenticated()) {
            Protocol().OnWebsocketCommand(m_Parser, connection);
        } else {
            connection->CRA(m_Parser);
        }
    }
    // Runs after every message, so a large buffer is released at once.
    ReleaseLargeReceive();
}

void OV5webserver::RefuseMessage(OV5webserverConnection* connection, const std::string& where, const std::string& why) {
    // The connection is current only while the error is thrown, and is cleared after.
    m_Config->SetCurrentConnection(connection);
    m_Config->ThrowError(OV5errorCode::kValueTooLarge, where, why);
    m_Config->SetCurrentConnection(nullptr);
}

void OV5webserver::ParseAside(ov5net::ConnectionId id, std::string text) {
    const std::size_t size = text.size();
    std::lock_guard<std::mutex> lock(m_AsideMutex);
    // Stopping: the web thread may still take a message in its last round.
    if (m_AsideStop) return;
    m_AsideBytes += size;
    // The aside thread is started by the first large message, not at start-up.
    if (!m_AsideThread.joinable()) m_AsideThread = std::thread([this] { ParseAsideWorker(); });
    m_AsideJobs.push_back({id, std::make_shared<std::string>(std::move(text)), size});
    m_AsideWake.notify_one();
}

void OV5webserver::ParseAsideWorker() {
    for (;;) {
        AsideJob job;
        {
            std::unique_lock<std::mutex> lock(m_AsideMutex);
            // Wakes for a stop or a job. On a stop it returns at once, leaving any queued jobs.
            m_AsideWake.wait(lock, [this] { return m_AsideStop.load() || !m_AsideJobs.empty(); });
            if (m_AsideStop) return;
            job = std::move(m_AsideJobs.front());
            m_AsideJobs.pop_front();
        }
        // Parsed in place: the document points into the text, which travels with it.
        auto document =
            std::shared_ptr<jsonHandler>(new jsonHandler(), [text = job.text](jsonHandler* parsed) { delete parsed; });
        // The stop flag is passed in, so a parse in progress ends early with kErrorStopped and
        // nothing is posted.
        const int result = document->Parse(job.text->data(), true, m_AsideStop);
        if (result == jsonHandler::kErrorStopped) return;
        // Drops only the worker's reference; the deleter's copy keeps the text alive with the
        // document.
        job.text.reset();
        const bool parsed = result == 0;
        std::string where;
        std::string why;
        // The protocol sees the document alone here, never the tree.
        if (!parsed || Protocol().CheckLargeMessage(*document, where, why)) why.clear();
        // Handed back to the web thread; if the loop is gone the result is dropped.
        PostToWebThread([this, id = job.id, size = job.size, document = std::move(document), parsed, where, why] {
            OnParsedAside(id, size, document, parsed, where, why);
        });
    }
}

void OV5webserver::OnParsedAside(ov5net::ConnectionId id, std::size_t size,
                                 const std::shared_ptr<jsonHandler>& document, bool parsed, const std::string& where,
                                 const std::string& why) {
    // The message's bytes are released first, whatever becomes of it.
    m_AsideBytes -= size;
    OV5webserverConnection* connection = FindConnection(id);
    // Closed meanwhile: everything it had held back is dropped.
    if (connection == nullptr || connection->IsClosing()) {
        DropHeldBehind(id);
        return;
    }
    if (!parsed) {
        // Not JSON: dropped, as a small message would be.
    } else if (!why.empty()) {
        RefuseMessage(connection, where, why);
    } else {
        Protocol().OnWebsocketCommand(*document, connection);
    }
    // Then what the connection sent meanwhile, in order, until the next large one.
    for (;;) {
        const auto aside = m_ParsingAside.find(id);
        if (aside == m_ParsingAside.end()) return;
        connection = FindConnection(id);
        // An empty queue ends the waiting: the entry is erased, so the next message goes straight
        // to parsing.
        if (aside->second.messages.empty() || connection == nullptr || connection->IsClosing()) {
            DropHeldBehind(id);
            return;
        }
        std::string next = std::move(aside->second.messages.front());
        aside->second.messages.pop_front();
        aside->second.bytes -= next.size();
        // Each message's bytes are released as it leaves the queue.
        m_AsideBytes -= next.size();
        // A held large message is parsed aside in turn, and the rest stay held behind it.
        if (next.size() >= kParseAsideBytes) {
            ParseAside(id, std::move(next));
            return;
        }
        HandleMessage(connection, next.data(), next.size());
    }
}

void OV5webserver::DropHeldBehind(ov5net::ConnectionId id) {
    const auto aside = m_ParsingAside.find(id);
    if (aside == m_ParsingAside.end()) return;
    // The held bytes leave the total together with the entry.
    m_AsideBytes -= aside->second.bytes;
    m_ParsingAside.erase(aside);
}

void OV5webserver::StopParseAside() {
    {
        std::lock_guard<std::mutex> lock(m_AsideMutex);
        // Set under the mutex that ParseAside takes, so no job is queued afterwards; queued jobs
        // are discarded.
        m_AsideStop = true;
        m_AsideJobs.clear();
    }
    m_AsideWake.notify_all();
    // No thread starts from here on: ParseAside sees the flag under the mutex.
    if (m_AsideThread.joinable()) m_AsideThread.join();
}

void OV5webserver::ReleaseLargeReceive() {
    // A whole configuration received once would otherwise stay in memory,
    // text and document, for the life of the process.
    if (m_ReceiveBuffer.capacity() > kKeptReceiveBytes) std::vector<char>().swap(m_ReceiveBuffer);
    // The parser's memory is released by the same rule as the buffer's.
    if (m_Parser.HeldBytes() > kKeptReceiveBytes) m_Parser.Release();
}

std::size_t OV5webserver::HeldReceiveBytes() {
    std::lock_guard<std::mutex> lock(m_ReceiveMutex);
    // Capacity, not size, since the buffer keeps its largest size between messages.
    return m_ReceiveBuffer.capacity() + m_Parser.HeldBytes();
}

void OV5webserver::OnWebsocketClosed(ov5net::ConnectionId id) {
    // Held messages go first, so their bytes leave the total even if no connection is found.
    DropHeldBehind(id);
    const auto found = m_Connections.find(id);
    if (found == m_Connections.end()) return;
    OV5webserverConnection* connection = found->second.get();
    // The protocol is told while the connection is still in the table and in its slot.
    Protocol().OnWebsocketConnectionClose(connection);
    std::unique_ptr<OV5webserverConnection> closed;
    bool slotFreed = false;
    {
        std::lock_guard<std::mutex> lock(m_TableMutex);
        const int index = connection->ConnectionIndex();
        // The slot is freed only if it still holds this connection; a client that lost its slot
        // has index -1.
        if (index >= 0 && m_Slots[index] == connection) {
            m_Slots[index] = nullptr;
            slotFreed = true;
        }
        // The owning pointer is moved out so the object lives until the end of this function,
        // where it is still used.
        closed = std::move(found->second);
        m_Connections.erase(found);
    }
    // A connection this server closed forgot its slave entry then.
    if (connection->ConnectionType() == OV5clientType::kSlaveServer && !connection->IsClosing())
        SlaveRegistry().ForgetSlave(connection);
    // Freed slots are refilled outside the mutex.
    if (slotFreed) FillFreeSlots();
}

void OV5webserver::OnWebsocketError(ov5net::ConnectionId id, const std::string& reason) {
    std::cout << "Dropped the connection of a client at " << AddressText(m_Loop->PeerAddress(id)) << ": " << reason
              << std::endl;
}

// ---- sending ----

void OV5webserver::QueueText(ov5net::ConnectionId id, std::shared_ptr<const std::string> text, ov5net::TextKind kind) {
    // Counted when queued, whether or not the loop still exists to send.
    ++m_MessagesOut;
    m_BytesOut += text->size();
    // The send happens on the web thread, and is dropped if the loop is gone by then.
    RunOnWebThread([this, id, text = std::move(text), kind]() mutable {
        if (m_Loop) m_Loop->SendText(id, std::move(text), kind);
    });
}

void OV5webserver::CloseConnection(ov5net::ConnectionId id) {
    RunOnWebThread([this, id] {
        if (m_Loop) m_Loop->CloseWebsocket(id);
    });
}

std::shared_ptr<const std::string> OV5sharedText(const jsStringBuffer& buffer) {
    return std::make_shared<const std::string>(buffer.GetText(), buffer.Length());
}

std::shared_ptr<const std::string> OV5sharedText(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

void OV5webserver::SendToWebsocket(std::shared_ptr<const std::string> text, OV5connection* connection) {
    // A null or empty text sends nothing.
    if (text == nullptr || text->empty()) return;
    SendShared(std::move(text), connection);
}

void OV5webserver::SendText(OV5connection* connection, const std::string& text) {
    SendToWebsocket(OV5sharedText(text), connection);
}

void OV5webserver::SendShared(std::shared_ptr<const std::string> text, OV5connection* connection) {
    if (connection == nullptr) {
        // A broadcast with the same text for both views, so hashes follow whatever the text holds.
        RunOnWebThread([this, text = std::move(text)] { Broadcast(text, text); });
        return;
    }
    // On the web thread the pointer is current and is used directly.
    if (OnWebThread()) {
        SendToConnection(text, connection);
        return;
    }
    // Another thread may hold a connection that closes meanwhile: the text
    // travels with the connection's id (or, for a connection of another
    // owner, its serial) and finds it (or not) on the web thread.
    ov5net::ConnectionId id = 0;
    std::uint64_t foreign = 0;
    {
        std::lock_guard<std::mutex> lock(m_TableMutex);
        // The pointer is matched by scanning the owned connections under the table mutex.
        if (OV5webserverConnection* own = FindConnection(connection)) {
            id = own->Id();
        } else if (const auto found = m_Foreign.find(connection); found != m_Foreign.end()) {
            foreign = found->second;
        }
    }
    // The serial also catches a new foreign connection at the same address: registered after
    // removal, it has another serial, so the text is dropped.
    if (foreign != 0) {
        RunOnWebThread([this, connection, foreign, text = std::move(text)] {
            const auto found = m_Foreign.find(connection);
            if (found != m_Foreign.end() && found->second == foreign) SendToConnection(text, connection);
        });
        return;
    }
    // A connection found in neither table gets nothing.
    if (id == 0) return;
    RunOnWebThread([this, id, text = std::move(text)] {
        if (OV5webserverConnection* own = FindConnection(id)) SendToConnection(text, own);
    });
}

void OV5webserver::SendToConnection(const std::shared_ptr<const std::string>& text, OV5connection* connection) {
    // Texts reach only logged-in connections with configuration access.
    if (!connection->IsAuthenticated() || !HasConfigAccess(connection)) return;
    // A text over kLoadingThreshold is announced with its length first.
    if (text->size() > kLoadingThreshold) Announce(connection, static_cast<unsigned>(text->size()), true);
    Deliver(text, connection);
}

void OV5webserver::SendViews(std::shared_ptr<const std::string> withHashes,
                             std::shared_ptr<const std::string> withoutHashes) {
    RunOnWebThread([this, withHashes = std::move(withHashes), withoutHashes = std::move(withoutHashes)] {
        Broadcast(withHashes, withoutHashes);
    });
}

void OV5webserver::Broadcast(const std::shared_ptr<const std::string>& withHashes,
                             const std::shared_ptr<const std::string>& withoutHashes) {
    for (OV5connection* connection : m_Slots) {
        // Slots are taken at login; the check keeps it so should that change.
        if (connection == nullptr || !connection->IsAuthenticated()) continue;
        // The view is chosen here, on the web thread, where access changes.
        const std::shared_ptr<const std::string>& text = OV5seesPasswordHashes(connection) ? withHashes : withoutHashes;
        if (text == nullptr || text->empty()) continue;
        // Without configuration access a large text is still announced, marked as not followed,
        // and the text itself is withheld.
        const bool delivered = HasConfigAccess(connection);
        if (text->size() > kLoadingThreshold) Announce(connection, static_cast<unsigned>(text->size()), delivered);
        if (delivered) Deliver(text, connection);
    }
}

void OV5webserver::Deliver(const std::shared_ptr<const std::string>& text, OV5connection* connection) {
    if (auto* own = dynamic_cast<OV5webserverConnection*>(connection)) {
        // Own connections tag whole-tree texts; other owners' connections get the bytes through
        // SendData.
        own->SendShared(text, IsWholeTree(*text) ? ov5net::TextKind::kWholeTree : ov5net::TextKind::kPlain);
    } else {
        connection->SendData(text->data(), static_cast<unsigned>(text->size()));
    }
}

void OV5webserver::Announce(OV5connection* connection, unsigned length, bool followed) {
    auto* own = dynamic_cast<OV5webserverConnection*>(connection);
    if (own == nullptr) {
        SendLoading(connection, length);
        return;
    }
    own->SendShared(
        std::make_shared<const std::string>(OV5websocketMessage("[CONFIG] loading", std::to_string(length))),
        followed ? ov5net::TextKind::kNotice : ov5net::TextKind::kPlain);
}

void OV5webserver::SendLoading(OV5connection* connection, unsigned length) {
    const std::string text = OV5websocketMessage("[CONFIG] loading", std::to_string(length));
    connection->SendData(text.data(), static_cast<unsigned>(text.size()));
}

// A connection without an access level has none.
bool OV5webserver::HasConfigAccess(OV5connection* connection) {
    const OV5configAccessLevel* level = connection->GetAccessLevel();
    return level != nullptr && level->HasConfigAccess();
}

// ---- the connection table ----

int OV5webserver::GetFreeConnectionIndex() const {
    std::lock_guard<std::mutex> lock(m_TableMutex);
    return FreeSlot();
}

// -1 when every slot is taken. Each registration gets a new serial, which SendShared checks.
int OV5webserver::AddForeignConnection(OV5connection* connection) {
    std::lock_guard<std::mutex> lock(m_TableMutex);
    const int index = FreeSlot();
    if (index < 0) return -1;
    m_Slots[index] = connection;
    m_Foreign[connection] = ++m_ForeignSerial;
    return index;
}

void OV5webserver::RemoveForeignConnection(OV5connection* connection) {
    bool slotFreed = false;
    {
        std::lock_guard<std::mutex> lock(m_TableMutex);
        m_Foreign.erase(connection);
        // Every slot is scanned, so no stale copy of the pointer is left.
        for (OV5connection*& slot : m_Slots) {
            if (slot != connection) continue;
            slot = nullptr;
            slotFreed = true;
        }
    }
    // Refilled only while a loop exists, not during or after Stop.
    if (slotFreed && m_Loop) FillFreeSlots();
}

int OV5webserver::FreeSlot() const {
    // The lowest free index, or -1 when every slot is taken.
    for (int index = 0; index < kConnectionSlots; ++index) {
        if (m_Slots[index] == nullptr) return index;
    }
    return -1;
}

OV5webserverConnection* OV5webserver::FindConnection(ov5net::ConnectionId id) const {
    const auto found = m_Connections.find(id);
    return found == m_Connections.end() ? nullptr : found->second.get();
}

OV5webserverConnection* OV5webserver::FindConnection(const OV5connection* connection) const {
    // Linear scan over the owned connections.
    for (const auto& [id, own] : m_Connections) {
        if (own.get() == connection) return own.get();
    }
    return nullptr;
}

void OV5webserver::SetAllAdminAccess(bool on) {
    // -1 leaves that flag unchanged; 1 and 0 set it on or off.
    RunOnWebThread([this, on] { SetAccessOnWebThread(-1, on ? 1 : 0); });
}

void OV5webserver::SetAllConfigAccess(bool on) {
    RunOnWebThread([this, on] { SetAccessOnWebThread(on ? 1 : 0, -1); });
}

void OV5webserver::SetAllAccess(bool config, bool admin) {
    RunOnWebThread([this, config, admin] { SetAccessOnWebThread(config ? 1 : 0, admin ? 1 : 0); });
}

// Each logged-in slotted connection gets the new flags and a connection update. Its message bound
// is applied again, since admin access can make it proved or unproved.
void OV5webserver::SetAccessOnWebThread(int config, int admin) {
    for (OV5connection* connection : m_Slots) {
        if (connection == nullptr || !connection->IsAuthenticated()) continue;
        OV5configAccessLevel* level = connection->GetAccessLevel();
        if (level == nullptr) continue;
        if (config >= 0) level->SetConfigAccess(config != 0);
        if (admin >= 0) level->SetAdminAccess(admin != 0);
        connection->SendConnectionData(false);
        // Admin access without a password set counts as proved, and its loss as none.
        if (auto* own = dynamic_cast<OV5webserverConnection*>(connection)) ApplyMessageBound(own);
    }
}

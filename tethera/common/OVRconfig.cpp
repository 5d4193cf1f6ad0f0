/*
 * Holds the relay's tree node for the cloud link and routes messages between the local front ends
 * and the supported server. A front end's "[SUPPORT] join" copies its CloudConnection fields into
 * the node and starts the link. Once the link is open it announces the connection id and user
 * name, answers the first peer message with the password, and needs "[SUPPORT] login complete"
 * before peer messages reach the front ends. Tree writes happen under the config mutex, while
 * sends to the link and to the front ends happen after it is released. A refused login, a close by
 * the front end and a close from the service all clear the node's fields through Reset.
 */
#include "OVRconfig.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <iostream>

#include "jsValues.h"

const char* const _jsTYPE_OVRconfig = "OVRconfig";
const char* const _jsTYPE_OVRremoteWebserver = "OVRremoteWebserver";

namespace {

// The supported server, as the relay service knows it for this client.
const char kServerDestination[] = "location";

// Writes the value with no whitespace, so the bytes relayed are exactly the document's members in
// order.
std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    value.Accept(writer);
    return std::string(text.GetString(), text.GetSize());
}

using ov5relay::Member;

// A message object with "type" (a text) and "payload"; its type, else null.
const char* MessageType(const rapidjson::Value& message) {
    // Null unless "type" is present and a string and "payload" exists in any form; callers drop
    // such values.
    const rapidjson::Value* type = Member(message, "type");
    if (type == nullptr || !type->IsString() || Member(message, "payload") == nullptr) return nullptr;
    return type->GetString();
}

// Messages to the server are written compact, as the front end's are relayed.
std::string CompactMessage(const char* type, const std::string& payloadJson) {
    return std::string("{\"type\":\"") + type + "\",\"payload\":" + payloadJson + "}";
}

// Wrapping the stored text in quotes and parsing it as a JSON string turns its escapes back into
// characters, e.g. a\"b becomes a"b; when that parse fails the stored text is returned unchanged.
std::string Unescaped(const jsString* text) {
    // The tree keeps texts escaped for JSON; the messages write them anew.
    rapidjson::Document document;
    const std::string quoted = "\"" + text->Text() + "\"";
    document.Parse(quoted.c_str());
    return document.IsString() ? std::string(document.GetString(), document.GetStringLength()) : text->Text();
}

}  // namespace

// ---- OVRremoteWebserver ----

OVRremoteWebserver::OVRremoteWebserver(OVRconfig& config)
    : jsObject("CloudConnection", nullptr, _jsTYPE_OVRremoteWebserver), m_Config(config) {
    // The children are added in this order with these ranges: Enable from 0, connectionMode from
    // -1, status from -100. connectionMode starts at 1, the value Reset restores.
    m_Host = AddChild(new jsString("Host", this));
    m_Enable = AddChild(new jsValue("Enable", this, nullptr, 0, 2147483647));
    m_ConnectionMode = AddChild(new jsValue("connectionMode", this, nullptr, -1, 2147483647));
    m_ConnectionMode->SetInt(1);
    m_Status = AddChild(new jsValue("status", this, nullptr, -100, 2147483647));
    m_ConnectionId = AddChild(new jsString("connectionId", this));
    m_ConnectionPassword = AddChild(new jsString("connectionPassword", this));
    m_RemoteId = AddChild(new jsString("remoteId", this));
}

// Stop attaches a null transport, after which Start returns at once until the next Attach.
void OVRremoteWebserver::Attach(ov5net::Transport* transport, const std::string& host, int port) {
    m_Transport = transport;
    m_Client.SetService(host, port);
}

void OVRremoteWebserver::Start() {
    // Start does nothing while the link runs or before a transport is attached.
    if (m_Client.IsRunning() || m_Transport == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        m_Host->SetString(m_Client.Host().c_str());
    }
    std::cout << "Opening websocket to OV5 cloud server" << std::endl;
    // A failed open leaves the flags and the tree as they were.
    if (!m_Client.Open(m_Transport)) return;
    m_Authenticated = false;
    m_PasswordSent = false;
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    // The login flags were cleared above for the new link; the node is reported changed under the
    // config mutex, like every other tree write here.
    Changed(this, 0);
}

// Stop keeps status, identifiers and password; only Reset clears those, so a stopped link can be
// started again with the same join data.
void OVRremoteWebserver::Stop(bool fromClose) {
    if (!m_Client.IsRunning()) return;
    std::cout << "Stopping remote connection" << std::endl;
    m_Client.End(fromClose);
    EndLink();
}

void OVRremoteWebserver::EndLink() {
    m_Authenticated = false;
    m_PasswordSent = false;
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    m_Enable->SetInt(0);
}

// Used for the front end's "[SUPPORT] close remote" and for a logged-in front end leaving; nothing
// happens when the link is not running, not even a reset.
void OVRremoteWebserver::Close() {
    if (!m_Client.IsRunning()) return;
    m_Client.End(false);
    Reset();
}

void OVRremoteWebserver::Reset() {
    EndLink();
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    m_Status->SetInt(kOff);
    m_RemoteId->SetString("");
    m_ConnectionId->SetString("");
    m_ConnectionPassword->SetString("");
    m_ConnectionMode->SetInt(1);
}

// Peer-side ends come here; every logged-in front end (id 0) then gets the whole tree, showing the
// cleared state.
void OVRremoteWebserver::OnClose() {
    std::cout << "Externally closed" << std::endl;
    Reset();
    m_Config.SendComplete(0);
}

void OVRremoteWebserver::SendJsonObject(const std::string& message) {
    m_Client.SendTo(kServerDestination, message.data(), message.size());
}

void OVRremoteWebserver::SendJsonObject(const rapidjson::Value& message) {
    // Values without a string "type" and a "payload" are not sent to the server.
    if (MessageType(message) == nullptr) return;
    SendJsonObject(Compact(message));
}

// ---- events of the link ----

void OVRremoteWebserver::OnRelayOpened() {
    std::cout << "REMOTE SERVER CONNECT" << std::endl;
    std::cout << "REMOTE SERVER HANDSHAKE DONE" << std::endl;
    std::cout << "Onconnect remote connection, waiting for support join request" << std::endl;
    std::string announced;
    {
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        m_Status->SetInt(kConnected);
        // The id is unescaped here and quoted again by jsonQuoted, so the announcement is
        // "<connectionId>:<user name>", e.g. "77:" followed by the login name.
        announced = Unescaped(m_ConnectionId) + ":" + ov5relay::UserName();
    }
    m_Client.Send(ov5relay::SupportMessage("[SUPPORT] join", jsonQuoted(announced)));
}

void OVRremoteWebserver::OnRelayError(const std::string& reason) {
    std::cout << "REMOTE SERVER ERROR " << reason << std::endl;
}

void OVRremoteWebserver::OnRelayClosed() {
    std::cout << "REMOTE SERVER CLOSE" << std::endl;
    // Passes true to End because the service has already closed the link.
    m_Client.End(true);
    OnClose();
}

void OVRremoteWebserver::OnRelayDetails(const rapidjson::Value& message) {
    const std::string remoteId = ov5relay::ConnectionIdentifier(message);
    // An empty identifier stops the link but keeps the join data, unlike a reset.
    if (remoteId.empty()) {
        Stop(false);
        return;
    }
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    m_RemoteId->SetString(remoteId.c_str());
    Changed(this, 0);
}

void OVRremoteWebserver::OnRelayMessage(rapidjson::Value& message, std::size_t /*frameSize*/) {
    using Kind = ov5relay::Envelope::Kind;
    const ov5relay::Envelope envelope = ov5relay::ReadEnvelope(message);
    // An envelope without a payload stops the link. Peer messages reach the front ends only after
    // login and go to the password flow before that. Support messages are only logged.
    if (envelope.kind == Kind::kNoPayload) {
        Stop(false);
    } else if (envelope.kind == Kind::kFromPeer) {
        if (m_Authenticated) {
            m_Config.OnRemoteWebsocketCommand(*envelope.payload);
        } else {
            PasswordFlow(*envelope.payload);
        }
    } else if (envelope.kind == Kind::kSupport) {
        if (envelope.type == "[SUPPORT] remote joined") std::cout << "remote joined" << std::endl;
        if (envelope.type == "[SUPPORT] remote left") std::cout << "remote left" << std::endl;
        if (envelope.type == "[SUPPORT] closed") {
            std::cout << "support closed" << std::endl;
        } else {
            std::cout << "remote sent unkown message" << std::endl;
        }
    }
}

void OVRremoteWebserver::PasswordFlow(const rapidjson::Value& payload) {
    // The first peer message, whatever it holds, is answered with the password; the next one must
    // be "[SUPPORT] login complete" or the link ends.
    if (m_Authenticated) return;
    if (!m_PasswordSent) {
        std::cout << "passwordflow = 0" << std::endl;
        std::string password;
        {
            std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
            password = Unescaped(m_ConnectionPassword);
        }
        SendJsonObject(CompactMessage("[SUPPORT] password reply", jsonQuoted(password)));
        m_PasswordSent = true;
        std::cout << "SENT PASSWORD" << std::endl;
        return;
    }
    std::cout << "passwordflow = 1" << std::endl;
    const char* type = MessageType(payload);
    if (type != nullptr && std::strcmp(type, "[SUPPORT] login complete") == 0) {
        std::cout << "AUTHENTICATED!" << std::endl;
        m_Authenticated = true;
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        m_Status->SetInt(kLoggedIn);
        return;
    }
    // A payload with no type also ends the link, without this message.
    if (type != nullptr) std::cout << "Authentication failure" << std::endl;
    // A refused login ends the link at the relay too, not only here.
    m_Client.End(false);
    OnClose();
}

// ---- OVRconfig ----

OVRconfig::OVRconfig() : jsObject("", nullptr, _jsTYPE_OVRconfig) { m_Cloud = AddChild(new OVRremoteWebserver(*this)); }

// Before Open and after Stop there is no output and the text is dropped.
void OVRconfig::SendLocal(ov5net::ConnectionId id, const std::string& text) {
    if (m_Output != nullptr) m_Output->SendLocal(id, text);
}

// The whole tree is written under the mutex and sent after it is released, so SendLocal never runs
// while the mutex is held.
void OVRconfig::SendTree(ov5net::ConnectionId id, const char* type) {
    jsStringBuffer text;
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        text += "[\n{ \"type\":\"";
        text += type;
        text += "\",\"payload\":";
        GetJson(text, 0, false, false, kMaskConfig, -1);
        text += "}\n]";
    }
    SendLocal(id, text.ToString());
}

void OVRconfig::SendComplete(ov5net::ConnectionId id) { SendTree(id, "[CONFIG] complete"); }

void OVRconfig::SendUpdate(ov5net::ConnectionId id) { SendTree(id, "[CONFIG] update"); }

void OVRconfig::OnWebsocketInterval() {
    jsStringBuffer text;
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        // Nothing is built or sent when no change carries a config-mask flag; the flags are
        // cleared first, and deleted children are removed after the text is written, all under the
        // mutex.
        if ((GetChangedFlags() & kMaskConfig) == 0) return;
        ClearChangedFlags(kMaskConfig);
        text += "[\n{ \"type\":\"[CONFIG] update\",\"payload\":";
        GetJson(text, 0, true, true, kMaskConfig, -1);
        text += "}\n]";
        RemoveDeletedChildren();
    }
    SendLocal(0, text.ToString());
}

void OVRconfig::OnWebsocketCommand(const rapidjson::Value& document) {
    // An array is handled element by element; anything else is handled as one message.
    if (document.IsArray()) {
        for (const rapidjson::Value& message : document.GetArray()) Command(message);
    } else {
        Command(document);
    }
}

void OVRconfig::Command(const rapidjson::Value& message) {
    const char* type = MessageType(message);
    if (type == nullptr) return;
    // The fields are applied only when CloudConnection is an object, but Start runs in either
    // case, so a join without fields reuses the node's current values.
    if (std::strcmp(type, "[SUPPORT] join") == 0) {
        const rapidjson::Value* cloud = Member(message["payload"], "CloudConnection");
        if (cloud != nullptr && cloud->IsObject()) {
            std::lock_guard<std::mutex> lock(m_ConfigMutex);
            m_Cloud->UpdateFromJson(*cloud);
        }
        m_Cloud->Start();
    } else if (std::strcmp(type, "[SUPPORT] close remote") == 0) {
        // The link is closed and reset, then every logged-in front end gets the whole tree.
        m_Cloud->Close();
        SendComplete(0);
    } else if (m_Cloud->IsRunning()) {
        m_Cloud->SendJsonObject(message);
    }
}

void OVRconfig::OnRemoteWebsocketCommand(const rapidjson::Value& payload) {
    const char* type = MessageType(payload);
    if (type == nullptr) return;
    // The payload is forwarded compact inside an array; a complete configuration is followed by
    // the relay's own tree as an update, so the front end also sees CloudConnection.
    SendLocal(0, "[\n" + Compact(payload) + "\n]");
    if (std::strcmp(type, "[CONFIG] complete") == 0) SendUpdate(0);
}

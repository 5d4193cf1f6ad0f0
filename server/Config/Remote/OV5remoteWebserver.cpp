#include "OV5remoteWebserver.h"

#include <rapidjson/document.h>

#include <atomic>
#include <cstring>

#include "OV5configContext.h"
#include "jsJson.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5remoteWebserver = "OV5remoteWebserver";
const char* const _jsTYPE_OV5remoteConnections = "OV5remoteConnections";
const char* const _jsTYPE_OV5remoteClient = "OV5remoteClient";

namespace {

unsigned NextSerial() {
    // One count for the process: the node of a cleared tree must never get the serial of the node it replaced.
    static std::atomic<unsigned> serial{0};
    return ++serial;
}

// The direct child with exactly this key that is not deleted, null when none.
jsObject* DirectChild(jsObject* parent, const char* key) {
    for (jsObject* child = parent->GetFirstChild(); child != nullptr; child = child->GetNext()) {
        // A client that left keeps its node until the next push; one that
        // came back under its identifier stands behind it.
        if (!child->IsDeleted() && std::strcmp(child->GetKey(), key) == 0) return child;
    }
    return nullptr;
}

}  // namespace

bool IsPlainRemoteId(const std::string& id) {
    if (id.empty() || id.size() > kMaxRemoteIdLength) return false;
    for (const char c : id) {
        if (c == ':' || c == '/' || c == '.' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return false;
    }
    return true;
}

// ---- OV5remoteClient ----

OV5remoteClient::OV5remoteClient(const std::string& id, const std::string& name)
    : jsObject(id.c_str(), nullptr, _jsTYPE_OV5remoteClient) {
    AddChild(new jsString("id", this))->SetString(id.c_str());
    AddChild(new jsString("name", this))->SetString(name.c_str());
    m_Edit = AddChild(new jsValue("Edit", this, nullptr, 0, 2147483647));
    m_Edit->SetInt(1);
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext())
        child->SetNoUpdateFromJson(true);
    SetNoUpdateFromJson(true);
}

int OV5remoteClient::Edit() const { return m_Edit->Get(); }

// ---- the password ----

namespace {

const char* const _jsTYPE_OV5secretText = "OV5secretText";

// A text the front ends see that never goes into a copy of the whole
// configuration (a saved or downloaded file, the only writers that ask for
// every mask bit): whoever holds the file must not hold the support password.
class OV5secretText : public jsString {
public:
    explicit OV5secretText(const char* key, jsObject* parent) : jsString(key, parent, _jsTYPE_OV5secretText) {}

    bool GetJson(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                 int depth) override {
        if (mask != kMaskAll) return jsString::GetJson(buffer, indent, changedOnly, clearChanged, mask, depth);
        if ((mask & GetMask()) == 0) return false;
        if (indent >= 2) buffer.append(static_cast<unsigned>(indent - 1), ' ');
        AppendKey(buffer);
        buffer += "\"\"";
        return false;
    }
};

}  // namespace

// ---- OV5remoteWebserver ----

OV5remoteWebserver::OV5remoteWebserver()
    : jsObject("RemoteConnection", nullptr, _jsTYPE_OV5remoteWebserver), m_Serial(NextSerial()) {
    m_Hostname = AddChild(new jsString("hostname", this));
    m_Enable = AddChild(new jsValue("Enable", this, nullptr, 0, 2147483647));
    m_Status = AddChild(new jsValue("status", this, nullptr, -100, 2147483647));
    m_ConnectionId = AddChild(new jsString("connectionId", this));
    m_ConnectionPassword = AddChild(new OV5secretText("connectionPassword", this));
    m_RemoteClients = AddChild(new jsObject("RemoteClients", this, _jsTYPE_OV5remoteConnections));
    // Merges and generic updates walk past this node's own handling; none of
    // its children takes a value from them.
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext())
        child->SetNoUpdateFromJson(true);
}

void OV5remoteWebserver::UpdateFromJson(const rapidjson::Value& json) {
    OV5configContext* root = ConfigRootOf(this);
    // Saved files, the default file and a master's tree carry this server's
    // link state of another time: it never opens a link.
    if (root == nullptr || root->IsLoading() || !root->InFrontEndCommand() || !json.IsObject()) return;
    const auto enable = json.FindMember("Enable");
    if (enable != json.MemberEnd() && enable->value.IsInt()) Switch(enable->value.GetInt());
    const auto clients = json.FindMember("RemoteClients");
    if (clients == json.MemberEnd() || !clients->value.IsObject()) return;
    for (auto member = clients->value.MemberBegin(); member != clients->value.MemberEnd(); ++member) {
        if (!member->value.IsObject()) continue;
        OV5remoteClient* client = FindClient(std::string(member->name.GetString(), member->name.GetStringLength()));
        const auto edit = member->value.FindMember("Edit");
        if (client == nullptr || edit == member->value.MemberEnd() || !edit->value.IsInt()) continue;
        client->FindChildByKey("Edit")->SetInt(edit->value.GetInt());
    }
}

void OV5remoteWebserver::Switch(int enable) {
    OV5configContext* root = ConfigRootOf(this);
    const bool on = m_Enable->Get() == 1;
    if (enable == 1 && !on && root != nullptr && !root->FollowsMaster()) {
        m_Enable->SetInt(1);
        m_Status->SetInt(static_cast<int>(OV5remoteStatus::kConnecting));
        m_Request = Request::kStart;
    } else if (enable == 0 && on) {
        m_Enable->SetInt(0);
        m_Status->SetInt(static_cast<int>(OV5remoteStatus::kOff));
        m_ConnectionId->SetString("");
        m_ConnectionPassword->SetString("");
        m_Request = Request::kStop;
    }
}

OV5remoteWebserver::Request OV5remoteWebserver::TakeRequest() {
    const Request request = m_Request;
    m_Request = Request::kNone;
    return request;
}

void OV5remoteWebserver::ShowConnecting(const std::string& host) {
    m_Hostname->SetString(host.c_str());
    m_Enable->SetInt(1);
    m_Status->SetInt(static_cast<int>(OV5remoteStatus::kConnecting));
}

void OV5remoteWebserver::ShowIdentified(const std::string& connectionId, const std::string& password) {
    m_ConnectionId->SetString(connectionId.c_str());
    m_ConnectionPassword->SetString(password.c_str());
    m_Status->SetInt(static_cast<int>(OV5remoteStatus::kIdentified));
}

void OV5remoteWebserver::ShowPassword(const std::string& password) {
    m_ConnectionPassword->SetString(password.c_str());
}

void OV5remoteWebserver::ShowStatus(OV5remoteStatus status) { m_Status->SetInt(static_cast<int>(status)); }

void OV5remoteWebserver::ShowOff(OV5remoteStatus status) {
    m_Request = Request::kNone;
    m_Enable->SetInt(0);
    m_Status->SetInt(static_cast<int>(status));
    m_ConnectionId->SetString("");
    m_ConnectionPassword->SetString("");
    for (jsObject* client = m_RemoteClients->GetFirstChild(); client != nullptr; client = client->GetNext())
        client->Delete();
}

OV5remoteStatus OV5remoteWebserver::Status() const { return static_cast<OV5remoteStatus>(m_Status->Get()); }

OV5remoteClient* OV5remoteWebserver::FindClient(const std::string& id) {
    return jsCast<OV5remoteClient>(DirectChild(m_RemoteClients, id.c_str()));
}

OV5remoteClient* OV5remoteWebserver::AddClient(const std::string& id, const std::string& name) {
    RemoveClient(id);
    return m_RemoteClients->AddChild(new OV5remoteClient(id, name));
}

void OV5remoteWebserver::RemoveClient(const std::string& id) {
    if (OV5remoteClient* client = FindClient(id)) client->Delete();
}

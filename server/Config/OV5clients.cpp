/*
 * Keeps the "Clients" list of other servers. Each OV5client is a tree node keyed by the MD5 hex of
 * its host name, with child values for status, type, address, configuration identity and version.
 * NewClient creates or reuses entries, TLV configuration-information records fill them, and
 * lookups go by address or by type 1. A slave's countdown runs in OnTimer and turns it offline
 * once ResetTimeOut stops coming. The walks over the list skip deleted entries.
 */
#include "OV5clients.h"

#include <cstring>

#include "MD5.h"
#include "OV5config.h"
#include "OV5configId.h"
#include "OV5configSettings.h"
#include "OV5configState.h"
#include "OVtlv.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5clients = "OV5clients";
const char* const _jsTYPE_OV5client = "OV5client";

namespace {

// The text of a record, up to its first zero byte; empty when the tag is missing.
std::string TlvText(OVtlv& container, unsigned tag) {
    // The text is bounded by the record length, so a record without a zero byte is still read only
    // within itself.
    if (!container.Find(tag, true) || container.Data() == nullptr) return std::string();
    const char* text = reinterpret_cast<const char*>(container.Data());
    return std::string(text, strnlen(text, container.Length()));
}

}  // namespace

// ---- OV5client ----

OV5client::OV5client(const char* key) : jsObject(key, nullptr, _jsTYPE_OV5client) {
    m_MyId = AddChild(new jsString("myId", this));
    m_MyId->SetString(key);
    m_Status = AddChild(new jsValue("status", this, nullptr, -100, INT_MAX));
    // Status is set only through SetStatus; JSON updates leave it alone.
    m_Status->SetNoUpdateFromJson(true);
    m_HostName = AddChild(new jsString("hostName", this));
    m_ClientType = AddChild(new jsValue("clientType", this));
    m_IpAddress = AddChild(new jsIpAddress("ipAddress", this));
    m_ConfigId = AddChild(new OV5configId("configId", this));
    m_ConfigName = AddChild(new jsString("configName", this));
    m_ClientVersion = AddChild(new jsString("clientVersion", this));
}

OV5client::~OV5client() = default;

std::string OV5client::KeyOf(const std::string& hostName) { return MD5::HexOf(hostName); }

void OV5client::UpdateFromTLV(OVtlv& container) {
    // Each tag changes its field only when the record has it.
    if (container.Find(6, true)) m_ClientVersion->SetString(TlvText(container, 6).c_str());
    if (container.Find(4, true)) m_ConfigName->SetString(TlvText(container, 4).c_str());
    if (container.Find(1, true) && container.Data() != nullptr) {
        uint64_t id = 0;
        const unsigned length = container.Length() < 8 ? container.Length() : 8;
        // Low byte first: bytes 0x01 0x02 give 0x0201 = 513. Bytes past the eighth are ignored.
        for (unsigned i = 0; i < length; ++i) id |= static_cast<uint64_t>(container.Data()[i]) << (8 * i);
        *m_ConfigId = id;
    }
}

void OV5client::SetStatus(int status) {
    // Writing only on a difference keeps repeated calls with the same status from touching the
    // node.
    if (m_Status->Get() != status) m_Status->SetInt(status);
}

void OV5client::ResetTimeOut() {
    m_TimeOut = kTimeOutMs;
    if (GetStatus() == kOffline) SetStatus(kOnline);
}

void OV5client::ConnectionClosed() { SetStatus(kOffline); }

void OV5client::SetHostName(const std::string& name) { m_HostName->SetString(name.c_str()); }

void OV5client::RunTimeOut(int elapsedMs) {
    // A negative countdown is never run. At 0 it stays 0 until ResetTimeOut: with ticks of 1000 ms
    // from 5000, the fifth tick makes the slave offline.
    if (m_TimeOut < 0) return;
    m_TimeOut = m_TimeOut > elapsedMs ? m_TimeOut - elapsedMs : 0;
    if (m_TimeOut == 0 && GetStatus() != kOffline) SetStatus(kOffline);
}

int OV5client::GetStatus() const { return m_Status->Get(); }
int OV5client::GetClientType() const { return m_ClientType->Get(); }
unsigned OV5client::GetIp() const { return m_IpAddress->Get(); }

// ---- OV5clients ----

OV5clients::OV5clients(OV5config* root)
    : OV5collection("Clients", _jsTYPE_OV5clients, _jsTYPE_OV5client, false), m_Root(root) {}

OV5client* OV5clients::NewClient(const std::string& hostName, unsigned ip) {
    const std::string key = OV5client::KeyOf(hostName);
    // One host, one entry: two members with one key would hide the second.
    auto* client = static_cast<OV5client*>(FindMember(key.c_str()));
    if (client == nullptr) {
        client = AddChild(new OV5client(key.c_str()));
        client->SetHostName(hostName);
    }
    *client->IpAddress() = static_cast<int>(ip);
    return client;
}

OV5client* OV5clients::AddClient(unsigned ip, const std::string& hostName) {
    OV5client* client = NewClient(hostName, ip);
    // Status 0 is one that RemoveOffline deletes.
    client->SetStatus(OV5client::kNew);
    return client;
}

OV5client* OV5clients::AddClient(OVtlv& container, unsigned ip, int clientType) {
    OV5client* client = NewClient(TlvText(container, 5), ip);
    client->ClientVersion()->SetString(TlvText(container, 6).c_str());
    client->ConfigName()->SetString(TlvText(container, 4).c_str());
    client->ClientType()->SetInt(clientType);
    return client;
}

OV5client* OV5clients::FindClientByIP(unsigned ip) {
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        // The "keys" child of the collection is no OV5client; jsCast skips it.
        auto* client = jsCast<OV5client>(child);
        if (client == nullptr || client->IsDeleted()) continue;
        // The first live entry with that address wins.
        if (client->GetIp() == ip) return client;
    }
    return nullptr;
}

void OV5clients::RemoveByIp(unsigned ip) {
    if (OV5client* client = FindClientByIP(ip)) client->Delete();
}

void OV5clients::UpdateClientTimeOut(unsigned ip) {
    if (OV5client* client = FindClientByIP(ip)) client->ResetTimeOut();
}

void OV5clients::SetFollowing(bool on) {
    OV5config* root = RootAbove(m_Root, this);
    if (root != nullptr && root->State() != nullptr) root->State()->Following()->SetInt(on ? 1 : 0);
}

void OV5clients::StartedSlavingTo(unsigned ip, OVtlv& container) {
    SetFollowing(true);
    OV5client* client = FindClientByIP(ip);
    // A master heard of only now is added as type 1. Its configName then shows the identifier text
    // from this server's settings.
    if (client == nullptr) {
        client = AddClient(container, ip, OV5client::kMasterOrAnnouncing);
        OV5config* root = RootAbove(m_Root, this);
        if (root != nullptr && root->Settings() != nullptr) {
            client->ConfigName()->SetString(root->Settings()->ConfigId()->Value().c_str());
        }
    }
    // Set to online whether the entry was found or just added.
    client->SetStatus(OV5client::kOnline);
}

void OV5clients::StoppedSlavingTo(unsigned ip) {
    SetFollowing(false);
    // The entry stays listed, offline, where RemoveOffline can sweep it.
    if (OV5client* client = FindClientByIP(ip)) client->SetStatus(OV5client::kOffline);
}

OV5client* OV5clients::GetMaster() {
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* client = jsCast<OV5client>(child);
        if (client == nullptr || client->IsDeleted()) continue;
        if (client->GetClientType() == OV5client::kMasterOrAnnouncing) return client;
    }
    return nullptr;
}

OV5client* OV5clients::GetMasterByConfigId(uint64_t configId) {
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* client = jsCast<OV5client>(child);
        if (client == nullptr || client->IsDeleted()) continue;
        if (client->GetClientType() == OV5client::kMasterOrAnnouncing && *client->ConfigId() == configId) {
            return client;
        }
    }
    return nullptr;
}

void OV5clients::OnTimer(int elapsedMs) {
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* client = jsCast<OV5client>(child);
        if (client == nullptr || client->IsDeleted()) continue;
        // Only slaves count down; masters and discovered servers keep their status.
        if (client->GetClientType() == OV5client::kSlave) client->RunTimeOut(elapsedMs);
    }
}

void OV5clients::RemoveOffline() {
    // Deleted members stay linked (shown once as null, then swept), so the walk is safe.
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        const OV5client* client = jsCast<OV5client>(child);
        if (client == nullptr || client->IsDeleted()) continue;
        const int status = client->GetStatus();
        // 0 (new) and -1 (offline) go; 12 (online) and -2 (kept) stay.
        if (status <= 0 && status != OV5client::kKept) child->Delete();
    }
}

void OV5clients::Join(const std::string& /*id*/, const std::string& /*password*/) {}

/*
 * Builds the tree nodes for a device's cloud settings and its remote connection ports, and turns
 * each into a TLV container of numbered records and back. Each constructor adds its children in a
 * fixed order and keeps pointers to them for ToTlv and FromTlv. FromTlv sets only the children
 * whose records are present. A change inside a node reaches the node's owner as a change of the
 * whole node; for a port, it reaches the owner of the Ports collection. Ports are created as
 * NumberedPort, whose Index is its key read as a number.
 */
#include "OV5cloudSettings.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OV5configContext.h"
#include "OV5numberedCollection.h"
#include "OVtlv.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5cloudSettings = "OV5cloudSettings";
const char* const _jsTYPE_OV5remoteConnectionSettings = "OV5remoteConnectionSettings";
const char* const _jsTYPE_OV5cloudPorts = "OV5cloudPorts";

namespace {

// Names are read up to their first zero byte, at most this far.
constexpr unsigned kScannedTextLimit = 400;

// The tree holds texts escaped; the device gets and sends them plain.
std::string PlainText(const jsString* text) { return OV5unescapeText(text->Text()); }

bool WriteText(OVtlv& out, unsigned tag, const std::string& text, unsigned limit) {
    // The length is the bytes before the first zero byte, at most `limit`, and never past the
    // string's size. For example, "abc" with limit 8 gives 3, and a 500-byte name with
    // kScannedTextLimit gives 400.
    const unsigned length = static_cast<unsigned>(std::min<size_t>(strnlen(text.c_str(), limit), text.size()));
    return out.WriteBlock(tag, reinterpret_cast<const unsigned char*>(text.data()), length);
}

// The record of `tag` as text, up to its first zero byte and at most `limit` bytes.
bool ReadText(OVtlv& in, unsigned tag, unsigned limit, std::string& text) {
    if (!in.Find(tag, true)) return false;
    const char* bytes = reinterpret_cast<const char*>(in.Data());
    // A null payload reads as empty text. Otherwise at most min(Length, limit) bytes are scanned,
    // and the text stops at a zero byte. For example, a 12-byte record "abcdefgh1234" with limit 8
    // gives "abcdefgh".
    text.assign(bytes, bytes == nullptr ? 0 : strnlen(bytes, std::min(in.Length(), limit)));
    return true;
}

void ReadInt(OVtlv& in, unsigned tag, jsObject* node) {
    int value = 0;
    // An absent tag leaves the node's value as it was.
    if (in.FindInt(tag, value)) node->SetInt(value);
}

}  // namespace

// ---- OV5cloudSettings ----

OV5cloudSettings::OV5cloudSettings(jsObject* parent) : jsObject("CloudSettings", parent, _jsTYPE_OV5cloudSettings) {
    SetPropertyAddress(kPropertyAddress, 0);
    m_Mode = AddChild(new jsValue("Mode", this, nullptr, 0, 2147483647));
    m_DnsName = AddChild(new jsString("DnsName", this));
    m_Primary = AddChild(new jsIpAddress("Primary", this));
    m_Secondary = AddChild(new jsIpAddress("Secondary", this));
}

bool OV5cloudSettings::ToTlv(OVtlv& out, unsigned tag) {
    OVtlv container(tag, &out);
    return container.WriteInt(1, m_Mode->Get()) && WriteText(container, 2, PlainText(m_DnsName), kScannedTextLimit) &&
           container.WriteInt(3, static_cast<int>(m_Primary->Get())) &&
           container.WriteInt(4, static_cast<int>(m_Secondary->Get()));
}

void OV5cloudSettings::FromTlv(OVtlv& in) {
    ReadInt(in, 1, m_Mode);
    std::string name;
    // A name read back keeps at most kDnsNameLimit (63) bytes.
    if (ReadText(in, 2, kDnsNameLimit, name)) m_DnsName->SetString(name.c_str());
    ReadInt(in, 3, m_Primary);
    ReadInt(in, 4, m_Secondary);
}

void OV5cloudSettings::OnChanged(jsObject* origin) {
    if (origin != this && GetParent() != nullptr) GetParent()->Changed(this, 0);
}

// ---- OV5remoteConnectionSettings ----

OV5remoteConnectionSettings::OV5remoteConnectionSettings(const char* key, jsObject* parent)
    : jsObject(key, parent, _jsTYPE_OV5remoteConnectionSettings) {
    SetPropertyAddress(kPropertyAddress, 0);
    AddChild(new jsString("myId", this))->SetString(key);
    m_ConnectionMode = AddChild(new jsValue("ConnectionMode", this));
    m_IpAddress = AddChild(new jsIpAddress("IpAddress", this));
    m_UdpPort = AddChild(new jsValue("UdpPort", this, nullptr, 0, 65535));
    m_CloudId = AddChild(new jsString("CloudId", this));
    m_Password = AddChild(new jsString("Password", this));
    m_SendBufferSize = AddChild(new jsValue("SendBufferSize", this));
    m_ReceiveBufferSize = AddChild(new jsValue("ReceiveBufferSize", this));
}

bool OV5remoteConnectionSettings::ToTlv(OVtlv& out, int tag) {
    // With -1 the port number comes from the key, so key "5" writes a container of tag 5. A key
    // that is not a number gives 0, and then nothing is written.
    const unsigned number = tag == -1 ? static_cast<unsigned>(std::atoi(GetKey())) : static_cast<unsigned>(tag);
    if (number == 0) return false;
    OVtlv container(number, &out);
    bool ok = container.WriteInt(1, m_ConnectionMode->Get());
    // In cloud mode only the cloud identifier goes out, not the address and UDP port. FromTlv
    // still reads every tag that is present.
    if (m_ConnectionMode->Get() == kCloudMode) {
        ok = ok && WriteText(container, 4, PlainText(m_CloudId), kShortTextLimit);
    } else {
        ok = ok && container.WriteInt(2, static_cast<int>(m_IpAddress->Get())) &&
             container.WriteInt(3, m_UdpPort->Get());
    }
    return ok && WriteText(container, 5, PlainText(m_Password), kShortTextLimit) &&
           container.WriteInt(6, m_SendBufferSize->Get()) && container.WriteInt(7, m_ReceiveBufferSize->Get());
}

void OV5remoteConnectionSettings::FromTlv(OVtlv& in) {
    ReadInt(in, 1, m_ConnectionMode);
    ReadInt(in, 2, m_IpAddress);
    ReadInt(in, 3, m_UdpPort);
    std::string text;
    if (ReadText(in, 4, kShortTextLimit, text)) m_CloudId->SetString(text.c_str());
    if (ReadText(in, 5, kShortTextLimit, text)) m_Password->SetString(text.c_str());
    ReadInt(in, 6, m_SendBufferSize);
    ReadInt(in, 7, m_ReceiveBufferSize);
}

void OV5remoteConnectionSettings::OnChanged(jsObject* origin) {
    jsObject* ports = GetParent();
    // The change is reported as one change of the Ports node, at the Ports node's parent. Nothing
    // is reported when the port has no owner chain.
    if (origin == this || ports == nullptr || ports->GetParent() == nullptr) return;
    ports->GetParent()->Changed(ports, 0);
}

// ---- OV5cloudPorts ----

namespace {

// Ports are ordered by number.
class NumberedPort : public OV5remoteConnectionSettings {
public:
    using OV5remoteConnectionSettings::OV5remoteConnectionSettings;
    // Ports are ordered by numeric value, so port "7" comes before port "12", although "12" sorts
    // first as text.
    int Index() override { return std::atoi(GetKey()); }
};

}  // namespace

OV5cloudPorts::OV5cloudPorts(jsObject* parent)
    : OV5numberedSettings("Ports", parent, _jsTYPE_OV5cloudPorts, kMaxPortNumber, kMaxPorts) {}

OV5remoteConnectionSettings* OV5cloudPorts::NewSettings(const char* key) { return new NumberedPort(key, this); }

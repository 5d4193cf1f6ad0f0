/*
 * Models one device on the configuration network: its property tree, flags for properties still to
 * send, an outgoing stream of properties and commands, and a sequenced link with handshake,
 * acknowledgement and retries. Local changes flag property addresses in OnChanged,
 * CheckChangedFlags turns the flags into stream records, and GetDeviceData packs the stream into a
 * part for the carrier. OnDeviceData takes parts back, frees the acknowledged stream and hands the
 * device's records to the packet handler, and OnCommandReceived answers requests from the
 * configuration's queries. OnDeviceTimer drives the keep-alive, the send wait and the alive
 * countdown behind the connection badge. InitializeFlags must run before anything is flagged.
 */
#include "OV5device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "OV5addressMap.h"
#include "OV5configContext.h"
#include "OV5deviceQueries.h"
#include "OV5deviceCarrier.h"
#include "OVtlv.h"
#include "jsJson.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5deviceBridgePorts = "OV5deviceBridgePorts";
const char* const _jsTYPE_OV5deviceBridgePort = "OV5deviceBridgePort";

namespace {

// Texts sent as properties are cut to this many characters, data to kDataLimit bytes.
constexpr unsigned kTextPropertyLimit = 64;
constexpr int kDataLimit = 128;
// A received text property keeps at most this many bytes.
constexpr unsigned kReceivedTextLimit = 63;
// A name from the name data keeps at most this many bytes; 65535 is no serial number.
constexpr unsigned kNameDataLimit = 63;
constexpr int kNoSerialNumber = 65535;
// A rename request names the device with the first 31 bytes of each name record.
constexpr unsigned kRenameLimit = 31;
// The part that ends a packet's list of parts.
constexpr unsigned kEndRecordSize = OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize;

// Saturating: CountDown(30, 50) is 0, so the timers stop at zero.
unsigned CountDown(unsigned value, unsigned elapsed) { return value > elapsed ? value - elapsed : 0; }

// ---- requests of a device ----

enum class Request {
    TextAtId,
    GroupCount,
    RoomCount,
    UserCount,
    TextAtIndex,
    LoadUser,
    ScriptCount,
    ScriptTextAtIndex,
    ScriptTextAtId,
    ScriptData,
    Rename,
    ConfigInfo,
};

struct RequestRow {
    unsigned first;
    unsigned last;
    Request request;
};

// First matching row wins: single commands come before the ranges that hold them.
constexpr RequestRow kRequests[] = {
    {0x0000, 0x0FFF, Request::TextAtId},
    {0x1000, 0x1000, Request::GroupCount},
    {0x11F4, 0x11F4, Request::RoomCount},
    {0x1400, 0x1400, Request::UserCount},
    {0x1001, 0x1FFF, Request::TextAtIndex},
    {0x2000, 0x2FFF, Request::LoadUser},
    {0x4000, 0x4000, Request::ScriptCount},
    {0x4400, 0x4400, Request::ScriptCount},
    {0x4001, 0x43FF, Request::ScriptTextAtIndex},
    {0x4401, 0x47FF, Request::ScriptTextAtId},
    {0x4800, 0x4BFF, Request::ScriptData},
    {OV5device::kCommandName, OV5device::kCommandName, Request::Rename},
    {OV5device::kCommandConfigInfo, OV5device::kCommandConfigInfo, Request::ConfigInfo},
};

// Text answers are capped at 80 bytes and script text at 79, both inside the 128-byte answer
// buffer.
constexpr unsigned kTextAnswerLimit = 80;
constexpr unsigned kScriptTextAnswerLimit = 79;
// Script image pieces: the answer record must fit an empty stream.
constexpr unsigned kScriptDataLimit = 128;

// Searches in table order. Example: 0x11F4 lies in the TextAtIndex range but matches RoomCount
// first, because that row comes earlier. Unlisted commands give null.
const RequestRow* FindRequest(unsigned command) {
    for (const RequestRow& row : kRequests)
        if (command >= row.first && command <= row.last) return &row;
    return nullptr;
}

}  // namespace

// The parent argument is not used: the node starts with no parent. The three references are
// constructed with this device. The key is the id as eight hex digits; example: id 0x1A2B gives
// "00001A2B" and the name "Device 00001A2B".
OV5device::OV5device(unsigned id, unsigned type, const char* typeName, jsObject* /*parent*/)
    : jsObject(CreateKey(id).c_str(), nullptr, _jsTYPE_OV5device),
      m_Id(id),
      m_ParentDevice(this),
      m_BridgePort(this),
      m_CarrierNode(this),
      m_Stream(OV5propertyStreamBuffer::DeviceCapacity) {
    // The device is the root of its own property address space.
    OV5setAddressBlock(this, OV5addressMap::kDevice);
    const std::string key = CreateKey(id);
    m_MyId = AddChild(new jsString("myId", this));
    m_MyId->SetString(key.c_str());
    m_Name = AddChild(new jsString("Name", this));
    m_Name->SetString(("Device " + key).c_str());
    m_Name->SetMask(kMaskConfig | kMaskLive);
    // Mode has a property address, so its local changes are sent. A Mode of -1 creates the
    // line-in/out node in OnChanged.
    m_Mode = AddChild(new jsValue("Mode", this, nullptr, -1, 2147483647));
    m_Mode->SetPropertyAddress(kModeAddress, 0);
    m_Badge = AddChild(new jsValue("badge", this, nullptr, 0, 2147483647));
    m_Badge->SetMask(kMaskConfig | kMaskLive);
    m_Status = AddChild(new jsValue("status", this, nullptr, -100, 2147483647));
    m_DeviceType = AddChild(new jsValue("deviceType", this, nullptr, 0, 2147483647));
    m_DeviceType->SetInt(static_cast<int>(type));
    m_DeviceType->SetMask(kMaskConfig | kMaskLive);
    m_TypeNameText = AddChild(new jsString("typeName", this));
    m_TypeNameText->SetString(typeName != nullptr ? typeName : "");
    m_Identify = AddChild(new jsValue("Identify", this, nullptr, -1, 2147483647));
    m_Identify->SetPropertyAddress(kIdentifyAddress, 0);
    // Live state only: which item carries the device is known from the network, never from a file.
    m_NetworkItem = AddChild(new jsString("networkItem", this));
    m_NetworkItem->SetMask(kMaskLive);
    m_NetworkItem->SetNoUpdateFromJson(true);
}

OV5device::~OV5device() = default;

std::string OV5device::CreateKey(unsigned id) {
    // Nine bytes hold the eight hex digits and the terminating zero.
    char key[9];
    std::snprintf(key, sizeof key, "%08X", id);
    return key;
}

int OV5device::DeviceType() const { return m_DeviceType->Get(); }
const char* OV5device::TypeNameText() const { return m_TypeNameText->c_str(); }
std::string OV5device::NameText() const { return m_Name->Text(); }

bool OV5device::FollowsMaster() {
    OV5configContext* root = ConfigRootOf(this);
    return root != nullptr && root->FollowsMaster();
}

// ---- changes ----

void OV5device::OnChanged(jsObject* origin) {
    // Nothing is flagged before InitializeFlags. Changes made while a received property is applied
    // (m_AcceptLocalChanges false) are not sent back. Only nodes whose property range is 0 or less
    // are flagged.
    if (!m_Initialized || origin == nullptr) return;
    const unsigned address = origin->GetPropertyAddress();
    if (address != kNoPropertyAddress && m_AcceptLocalChanges && origin->GetPropertyRange() <= 0) {
        m_Flags.Set(address, 0);
        KickCarrier();
    }
    if (origin == m_Name) {
        // m_RenamedByDevice tells the carrier whether the rename came from the device's own Rename
        // command.
        if (OV5deviceCarrier* carrier = Carrier()) carrier->OnDeviceRenamed(this, m_RenamedByDevice);
    }
    if (origin == m_Mode && m_Mode->Get() == -1 && m_LineInOutMode == nullptr) {
        // Made only once, because later -1 values find m_LineInOutMode set. The base
        // CreateLineInOutMode returns null.
        m_LineInOutMode = CreateLineInOutMode();
        if (m_LineInOutMode != nullptr) m_LineInOutMode->SetMask(1);
    }
    // Connection status is recomputed only when not following a master.
    if (!FollowsMaster()) UpdateConnectionStatus();
}

jsObject* OV5device::CreateLineInOutMode() { return nullptr; }

// Deleting the carrier node deletes this device; its other changes are ignored. Deleting the
// bridge port, or its deviceId no longer matching this id, drops the bridge connection.
void OV5device::RefChanged(jsObject* source, bool deleted) {
    if (source == nullptr) return;
    if (source == m_CarrierNode.Get()) {
        if (!deleted) return;
        m_Carrier = nullptr;
        Delete();
        return;
    }
    if (source == m_BridgePort.Get() && source->GetTypeName() == _jsTYPE_OV5deviceBridgePort) {
        if (deleted || source->FindChildByKey("deviceId")->GetInt(0) != static_cast<int>(m_Id))
            SetBridgeDevice(nullptr);
    }
}

// ---- connection status and bridges ----

void OV5device::UpdateConnectionStatus() {
    if (IsMultiDevice()) return;
    // The badge shows gone when m_Alive has run out, else matches; multi devices keep theirs. A
    // gone bridge clears deviceId on each of its ports, and a gone ordinary device drops its own
    // bridge connection.
    m_Badge->SetInt(m_Alive == 0 ? kBadgeGone : kBadgeMatches);
    if (m_Alive != 0) return;
    if (IsBridgeDevice())
        ForceBridgePortsOffline();
    else
        SetBridgeDevice(nullptr);
}

jsObject* OV5device::BridgePorts(jsObject* bridge) {
    for (jsObject* child = bridge->GetFirstChild(); child != nullptr; child = child->GetNext())
        if (child->GetTypeName() == _jsTYPE_OV5deviceBridgePorts && !child->IsDeleted()) return child;
    return nullptr;
}

// Only nonzero ids are written, so ports already at 0 raise no change.
void OV5device::ForceBridgePortsOffline() {
    jsObject* ports = BridgePorts(this);
    if (ports == nullptr) return;
    for (jsObject* port = ports->GetFirstChild(); port != nullptr; port = port->GetNext()) {
        if (port->GetTypeName() != _jsTYPE_OV5deviceBridgePort) continue;
        jsObject* connected = port->FindChildByKey("deviceId");
        if (connected->GetInt(0) != 0) connected->SetInt(0);
    }
}

// Does nothing before InitializeFlags. Null drops the reference and soft-deletes the connection.
// Otherwise only the first live port whose deviceId equals this id is used; without one, any
// existing connection stays as it is.
void OV5device::SetBridgeDevice(OV5device* bridge) {
    if (!m_Initialized) return;
    if (bridge == nullptr) {
        jsObject* connection = FindChildByKey("bridgeConnection");
        if (connection->IsEmpty()) return;
        m_BridgePort.Assign(nullptr);
        connection->Delete();
        return;
    }
    if (!bridge->IsBridgeDevice()) return;
    jsObject* ports = BridgePorts(bridge);
    if (ports == nullptr) return;
    for (jsObject* port = ports->GetFirstChild(); port != nullptr; port = port->GetNext()) {
        if (port->GetTypeName() != _jsTYPE_OV5deviceBridgePort || port->IsDeleted()) continue;
        if (port->FindChildByKey("deviceId")->GetInt(0) != static_cast<int>(m_Id)) continue;
        // The new connection replaces the old one at once, also one deleted but
        // not yet swept, which would otherwise hide it from lookups.
        for (jsObject* old = GetFirstChild(); old != nullptr;) {
            jsObject* next = old->GetNext();
            if (std::strcmp(old->GetKey(), "bridgeConnection") == 0) delete RemoveChild(old);
            old = next;
        }
        m_BridgePort.Assign(port);
        // Example: bridge key "00000010" and port key "3" give id "00000010", port 3 and the
        // bridge's device type.
        auto* connection = new jsObject("bridgeConnection");
        connection->AddChild(new jsString("id", connection))->SetString(bridge->GetKey());
        connection->AddChild(new jsValue("port", connection, nullptr, 0, 2147483647))
            ->SetInt(jsLeadingInt(port->GetKey()));
        connection->AddChild(new jsValue("deviceType", connection, nullptr, 0, 2147483647))
            ->SetInt(bridge->DeviceType());
        AddChild(connection);
        return;
    }
}

// ---- relations ----

void OV5device::SetCarrier(OV5deviceCarrier* carrier) {
    // An empty carrier node counts as none. Nothing happens when node and carrier are unchanged;
    // any other change also resets the link through OnNetworkItemChanged.
    jsObject* node = carrier != nullptr ? carrier->CarrierNode() : nullptr;
    if (node != nullptr && node->IsEmpty()) node = nullptr;
    if (node == m_CarrierNode.Get() && (node == nullptr || carrier == m_Carrier)) return;
    m_CarrierNode.Assign(node);
    m_Carrier = node != nullptr ? carrier : nullptr;
    m_NetworkItem->SetString(node != nullptr ? node->GetKey() : "");
    OnNetworkItemChanged();
}

// The stored pointer is given only while the referenced node is valid, so a gone carrier reads as
// null.
OV5deviceCarrier* OV5device::Carrier() const { return m_CarrierNode.IsValid() ? m_Carrier : nullptr; }

void OV5device::SetParentDevice(OV5device* parent) { m_ParentDevice.Assign(parent); }

OV5device* OV5device::ParentDevice() const {
    return m_ParentDevice.IsValid() ? static_cast<OV5device*>(m_ParentDevice.Get()) : nullptr;
}

void OV5device::KickCarrier() {
    if (OV5deviceCarrier* carrier = Carrier()) carrier->KickDeviceServerSend();
}

// ---- plain virtual operations ----

std::string OV5device::GetUserDevicesObjectJson(const std::string& text) { return text; }
void OV5device::LoadUser(unsigned /*index*/, OVtlv* /*request*/) {}
void OV5device::HandleAudioLevel(int /*level*/) {}
void OV5device::SetName(const char* text) { m_Name->SetString(text != nullptr ? text : ""); }
void OV5device::OnTimer(unsigned /*elapsedMs*/) {}
bool OV5device::IsDetected() { return true; }
void OV5device::OnDisconnect() {}
bool OV5device::IsMultiDevice() { return false; }
bool OV5device::IsExtendable() { return false; }
bool OV5device::IsBridgeDevice() { return false; }
bool OV5device::IsLineInOutDevice() { return false; }
void OV5device::DummyDevice(bool /*on*/) {}
void OV5device::AddChildren() {}
void OV5device::CheckChildBadges() {}

// Order matters: flags and stream start clean first, and only then are local changes accepted and
// flagged by OnChanged.
void OV5device::InitializeFlags() {
    m_Flags.Initialize(this);
    m_Flags.Flush();
    m_Stream.Clear();
    m_AcceptLocalChanges = true;
    m_Initialized = true;
}

void OV5device::LoadedFromSavedConfiguration() {
    // Makes the next accepted handshake send every saved setting.
    m_SavedSettings = true;
    // What the file says of the link is no news of the device.
    if (Carrier() == nullptr) {
        m_Alive = 0;
        m_LinkState = OV5linkState::Idle;
        UpdateConnectionStatus();
    }
}

void OV5device::SendSavedSettings() {
    // Nodes left out of the configuration view hold no saved setting, nor does anything below them.
    auto flag = [this](auto&& self, jsObject* node) -> void {
        for (jsObject* child = node->GetFirstChild(); child != nullptr; child = child->GetNext()) {
            if (child->IsDeleted() || (child->GetMask() & kMaskConfig) == 0) continue;
            const unsigned address = child->GetPropertyAddress();
            if (address != kNoPropertyAddress && child->GetPropertyRange() <= 0) m_Flags.Set(address, 0);
            self(self, child);
        }
    };
    flag(flag, this);
    KickCarrier();
}

// A non-empty name record wins, cut to 63 bytes or at its first zero byte. Otherwise the name is
// the type name and the serial number, which is 0 when missing or 65535; example: serial 12 gives
// the type name followed by " 12".
void OV5device::SetNameFromTlv(OVtlv* nameData) {
    if (nameData == nullptr) return;
    if (nameData->Find(kNameDataName, true) && nameData->Length() != 0) {
        const unsigned length = std::min(nameData->Length(), kNameDataLimit);
        const char* bytes = reinterpret_cast<const char*>(nameData->Data());
        const std::string text(bytes, strnlen(bytes, length));
        if (!text.empty()) {
            SetName(text.c_str());
            return;
        }
    }
    int number = 0;
    if (!nameData->FindInt(kNameDataSerialNumber, number) || number == kNoSerialNumber) number = 0;
    SetName((std::string(TypeNameText()) + " " + std::to_string(number)).c_str());
}

// ---- properties ----

bool OV5device::CheckChangedFlags() {
    // While a sent part awaits its acknowledgement nothing is added, so a repeated part stays
    // identical.
    if (m_Retries != 0) return false;
    for (unsigned address = m_Flags.Next(); address != jsPropertyFlags::kNone; address = m_Flags.Next()) {
        jsObject* node = GetObjectByPropertyAddress(address);
        // An address with no node just loses its flag.
        bool added = true;
        if (node->IsEmpty()) {
            // Nothing to send: the flag just goes.
        } else if (node->IsValue()) {
            added = m_Stream.AddProperty(address, node->GetInt(0), nullptr);
        } else if (node->IsString() && !node->UseDataNotString()) {
            std::string text;
            if (auto* string = dynamic_cast<jsString*>(node))
                text = string->Text();
            else
                text = node->Value();
            // The text is cut at its first zero byte and at 64 characters.
            text = text.substr(0, std::min<size_t>(strnlen(text.c_str(), text.size()), kTextPropertyLimit));
            added = m_Stream.AddProperty(address, static_cast<int>(text.size()),
                                         reinterpret_cast<const unsigned char*>(text.data()));
        } else if (node->IsString() || node->IsObject() || node->IsArray()) {
            unsigned char data[kDataLimit];
            const int length = node->GetData(data, kDataLimit);
            // A negative GetData length adds nothing, but the flag is still cleared.
            if (length >= 0) added = m_Stream.AddProperty(address, std::min(length, kDataLimit), data);
        }
        // A full stream stops here with the flag kept, so the property goes in a later part.
        if (!added) return false;
        // Sent addresses are remembered so that ResetOutgoing can flag them again.
        if (!node->IsEmpty()) m_StreamAddresses.push_back(address);
        m_Flags.Clr(address);
    }
    return true;
}

bool OV5device::OnPropertyReceived(unsigned address, int value, unsigned char* data) {
    jsObject* node = GetObjectByPropertyAddress(address);
    if (node->IsEmpty()) return true;
    // Applying a received value must not flag it to be sent back. The previous setting is
    // restored, not simply set true, so nested calls keep it.
    const bool accept = m_AcceptLocalChanges;
    m_AcceptLocalChanges = false;
    if (data != nullptr) {
        if ((node->IsString() && node->UseDataNotString()) || node->IsArray() ||
            (node->IsObject() && !node->IsString())) {
            node->SetData(data, value);
        } else if (node->IsString()) {
            // The value is the byte count: a negative count gives 0, anything over 63 gives 63,
            // and a zero byte ends the text sooner.
            const unsigned limit = std::min(static_cast<unsigned>(std::max(value, 0)), kReceivedTextLimit);
            const char* bytes = reinterpret_cast<const char*>(data);
            node->SetString(std::string(bytes, strnlen(bytes, limit)).c_str());
        } else {
            node->SetInt(value);
        }
    } else {
        node->SetInt(value);
    }
    m_AcceptLocalChanges = accept;
    return true;
}

// ---- commands ----

bool OV5device::SendCommand(unsigned command, const unsigned char* data, unsigned length) {
    if (data == nullptr) length = 0;
    // A command record takes at most 5 bytes besides its data; one that can
    // never fit an empty stream is refused at once.
    if (m_Stream.Capacity() < 5 || length > m_Stream.Capacity() - 5) return false;
    // Commands go straight into the stream only when no part is unacknowledged and nothing is
    // queued, so the queue keeps their order.
    if (m_Retries == 0 && m_CommandQueue.empty() && m_Stream.AddCommand(command, data, length)) {
        KickCarrier();
        return true;
    }
    // A full queue refuses the command. A queued command is added by FlushCommandQueue as soon as
    // the stream is free.
    if (m_CommandQueue.size() >= kCommandQueueLimit) return false;
    m_CommandQueue.push_back({command, std::vector<unsigned char>(data, data + length)});
    FlushCommandQueue();
    KickCarrier();
    return true;
}

bool OV5device::SendCommandTlv(unsigned command, OVtlv* tlv) {
    if (tlv == nullptr) return SendCommand(command, nullptr, 0);
    return SendCommand(command, tlv->Buffer(), tlv->Position());
}

// Stops at the first command the stream cannot take, leaving it at the front for later.
void OV5device::FlushCommandQueue() {
    while (m_Retries == 0 && !m_CommandQueue.empty()) {
        const QueuedCommand& next = m_CommandQueue.front();
        if (!m_Stream.AddCommand(next.command, next.data.empty() ? nullptr : next.data.data(),
                                 static_cast<unsigned>(next.data.size())))
            return;
        m_CommandQueue.pop_front();
    }
}

bool OV5device::SendConfigInfo() {
    OV5deviceQueries* root = DeviceQueriesOf(this);
    std::vector<unsigned char> information;
    // With no queries root, or no configuration information, nothing is sent and false is
    // returned.
    if (root == nullptr || !root->GetConfigInformation(information)) return false;
    return SendCommand(kCommandConfigInfo, information.data(), static_cast<unsigned>(information.size()));
}

// The script data is not sent; the device profile, when present, reloads the script instead.
void OV5device::SendScriptUpdate(int scriptId, const unsigned char* /*data*/, unsigned /*length*/) {
    jsObject* profile = FindChildByKey("DeviceProfile");
    if (profile->IsEmpty()) return;
    if (OV5deviceQueries* root = DeviceQueriesOf(this)) root->ReloadProfileScript(profile, scriptId);
}

bool OV5device::Answer(unsigned command, const unsigned char* data, unsigned length) {
    // Answers are not queued: while a part awaits acknowledgement, or when the stream is full, the
    // answer is dropped and false is returned.
    if (m_Retries != 0) return false;
    if (!m_Stream.AddCommand(command, length != 0 ? data : nullptr, length)) return false;
    KickCarrier();
    return true;
}

bool OV5device::OnCommandReceived(unsigned command, unsigned char* data, unsigned length) {
    if (data == nullptr) length = 0;
    const RequestRow* row = FindRequest(command);
    // Anything unknown is answered with an empty record.
    if (row == nullptr) return Answer(command, nullptr, 0);

    OV5deviceQueries* root = DeviceQueriesOf(this);
    unsigned char answer[kScriptDataLimit];
    int answerLength = 0;
    // Counts go as two bytes, most significant first, with negatives sent as 0; example: 300 gives
    // 01 2C.
    auto count = [&](int value) {
        value = std::max(value, 0);
        answer[0] = static_cast<unsigned char>(value >> 8);
        answer[1] = static_cast<unsigned char>(value);
        return 2;
    };
    switch (row->request) {
        case Request::TextAtId:
            // The low 12 bits select the item; example: command 0x0123 asks for 0x123.
            if (root) answerLength = root->GetTextAtId(command & 0xFFF, answer, kTextAnswerLimit);
            break;
        case Request::GroupCount: answerLength = count(root ? root->GetListCount(0) : 0); break;
        case Request::RoomCount: answerLength = count(root ? root->GetListCount(500) : 0); break;
        case Request::UserCount: answerLength = count(root ? root->GetListCount(1024) : 0); break;
        case Request::TextAtIndex:
            if (root) answerLength = root->GetTextAtIndex(command & 0xFFF, answer, kTextAnswerLimit);
            break;
        // LoadUser, Rename and ConfigInfo return from the switch without sending an answer record.
        case Request::LoadUser: {
            OVtlv request(data, length);
            LoadUser(command & 0xFFF, &request);
            return true;
        }
        case Request::ScriptCount: answerLength = count(root ? root->GetScriptCount() : 0); break;
        case Request::ScriptTextAtIndex:
            if (root) answerLength = root->GetScriptTextAtIndex(command & 0x3FF, answer, kScriptTextAnswerLimit);
            break;
        case Request::ScriptTextAtId:
            if (root) answerLength = root->GetScriptTextAtId(command & 0x3FF, answer, kScriptTextAnswerLimit);
            break;
        case Request::ScriptData:
            if (root) {
                OVtlv request(data, length);
                answerLength = root->GetScriptData(command & 0x3FF, &request, answer, kScriptDataLimit);
            }
            break;
        case Request::Rename: {
            if (length == 0) return true;
            OVtlv names(data, length);
            while (names.Next()) {
                if (names.Tag() != kNameDataName) continue;
                const char* bytes = reinterpret_cast<const char*>(names.Data());
                // The flag is set only around SetName, so OnChanged reports just this rename as
                // the device's own. Each name record renames in turn, so the last one wins, cut to
                // 31 bytes or at its first zero byte.
                m_RenamedByDevice = true;
                SetName(std::string(bytes, strnlen(bytes, std::min(names.Length(), kRenameLimit))).c_str());
                m_RenamedByDevice = false;
            }
            return true;
        }
        case Request::ConfigInfo: SendConfigInfo(); return true;
    }
    // Clamped to the 128-byte buffer; a negative length becomes an empty answer.
    answerLength = std::clamp(answerLength, 0, static_cast<int>(sizeof answer));
    return Answer(command, answer, static_cast<unsigned>(answerLength));
}

// ---- link ----

void OV5device::ResetOutgoing() {
    // Properties the device never acknowledged go again, with their values then.
    for (unsigned address : m_StreamAddresses) m_Flags.Set(address, 0);
    // The stream and the queued commands are dropped entirely; only properties come back, through
    // their flags.
    m_StreamAddresses.clear();
    m_Stream.Clear();
    m_Retries = 0;
    m_CommandQueue.clear();
}

void OV5device::SetAlive() {
    // The status is recomputed only on the step from gone to alive.
    const bool wasGone = m_Alive == 0;
    m_Alive = kAliveMs;
    if (wasGone) UpdateConnectionStatus();
}

void OV5device::OnNetworkItemChanged() {
    // A new network item starts a fresh link: idle with sequences 0, so the next part is a
    // handshake.
    m_LinkState = OV5linkState::Idle;
    m_SendSequence = 0;
    m_ReceiveSequence = 0;
}

void OV5device::OnConnect(bool connected) {
    if (connected) {
        // Nothing of the old link is outstanding any more.
        ResetOutgoing();
        return;
    }
    m_LinkState = OV5linkState::Idle;
    // After a disconnect the device stays present for the offline delay; OnDeviceTimer then marks
    // it gone.
    m_Alive = kOfflineDelayMs;
    OnNetworkItemChanged();
}

unsigned OV5device::GetDeviceData(OV5_CONFIG_SERVER_DEVICE_PART* part, unsigned room) {
    // A null part asks only for the size, and 0 means nothing to send now. Each size must leave
    // room for the end record.
    auto fits = [room](unsigned size) { return size + kEndRecordSize <= room; };
    auto header = [this, part](OV5devicePartKind kind) {
        part->deviceId = m_Id;
        part->kind = static_cast<uint8_t>(kind);
        part->sequence = m_SendSequence;
        part->acknowledge = m_ReceiveSequence;
        part->data.clear();
    };

    if (m_LinkState == OV5linkState::Idle) {
        if (!IsDetected() || !fits(OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize)) return 0;
        // An idle link sends only a handshake header, and only for a detected device.
        if (part != nullptr) header(OV5devicePartKind::Handshake);
        return OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize;
    }
    if (m_SendWait != 0) return 0;
    // These also run on the size query, so the later call with a part sends the stream measured
    // here.
    FlushCommandQueue();
    CheckChangedFlags();
    // With nothing to send and the keep-alive timer run out, property 0 is added as a keep-alive.
    if (m_Stream.Length() == 0 && m_KeepAlive == 0) {
        m_Stream.AddProperty(0, 0, nullptr);
        m_KeepAlive = kKeepAliveMs;
    }

    const unsigned length = m_Stream.Length();
    if (length != 0) {
        const unsigned size = OV5devicePartSize(length);
        if (!fits(size)) return 0;
        if (part == nullptr) return size;
        // A repetition keeps the sequence number. Because kRetries is set at the first send, the
        // part goes out kRetries times in all, and the turn after that gives up.
        if (m_Retries != 0) {
            if (--m_Retries == 0) {
                // Given up: the link starts again with a handshake.
                ResetOutgoing();
                m_LinkState = OV5linkState::Idle;
                m_SendSequence = 0;
                m_ReceiveSequence = 0;
                m_Alive = 0;
                UpdateConnectionStatus();
                return 0;
            }
            m_SendWait = kRepeatSendWaitMs;
        } else {
            // A new stream gets the next sequence number and the first-send wait.
            ++m_SendSequence;
            m_Retries = kRetries;
            m_SendWait = kNewSendWaitMs;
        }
        header(OV5devicePartKind::Data);
        part->data.assign(m_Stream.Data(), m_Stream.Data() + length);
        m_LinkState = OV5linkState::Waiting;
        SetAlive();
        return size;
    }
    // With an empty stream, a received part still owed an acknowledgement gets an empty data part.
    if (m_LinkState != OV5linkState::AnswerOwed || !fits(OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize)) return 0;
    if (part != nullptr) {
        header(OV5devicePartKind::Data);
        m_LinkState = OV5linkState::Waiting;
        SetAlive();
    }
    return OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize;
}

bool OV5device::OnDeviceData(const OV5_CONFIG_SERVER_DEVICE_PART& part) {
    // A part for another device id returns false; every other part returns true, handled or not.
    if (part.deviceId != m_Id) return false;
    switch (static_cast<OV5devicePartKind>(part.kind)) {
        case OV5devicePartKind::Handshake:
            // A handshake is accepted only when it acknowledges the current send sequence. The
            // device's sequence becomes the base for incoming parts and the old outgoing state is
            // dropped. Config info, any saved settings and a confirm then go first in the new
            // stream.
            if (part.acknowledge != m_SendSequence) return true;
            m_LinkState = OV5linkState::Waiting;
            m_ReceiveSequence = part.sequence;
            ResetOutgoing();
            StartPacket(nullptr, 0);
            SendConfigInfo();
            if (m_SavedSettings) {
                m_SavedSettings = false;
                SendSavedSettings();
            }
            SendCommand(kCommandConfirm, nullptr, 0);
            m_Alive = kAliveMs;
            UpdateConnectionStatus();
            return true;

        case OV5devicePartKind::Data: {
            if (m_LinkState == OV5linkState::Idle) return true;
            if (m_LinkState == OV5linkState::Waiting) m_Alive = kAliveMs;
            // The acknowledge first: an answer to a request in this part then finds the stream free.
            if (m_Retries != 0 && part.acknowledge == m_SendSequence) {
                m_Stream.Clear();
                m_StreamAddresses.clear();
                m_Retries = 0;
                FlushCommandQueue();
            }
            if (part.data.empty()) return true;
            // Only the next incoming sequence is handled, wrapping at 8 bits. Example: with 5
            // received, part 6 is handled, while a repeated 5 is only acknowledged again.
            if (part.sequence == static_cast<uint8_t>(m_ReceiveSequence + 1)) {
                bool consumed;
                if (part.data.size() == 1 && part.data[0] == 0) {
                    consumed = true;  // a keep-alive
                } else if (IsIdle()) {
                    StartPacket(part.data.data(), static_cast<unsigned>(part.data.size()));
                    consumed = HandlePacketNext();
                } else {
                    // The repetition of a part whose record was deferred: go on from that record.
                    consumed = HandlePacketNext();
                }
                // A record deferred for later keeps the sequence unchanged, so the device's
                // repetition resumes at it.
                if (consumed) ++m_ReceiveSequence;
            }
            // Every data part, new or repeated, is owed an acknowledgement.
            m_LinkState = OV5linkState::AnswerOwed;
            return true;
        }

        case OV5devicePartKind::SendInterval: {
            // Honoured only while waiting. A missing or unreadable request gives the minimum wait;
            // any other is clamped to the allowed range.
            if (m_LinkState != OV5linkState::Waiting) return true;
            int wait = kMinRequestedSendWaitMs;
            if (!part.data.empty()) {
                OVtlv request(part.data.data(), static_cast<unsigned>(part.data.size()));
                int asked = 0;
                if (request.FindInt(1, asked))
                    wait = std::clamp(asked, kMinRequestedSendWaitMs, kMaxRequestedSendWaitMs);
            }
            m_SendWait = static_cast<unsigned>(wait);
            m_Alive = kAliveMs;
            return true;
        }
    }
    return true;
}

void OV5device::OnDeviceTimer(unsigned elapsedMs) {
    m_KeepAlive = CountDown(m_KeepAlive, elapsedMs);
    m_SendWait = CountDown(m_SendWait, elapsedMs);
    if (m_Alive != 0) {
        // When the alive time runs out within this tick, the link goes idle and the badge shows
        // gone.
        if (m_Alive <= elapsedMs) {
            m_LinkState = OV5linkState::Idle;
            m_Alive = 0;
            UpdateConnectionStatus();
        } else {
            m_Alive -= elapsedMs;
        }
    }
    OnTimer(elapsedMs);
}

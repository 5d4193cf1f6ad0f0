/*
 * Keeps one device heard on the device network as a node tree and runs its status machine. Status
 * packets, device packets and OnTimer move the item between statuses through SetStatus. Each
 * status decides what RunAction sends when the action countdown runs out. Protocol work goes to
 * the helpers: adoption, the device server link, network settings, firmware and the verifier.
 * OnChanged marks changed properties in m_Flags so that the link sends them, and UpdateFromJson
 * applies JSON from a file, a master or a user, filtering members by that source. m_StatusNow
 * caches the status node's value; SetStatus and OnChanged keep it in step.
 */
#include "OV5networkItem.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <rapidjson/document.h>

#include "BaseSocket.h"
#include "OV5cloudSettings.h"
#include "OV5configContext.h"
#include "OV5deviceQueries.h"
#include "OV5configId.h"
#include "OV5device.h"
#include "OV5devices.h"
#include "OV5network.h"
#include "OV5networkInterfaces.h"
#include "OV5numberedCollection.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5networkItemDiagnostics = "OV5networkItemDiagnostics";

// OnChanged marks properties only while m_RecordChanges is true. That is switched on as the last
// step, so the first values given to the children here mark nothing for the device.
OV5networkItem::OV5networkItem(const char* key, uint32_t address, uint64_t configId, OV5network* registry,
                               OV5networkItemStatus status)
    : jsObject(key, registry, _jsTYPE_OV5networkItem), m_Address(address), m_ConfigId(configId), m_MainDevice(this) {
    m_MyId = AddChild(new jsString("myId"));
    m_MyId->SetString(key);
    m_Name = AddChild(new jsString("Name"));
    m_Name->SetPropertyAddress(kNameAddress, 0);
    m_Name->SetMask(3);
    m_Badge = AddChild(new jsValue("badge"));
    m_Badge->SetMask(4);
    m_DeviceType = AddChild(new jsValue("deviceType"));
    m_DeviceName = AddChild(new jsString("deviceName"));
    m_MacAddress = AddChild(new jsString("macAddress"));
    m_SerialNumber = AddChild(new jsValue("serialNumber"));
    m_FirmwareName = AddChild(new jsString("firmwareName"));
    m_FirmwarePlatform = AddChild(new jsValue("firmwarePlatform"));
    m_FirmwarePlatform->SetMask(0);
    m_IpAddress = AddChild(new jsIpAddress("IpAddress"));
    m_Netmask = AddChild(new jsIpAddress("Netmask"));
    m_Gateway = AddChild(new jsIpAddress("Gateway"));
    m_Dynamic = AddChild(new jsValue("Dynamic"));
    m_ConnectedServer = AddChild(new jsIpAddress("ConnectedServer"));
    m_Status = AddChild(new jsValue("status", nullptr, nullptr, -10));
    m_ConfigName = AddChild(new jsString("configName"));
    m_ConfigIdNode = AddChild(new OV5configId("configId"));
    m_Identify = AddChild(new jsValue("Identify", nullptr, nullptr, -1));
    m_Command = AddChild(new jsValue("Command"));
    m_Command->SetMask(0);
    m_Diagnostics = AddChild(new jsObject("diagnostics", nullptr, _jsTYPE_OV5networkItemDiagnostics));
    m_EncryptionStatus = AddChild(new jsValue("encryptionStatus", nullptr, nullptr, -100, 100));
    m_EncryptionTimestamp = AddChild(new jsString("encryptionTimestamp"));
    m_HasConfigPassword = AddChild(new jsValue("hasConfigPassword"));
    m_HasAdminPassword = AddChild(new jsValue("hasAdminPassword"));
    m_Interfaces = AddChild(new OV5networkInterfaces());
    m_Interfaces->SetMask(0);
    m_CloudSettings = AddChild(new OV5cloudSettings());
    m_CloudSettings->SetMask(0);
    m_Ports = AddChild(new OV5cloudPorts());
    m_DectSettings = AddChild(new jsObject("DectSettings"));
    m_DectSettings->SetMask(0);
    // -1: the device has not told its radio region.
    m_DectRegion = m_DectSettings->AddChild(new jsValue("DectRegion", nullptr, nullptr, -1));
    m_DectRegion->SetDefault(-1);
    m_DectRegion->SetInt(-1);
    m_DectRegion->SetMask(0);
    // These are the nodes the settings helper sends to the device and watches for changes.
    m_Settings.Attach({m_CloudSettings, m_Ports, m_Interfaces, m_DectSettings, m_DectRegion, m_Identify});
    // Live state: shown to the front end, never saved.
    m_Unsupported = AddChild(new jsObject("unsupportedDevices"));
    m_Unsupported->SetMask(4);
    m_UnsupportedList.Attach(m_Unsupported);
    // Live state too: the result ("done", "failed" or empty while an update
    // runs and before the first), why it failed, and when it ended (seconds
    // since 1970), kept until the next update starts, also by the item a new
    // or loaded configuration makes for the device. "firmwareName" shows
    // "Ready" only until the device is verified again.
    m_LastUpdate = AddChild(new jsObject("lastUpdate"));
    m_LastUpdateResult = m_LastUpdate->AddChild(new jsString("result"));
    m_LastUpdateReason = m_LastUpdate->AddChild(new jsString("reason"));
    m_LastUpdateTime = m_LastUpdate->AddChild(new jsValue("time", nullptr, nullptr, 0));
    for (jsObject* node : {m_LastUpdate, static_cast<jsObject*>(m_LastUpdateResult),
                           static_cast<jsObject*>(m_LastUpdateReason), static_cast<jsObject*>(m_LastUpdateTime)})
        node->SetMask(4);
    // Without a registry, or with no outcome recorded under this key, the last-update nodes start
    // out empty.
    if (const OV5networkRuntime::UpdateOutcome* last =
            registry != nullptr ? registry->Runtime().FindUpdateOutcome(key) : nullptr) {
        m_LastUpdateResult->SetString(last->result.c_str());
        m_LastUpdateReason->SetString(last->reason.c_str());
        m_LastUpdateTime->SetInt(last->time);
    }

    *m_IpAddress = static_cast<int>(address);
    *m_ConfigIdNode = configId;
    m_Status->SetInt(static_cast<int>(status));
    m_ActionCountdown = kFirstActionMs;
    // An item on one of the registry's own addresses is hidden (mask 0) and starts as OwnHost,
    // whatever `status` was passed in.
    if (registry != nullptr && registry->IsOwnAddress(address)) {
        SetMask(0);
        m_Status->SetInt(static_cast<int>(OV5networkItemStatus::OwnHost));
    }
    // The cache is read back from the node rather than copied from `status`, so it always equals
    // what the node stores.
    m_StatusNow = static_cast<OV5networkItemStatus>(m_Status->Get());
    m_Flags.Initialize(this);
    m_RecordChanges = true;
}

OV5networkItem::~OV5networkItem() = default;

OV5network* OV5networkItem::Registry() const { return jsCast<OV5network>(GetParent()); }

// Reads the cache, not the node. Both SetStatus and OnChanged refresh it whenever m_Status
// changes.
OV5networkItemStatus OV5networkItem::Status() const { return m_StatusNow; }

// Returns false without sending when the item has no registry or its address is 0.
bool OV5networkItem::Send(OV5packetType type, OV5packetSub subCode, std::span<const unsigned char> payload) {
    OV5network* registry = Registry();
    return registry != nullptr && m_Address != 0 &&
           registry->Send(static_cast<uint8_t>(type), static_cast<uint8_t>(subCode), payload, m_Address);
}

// Registering the same address again does nothing. The registry is told before the IpAddress node
// takes the new value.
void OV5networkItem::UpdateIpAddress(uint32_t address) {
    if (address == m_Address) return;
    m_Address = address;
    if (OV5network* registry = Registry()) registry->ItemAddressChanged();
    *m_IpAddress = static_cast<int>(address);
}

// ---- status machine ----

void OV5networkItem::SetStatus(OV5networkItemStatus status, int countdownMs) {
    // Setting the current status again returns here before the countdown is touched. So
    // SetStatus(Verifying, kActionMs) on an item that is already Verifying keeps its running
    // countdown.
    const OV5networkItemStatus current = Status();
    if (status == current) return;
    // An item on one of our own addresses stays hidden unless the address is
    // on a network the server can reach.
    if (current == OV5networkItemStatus::OwnHost && !BaseSocket::IsReachable(m_Address)) return;
    m_Status->SetInt(static_cast<int>(status));
    // Read back from the node, for the same reason as in the constructor.
    m_StatusNow = static_cast<OV5networkItemStatus>(m_Status->Get());
    m_ActionCountdown = countdownMs;
    switch (status) {
        case OV5networkItemStatus::Connected:
            m_Link.SetKeepsLink(true);
            // The unit gets the configuration's name when it told another.
            if (m_Name->Text() != m_ReportedName) {
                // Marking the name's property makes the link send the configuration's name to the
                // unit. Updating m_ReportedName means this happens once per different name.
                m_Flags.Set(kNameAddress, 0);
                m_ReportedName = m_Name->Text();
            }
            TellDevices(true);
            break;
        case OV5networkItemStatus::Offline:
            // The item's key is cleared before the encryption check across the root runs, so an
            // offline unit no longer counts in that comparison.
            m_Key.Set(nullptr);
            if (OV5deviceQueries* root = DeviceQueriesOf(this)) root->CheckAllEncryption();
            TellDevices(false);
            break;
        case OV5networkItemStatus::Foreign:
            DropWaiting();
            TellDevices(false);
            break;
        case OV5networkItemStatus::Lost:
        case OV5networkItemStatus::Adopting: DropWaiting(); break;
        default: break;
    }
    // The registry hears of the change only after the status-specific steps above have run.
    if (OV5network* registry = Registry()) registry->ItemStatusChanged();
}

void OV5networkItem::TellDevices(bool connected) {
    for (OV5device* device : LinkedDevices()) device->OnConnect(connected);
}

// The checks run in order. An item in Updating ignores status packets. An item in Boot is first
// moved to Verifying and then judged as Verifying.
void OV5networkItem::HandleStatusPacket(const OV5_STATUS_PACKET& packet) {
    if (packet.IsIgnored()) return;
    OV5networkItemStatus status = Status();
    if (status == OV5networkItemStatus::Updating) return;
    if (status == OV5networkItemStatus::Boot) {
        SetStatus(OV5networkItemStatus::Verifying, kActionMs);
        status = Status();
    }
    // Every packet that gets this far refills the alive countdown. OnTimer takes the item Offline
    // or Lost once that countdown reaches 0.
    m_AliveCountdown = kAliveMs;
    OV5network* registry = Registry();
    const uint64_t own = registry != nullptr ? registry->OwnConfigId() : 0;

    // A configuration id other than the one last known for the item, or a packet from a Lost or
    // Offline item, starts verification again.
    if (packet.configId != m_ConfigId || status == OV5networkItemStatus::Lost ||
        status == OV5networkItemStatus::Offline) {
        SetStatus(OV5networkItemStatus::Verifying, kActionMs);
    } else if (status == OV5networkItemStatus::OwnHost) {
        if (BaseSocket::IsReachable(m_Address)) SetStatus(OV5networkItemStatus::Verifying, kActionMs);
    } else if (packet.configId != own) {
        // A device being adopted runs its old configuration until it has fetched the new one.
        if (status == OV5networkItemStatus::Verifying || status == OV5networkItemStatus::Foreign ||
            status == OV5networkItemStatus::Adopting)
            return;
        SendDeviceVerify();
        SetStatus(OV5networkItemStatus::Foreign, kForeignHoldMs);
    } else if (status == OV5networkItemStatus::Verified) {
        // Ready makes the next RunAction send the link's connect.
        SetStatus(OV5networkItemStatus::Ready, kActionMs);
    } else if (status == OV5networkItemStatus::Connected) {
        // A device this item does not yet carry is looked up among the registry's devices.
        // MayCarry decides whether this item may take it, and a device it takes is linked and told
        // it is connected.
        OV5device* device = FindDeviceByDeviceId(packet.deviceId);
        // A device of the configuration that another unit is heard carrying is not asked about.
        bool carriedElsewhere = false;
        if (device == nullptr) {
            OV5devices* devices = registry != nullptr ? registry->Devices() : nullptr;
            OV5device* known = devices != nullptr ? devices->FindDeviceByDeviceId(packet.deviceId) : nullptr;
            device = MayCarry(known);
            // True when the configuration knows the device but MayCarry refused it for this item.
            carriedElsewhere = known != nullptr && device == nullptr;
            if (device != nullptr) {
                LinkDevice(device, false);
                device->OnConnect(true);
            }
        }
        if (device != nullptr)
            device->HandleAudioLevel(packet.AudioLevel());
        else if (packet.reserved[0] != 0 && !carriedElsewhere && !IsUnsupported(packet.deviceId))
            SendDeviceIdVerify(packet.deviceId);
    } else if (static_cast<int>(status) < 0) {
        // Any other status with a negative value falls back to Verifying.
        SetStatus(OV5networkItemStatus::Verifying, kActionMs);
    }
}

// Refusals count as answers for every type except IdVerify, which accepts only Answer. Boot moves
// to Verifying, but the packet is still dispatched.
void OV5networkItem::HandleDevicePacket(const OV5_RECEIVED_PACKET& packet) {
    if (Status() == OV5networkItemStatus::Updating) return;
    if (Status() == OV5networkItemStatus::Boot) SetStatus(OV5networkItemStatus::Verifying, kActionMs);
    const auto type = static_cast<OV5packetType>(packet.header.type);
    const uint8_t sub = packet.header.SubCode();
    const bool answer =
        sub == static_cast<uint8_t>(OV5packetSub::Answer) || sub == static_cast<uint8_t>(OV5packetSub::Refusal);
    switch (type) {
        case OV5packetType::ConfigData:
            if (sub == static_cast<uint8_t>(OV5packetSub::Request)) OnConfigurationDataRequest(packet);
            break;
        case OV5packetType::Adopt:
            if (answer) m_Adoption.OnAnswer();
            break;
        case OV5packetType::Verify:
            if (answer) OnDeviceVerifyResponse(packet);
            break;
        case OV5packetType::IdVerify:
            if (sub == static_cast<uint8_t>(OV5packetSub::Answer)) OnDeviceIdVerifyResponse(packet);
            break;
        case OV5packetType::NetworkInfo:
            if (answer) OnNetworkConfigurationResponse(packet);
            break;
        case OV5packetType::DeviceServer: OnDeviceServer(packet.payload); break;
        default: break;
    }
}

void OV5networkItem::OnTimer(int elapsedMs) {
    m_AliveCountdown -= elapsedMs;
    // The alive countdown is clamped at 0, so every later tick repeats the same check. Saved,
    // OwnHost, Offline, Updating and Boot stay as they are. Foreign becomes Lost, Lost stays Lost
    // (SetStatus returns early), and every other status becomes Offline.
    if (m_AliveCountdown <= 0) {
        m_AliveCountdown = 0;
        switch (Status()) {
            case OV5networkItemStatus::Saved:
            case OV5networkItemStatus::OwnHost:
            case OV5networkItemStatus::Offline:
            case OV5networkItemStatus::Updating:
            case OV5networkItemStatus::Boot: break;
            case OV5networkItemStatus::Lost:
            case OV5networkItemStatus::Foreign: SetStatus(OV5networkItemStatus::Lost, kActionMs); break;
            default: SetStatus(OV5networkItemStatus::Offline, kActionMs); break;
        }
    }

    m_ActionCountdown -= elapsedMs;
    if (m_ActionCountdown <= 0) {
        // The countdown is reset before RunAction, so RunAction, or a SetStatus inside it, can
        // replace the delay. Verifying, for example, sets kVerifyRepeatMs.
        m_ActionCountdown = kActionMs;
        RunAction();
    }

    // Only the carried devices that are still live get the tick.
    for (OV5device* device : OV5liveDevices(CarriedDevices())) device->OnDeviceTimer(static_cast<unsigned>(elapsedMs));
    m_Link.OnTimer(elapsedMs);
    m_Settings.OnTimer(elapsedMs);
    m_Verifier.OnTimer(elapsedMs);
    UpdateConfigProtection();
}

void OV5networkItem::RunAction() {
    switch (Status()) {
        case OV5networkItemStatus::Verifying:
            m_ActionCountdown = kVerifyRepeatMs;
            SendDeviceVerify();
            break;
        case OV5networkItemStatus::Adopting: m_Adoption.Repeat(); break;
        case OV5networkItemStatus::Ready: SendDeviceServerConnect(); break;
        // A handshake still pending when its countdown runs out drops back to Verifying, and
        // verification starts over.
        case OV5networkItemStatus::Handshake: SetStatus(OV5networkItemStatus::Verifying, kActionMs); break;
        case OV5networkItemStatus::Connected: SendDeviceServerData(); break;
        case OV5networkItemStatus::Updating: m_Firmware.Action(); break;
        default: break;
    }
}

// ---- adoption and configuration data ----

void OV5networkItem::Adopt() { m_Adoption.Adopt(); }

void OV5networkItem::SendAdopt() { m_Adoption.SendAdopt(); }

void OV5networkItem::OnConfigurationDataRequest(const OV5_RECEIVED_PACKET& packet) {
    m_Adoption.OnDataRequest(packet.payload);
}

// False when the item is not under a root that answers device queries.
bool OV5networkItem::ConfigPasswordHash(unsigned char* digest) {
    OV5deviceQueries* root = DeviceQueriesOf(this);
    return root != nullptr && root->GetConfigPasswordHash(digest);
}

uint64_t OV5networkItem::OwnConfigIdNetwork() {
    OV5network* registry = Registry();
    return registry != nullptr ? registry->OwnConfigIdNetwork() : 0;
}

bool OV5networkItem::ConfigImagePiece(unsigned offset, unsigned char* buffer, unsigned size) {
    OV5deviceQueries* root = DeviceQueriesOf(this);
    // Only a result of exactly 1 counts as success.
    return root != nullptr && root->GetConfigBinaryData(offset, buffer, size) == 1;
}

void OV5networkItem::DropMainDevice() {
    // The main device node is deleted first, and then the link to it is cleared.
    if (OV5device* main = MainDevice()) main->Delete();
    m_MainDevice.Assign(nullptr);
}

// ---- link ----

void OV5networkItem::SendDeviceServerConnect() { m_Link.Connect(); }

void OV5networkItem::OnDeviceServer(std::span<const unsigned char> parts) { m_Link.OnParts(parts); }

void OV5networkItem::SendDeviceServerData() { m_Link.SendData(); }

void OV5networkItem::KickDeviceServerSend() {
    // Can only shorten the wait, never lengthen it: the next SendDeviceServerData comes at most
    // kActionMs away. Applies only while Connected.
    if (Status() == OV5networkItemStatus::Connected && m_ActionCountdown > kActionMs) m_ActionCountdown = kActionMs;
}

unsigned OV5networkItem::RetryCounter() const {
    // While adopting, this counts adoption repeats; in every other status it counts the link's
    // retries.
    return Status() == OV5networkItemStatus::Adopting ? m_Adoption.Repeats() : m_Link.Retries();
}

// ---- network settings and identify ----

void OV5networkItem::SendNetworkConfigInfoRequest() { m_Settings.SendRequest(); }

void OV5networkItem::UpdateNetworkConfigInfo() { m_Settings.SendSettings(); }

void OV5networkItem::SendNetworkIdentify(int ms) { m_Settings.SendIdentify(ms); }

void OV5networkItem::OnNetworkConfigurationResponse(const OV5_RECEIVED_PACKET& packet) {
    m_Settings.OnResponse(packet);
}

unsigned OV5networkItem::NetworkSettingsTlv(unsigned char* buffer, unsigned capacity) {
    return m_Settings.Tlv(buffer, capacity);
}

// ---- tree ----

void OV5networkItem::OnDelete() {
    // The base class's delete handling runs first; the registry is told afterwards.
    jsObject::OnDelete();
    if (OV5network* registry = Registry()) registry->ItemDeleted();
}

// Returns the previous setting so the caller can restore it, as UpdateFromJson does.
bool OV5networkItem::RecordChanges(bool record) {
    const bool previous = m_RecordChanges;
    m_RecordChanges = record;
    return previous;
}

OV5configContext* OV5networkItem::Root() { return ConfigRootOf(this); }

// Walks up from `node` to the ancestor that is a direct child of this item, so DectRegion maps to
// m_DectSettings. The result is null when `node` is not under this item.
jsObject* OV5networkItem::ItemChildOf(jsObject* node) {
    while (node != nullptr && node->GetParent() != this) node = node->GetParent();
    return node;
}

void OV5networkItem::OnChanged(jsObject* origin) {
    if (origin == nullptr || origin == this) return;
    // Keeps the status cache in step when m_Status is changed from outside SetStatus, for example
    // from JSON.
    if (origin == m_Status) m_StatusNow = static_cast<OV5networkItemStatus>(m_Status->Get());
    const unsigned address = origin->GetPropertyAddress();
    // Only nodes with a property address are marked, and only while recording. Each mark also
    // pulls the next link send forward.
    if (address != kNoPropertyAddress && m_RecordChanges) {
        m_Flags.Set(address, 0);
        KickDeviceServerSend();
    }
    OV5configContext* root = Root();
    jsObject* child = ItemChildOf(origin);
    // Only what a user changes goes back to the device as a setting.
    if (root != nullptr && root->InFrontEndCommand()) {
        // A change to the address fields and a change to a settings group are reported to the
        // settings helper separately.
        if (child == m_IpAddress || child == m_Netmask || child == m_Gateway || child == m_Dynamic) {
            m_Settings.AddressChanged();
        } else if (child == m_CloudSettings || child == m_Interfaces || child == m_Ports || child == m_DectSettings) {
            m_Settings.GroupChanged();
        }
    }
    if (origin == m_Name) {
        // A name going to the unit over the running link is what it will call itself.
        if (m_RecordChanges && Status() == OV5networkItemStatus::Connected) m_ReportedName = m_Name->Text();
        // The main device is renamed only when its name differs; the node's text is unescaped
        // before it is stored there.
        if (OV5device* main = MainDevice(); main != nullptr && main->NameText() != m_Name->Text())
            main->SetName(OV5unescapeText(m_Name->Text()).c_str());
    }
    if (origin == m_Identify) m_Settings.IdentifyChanged();
    // A change to either password flag does not run UpdateConfigProtection again.
    if (origin != m_HasConfigPassword && origin != m_HasAdminPassword) UpdateConfigProtection();
}

void OV5networkItem::ApplyMember(jsObject* child, const rapidjson::Value& value) {
    // A JSON null clears the child, unless the child refuses updates from JSON.
    if (!value.IsNull())
        ApplyJsonValue(child, value, false);
    else if (!child->GetNoUpdateFromJson())
        child->Unassign();
}

// The source sets the filter. The myId member is never applied. Live state is applied only from a
// master. Values only the device can report are skipped for a user. While loading, the address
// fields are applied only to an item in Verifying.
void OV5networkItem::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    OV5configContext* root = Root();
    const bool fromMaster = root != nullptr && root->FollowsMaster();
    const bool fromUser = root != nullptr && root->InFrontEndCommand() && !fromMaster;
    const bool loading = root != nullptr && root->IsLoading();
    // A file's values are no edits for the unit: once it is heard, its link
    // start compares what it reports with them.
    const bool record = RecordChanges(m_RecordChanges && !loading);
    // What only the device (or the master that hears it) can tell.
    const jsObject* reported[] = {m_DeviceType,   m_DeviceName,         m_MacAddress,      m_SerialNumber,
                                  m_FirmwareName, m_FirmwarePlatform,   m_ConnectedServer, m_ConfigName,
                                  m_ConfigIdNode, m_EncryptionTimestamp};
    // Live state of this server's own view.
    const jsObject* live[] = {m_Status,           m_Badge,       m_EncryptionStatus, m_HasConfigPassword,
                              m_HasAdminPassword, m_Diagnostics, m_Unsupported,      m_LastUpdate};
    for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member) {
        jsObject* child = FindDirectChild(this, member->name.GetString());
        if (child == nullptr || child == m_MyId) continue;
        if (std::find(std::begin(live), std::end(live), child) != std::end(live) && !fromMaster) continue;
        if (std::find(std::begin(reported), std::end(reported), child) != std::end(reported) && fromUser) continue;
        const bool addressSetting =
            child == m_IpAddress || child == m_Netmask || child == m_Gateway || child == m_Dynamic;
        if (addressSetting && loading && Status() != OV5networkItemStatus::Verifying) continue;
        if (fromMaster && (child == m_DectSettings || child == m_CloudSettings)) {
            // Settings that come from a master are made visible (mask 1). Change signals are
            // raised for them because these nodes raise none on their own.
            child->SetMask(1);
            if (child == m_DectSettings) m_DectRegion->SetMask(1);
        }
        ApplyMember(child, member->value);
        // Nodes shown only once the device reported them signal no change of their own.
        if (child == m_DectSettings) {
            if (fromUser) {
                m_Settings.GroupChanged();
            } else if (fromMaster) {
                m_DectSettings->Changed(m_DectSettings, 1);
            }
        }
        if (fromMaster && (child == m_CloudSettings || child == m_Ports)) child->Changed(child, 1);
    }
    // Unless a user sent the JSON, the item's config id follows the node. From a master, its
    // address follows the IpAddress node too, and the registry is told of the new address.
    if (!fromUser) {
        m_ConfigId = m_ConfigIdNode->GetValue();
        if (fromMaster && m_Address != static_cast<uint32_t>(m_IpAddress->Get())) {
            m_Address = m_IpAddress->Get();
            if (OV5network* registry = Registry()) registry->ItemAddressChanged();
        }
    }
    RecordChanges(record);
    // Command 1 is used once and then reset to 0. It starts an adoption only when the item is
    // Foreign; in any other status it is dropped.
    if (m_Command->Get() == 1) {
        m_Command->SetInt(0);
        if (Status() == OV5networkItemStatus::Foreign) {
            if (OV5deviceQueries* queries = DeviceQueriesOf(this)) queries->PrepareAdoption();
            Adopt();
        }
    }
}

// ---- identity ----

std::string OV5networkItem::GetConfigIdString() const {
    // 18 bytes hold 8 hex digits, a dash, 8 hex digits and the terminator. For example, id
    // 0x0000000100000002 gives "00000001-00000002".
    char text[18];
    std::snprintf(text, sizeof text, "%08x-%08x", static_cast<unsigned>(m_ConfigId >> 32),
                  static_cast<unsigned>(m_ConfigId));
    return text;
}

bool OV5networkItem::HasExtendedConfig() const {
    const int type = m_DeviceType->Get();
    // False only for device types 257, 385–387 and 769–771. Every other type, including 0, counts
    // as having the extended configuration.
    return !(type == 257 || (type >= 385 && type <= 387) || (type >= 769 && type <= 771));
}

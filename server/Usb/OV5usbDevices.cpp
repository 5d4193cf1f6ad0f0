/*
 * Models each USB device as a node of the configuration tree and keeps it in step with the TLV
 * messages its hardware sends. OV5usbDevices::HandleTLV reads one record per device key and finds
 * or creates the node for that key's model. It swaps a boot-mode node for a model node once the
 * device reports connected. OV5usbDevice::HandleTLV then splits the record into its info,
 * acknowledgement, status and update parts. Front-end edits and ProgramEncryptionKey arm a retry
 * countdown, and each expiry in OnTimer sends the name, key and model extras to the hardware link;
 * key identifiers reported back feed the encryption check of the queries root.
 */
#include "OV5usbDevices.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>

#include "OV5configContext.h"
#include "OV5deviceQueries.h"
#include "OV5storedText.h"
#include "OV5usbBeltpacks.h"
#include "OV5usbPackets.h"
#include "OV5usbSeams.h"
#include "OVtlv.h"
#include "jsValues.h"

// These type names are how Members tells device nodes apart from the collection's other children.
const char* const _jsTYPE_OV5usbDevices = "OV5usbDevices";
const char* const _jsTYPE_OV5usbDevice = "OV5usbDevice";

namespace {

// Texts a device sends may be unterminated or padded: only the record's bytes
// count, up to the first zero byte.
std::string RecordText(const OVtlv& tlv) {
    const auto* data = reinterpret_cast<const char*>(tlv.Data());
    if (data == nullptr) return std::string();
    // Example: a 6-byte record holding "Pack" and two zero bytes gives "Pack"; a record with no
    // zero byte gives all of its bytes.
    return std::string(data, strnlen(data, tlv.Length()));
}

bool FindText(OVtlv& tlv, unsigned tag, std::string& text) {
    // False only when the tag is absent; a found record without data yields an empty text.
    if (!tlv.Find(tag, true)) return false;
    text = RecordText(tlv);
    return true;
}

std::string KeyText(unsigned value) {
    char text[9];
    // Eight upper-case hex digits, zero-padded, so key 0x00030005 gives "00030005"; the ninth char
    // holds the terminator that snprintf writes.
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// A firmware that is not complete on the device names itself so.
std::string FirmwareText(const std::string& name) {
    return name.find("PreLoadFirmware") != std::string::npos ? "Please update firmware" : name;
}

// A name cut before its first character that is not printable.
std::string PrintablePrefix(const std::string& text) {
    // Cuts at the first byte below 0x20 or above 0x7E, so "Pack\tB" becomes "Pack", and any
    // non-ASCII byte also ends the name.
    const auto end = std::find_if(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte > 0x7E;
    });
    return std::string(text.begin(), end);
}

const char* ModelName(int type) {
    switch (type) {
        case kOV5usbTypeWBPZ: return "Wireless beltpack Z";
        case kOV5usbTypeWBPZF: return "Wireless beltpack Z field";
        case kOV5usbTypeWBPNCBRS: return "Wireless beltpack N CBRS";
        case kOV5usbTypeWBPNCBRSF: return "Wireless beltpack N CBRS field";
        // Type 0 and any type not listed get the boot-mode name.
        default: return "Boot mode";
    }
}

// Statuses of devices the status bar counts, and those it counts as lost.
bool CountedStatus(int status) { return status == 12 || status == -1 || status == -3 || status == -5; }
// Every lost status is also a counted one, so in GetCount lost never exceeds total.
bool LostStatus(int status) { return status == -1 || status == -3 || status == -5; }
// Statuses of devices whose key counts in the key comparison.
bool KeyCheckedStatus(int status) {
    return status == -2 || status == 0 || status == 10 || status == 11 || status == 12;
}
// ProgramEncryptionKey refuses keys for these two Z models, and KeyIdsForCheck leaves them out.
bool TakesNoKey(int type) { return type == kOV5usbTypeWBPZ || type == kOV5usbTypeWBPZF; }

}  // namespace

// ---- OV5usbDevice ----

OV5usbDevice::OV5usbDevice(unsigned deviceKey, int deviceType, const char* deviceName)
    : jsObject(KeyText(deviceKey).c_str(), nullptr, _jsTYPE_OV5usbDevice), m_DeviceKey(deviceKey) {
    // What the device reports is not the front end's to edit.
    auto readOnly = [](jsObject* node) { node->SetNoUpdateFromJson(true); };
    // The node key and "myId" both hold the device key as hex, and ProgramKey matches addresses
    // against the node key.
    m_MyId = AddChild(new jsString("myId", this));
    m_MyId->SetString(KeyText(deviceKey).c_str());
    readOnly(m_MyId);
    // Of the fields set here, only Name is not made read-only; OnChanged programs a front end's
    // edit of it into the device.
    m_Name = AddChild(new jsString("Name", this));
    // Until the device tells its own name.
    m_Name->SetString(deviceName);
    // The status accepts values from -100 up and starts out as connected.
    m_Status = AddChild(new jsValue("status", this, nullptr, -100, INT_MAX));
    m_Status->SetDefault(kUsbConnected);
    m_Status->SetInt(kUsbConnected);
    readOnly(m_Status);
    m_DeviceName = AddChild(new jsString("deviceName", this));
    m_DeviceName->SetString(deviceName);
    readOnly(m_DeviceName);
    m_DeviceType = AddChild(new jsValue("deviceType", this));
    m_DeviceType->SetInt(deviceType);
    readOnly(m_DeviceType);
    m_DeviceIdText = AddChild(new jsString("deviceId", this));
    readOnly(m_DeviceIdText);
    m_FirmwarePlatform = AddChild(new jsValue("firmwarePlatform", this));
    m_FirmwarePlatform->SetMask(0);
    m_Hostname = AddChild(new jsString("hostname", this));
    readOnly(m_Hostname);
    m_HostIpAddress = AddChild(new jsIpAddress("hostIpAddress", this));
    readOnly(m_HostIpAddress);
    m_SerialNumber = AddChild(new jsValue("serialNumber", this));
    // The serial number starts as the upper 16 bits of the device key, e.g. 3 for 0x00030005,
    // until a status or info record reports one. The lower 16 bits are the type that CreateDevice
    // reads.
    m_SerialNumber->SetInt(static_cast<int>(deviceKey >> 16));
    readOnly(m_SerialNumber);
    m_FirmwareName = AddChild(new jsString("firmwareName", this));
    readOnly(m_FirmwareName);
    m_EncryptionStatus = AddChild(new jsValue("encryptionStatus", this, nullptr, -100, 100));
    readOnly(m_EncryptionStatus);
    m_EncryptionTimestamp = AddChild(new jsString("encryptionTimestamp", this));
    readOnly(m_EncryptionTimestamp);
    // Until the next update starts, whether the last one took: live state as
    // a network item's "lastUpdate" is, never part of the configuration.
    jsObject* lastUpdate = AddChild(new jsObject("lastUpdate", this));
    m_UpdateResult = lastUpdate->AddChild(new jsString("result", lastUpdate));
    m_UpdateReason = lastUpdate->AddChild(new jsString("reason", lastUpdate));
    m_UpdateTime = lastUpdate->AddChild(new jsValue("time", lastUpdate, nullptr, 0, INT_MAX));
    for (jsObject* node : {lastUpdate, static_cast<jsObject*>(m_UpdateResult), static_cast<jsObject*>(m_UpdateReason),
                           static_cast<jsObject*>(m_UpdateTime)}) {
        readOnly(node);
        node->SetMask(4);
    }
}

// Key bytes are zeroed when the node goes, as they are after an acknowledgement or after the last
// try.
OV5usbDevice::~OV5usbDevice() { std::fill(m_Key.begin(), m_Key.end(), 0); }

// Null when the parent is not the device collection; Links then gives null, and Client and
// InfoProgramSend give up.
OV5usbDevices* OV5usbDevice::Devices() { return jsCast<OV5usbDevices>(GetParent()); }

OV5usbLinks* OV5usbDevice::Links() {
    OV5usbDevices* devices = Devices();
    return devices != nullptr ? devices->Links() : nullptr;
}

OV5configContext* OV5usbDevice::Root() { return ConfigRootOf(this); }

int OV5usbDevice::Status() { return m_Status->Get(); }
int OV5usbDevice::DeviceType() { return m_DeviceType->Get(); }
// Both names are read through OV5unescapeStoredText before use.
std::string OV5usbDevice::Name() { return OV5unescapeStoredText(m_Name->Value()); }
std::string OV5usbDevice::DeviceNameText() { return OV5unescapeStoredText(m_DeviceName->Value()); }

bool OV5usbDevice::HasKeyId() const {
    // An identifier of all zero bytes counts as none, and SetEncryptionStatus then shows 0.
    return std::any_of(m_KeyId.begin(), m_KeyId.end(), [](unsigned char byte) { return byte != 0; });
}

void OV5usbDevice::OnChanged(jsObject* origin) {
    // Only what a front end changes goes to the device: what the device
    // reported itself is already there.
    OV5configContext* root = Root();
    if (root == nullptr || !root->InFrontEndCommand() || origin == nullptr) return;
    // The name or any node with a property address restarts the full run of programming tries.
    if (origin == m_Name || origin->HasPropertyAddress()) InfoProgram();
}

void OV5usbDevice::InfoExtra(OVtlv& /*programming*/) {}
void OV5usbDevice::OnUsbDeviceTimer(unsigned /*elapsedMs*/) {}
void OV5usbDevice::OnDisconnect() {}

void OV5usbDevice::HandleTLV(OVtlv& record) {
    // The parts are handled in this order. An info part in the same record as an acknowledgement
    // is therefore read before the acknowledgement sets m_KeyTaken, and the learned key name waits
    // for the next info answer.
    if (record.Find(kOV5usbInfoRecord, true)) {
        OVtlv info(record.Data(), record.Length());
        HandleInfoTLV(info);
    }
    if (record.Find(kOV5usbAckRecord, true)) {
        // The device took the programming data: the key identifier it reports
        // from now on is that of the key it was given.
        m_KeyTaken = m_KeyLength > 0 && m_KeyName ? KeyTaken::Key
                     : m_KeyLength < 0            ? KeyTaken::Removal
                                                  : KeyTaken::None;
        // Length > 0 with a name gives Key, length < 0 gives Removal, and a key without a name
        // gives None, so nothing is learned for it. Only Key keeps the name.
        if (m_KeyTaken != KeyTaken::Key) m_KeyName.reset();
        // An acknowledgement ends the retries and erases the held key, whatever it was.
        m_ProgramTries = 0;
        m_ProgramCountdown = 0;
        m_KeyLength = 0;
        std::fill(m_Key.begin(), m_Key.end(), 0);
    }
    if (record.Find(kOV5usbStatusRecord, true)) {
        OVtlv status(record.Data(), record.Length());
        HandleStatusTLV(status);
    }
    if (record.Find(kOV5usbUpdateRecord, true)) {
        OVtlv update(record.Data(), record.Length());
        HandleUpdateTLV(update);
    }
}

void OV5usbDevice::HandleUpdateTLV(OVtlv& update) {
    int result = 0;
    // Without a result nothing changes, not even the reason or the time.
    if (!update.FindInt(kOV5usbUpdateResult, result)) return;
    std::string reason;
    FindText(update, kOV5usbUpdateReason, reason);
    int time = 0;
    update.FindInt(kOV5usbUpdateTime, time);
    const char* word = "";
    if (result == static_cast<int>(OV5usbUpdateResult::Done)) word = "done";
    if (result == static_cast<int>(OV5usbUpdateResult::Failed)) word = "failed";
    // Running, or a result this server does not know: no outcome yet.
    if (*word == 0) {
        reason.clear();
        time = 0;
    }
    m_UpdateResult->SetString(word);
    m_UpdateReason->SetString(PrintablePrefix(reason).c_str());
    // A negative time is stored as 0, the lower bound of "time".
    m_UpdateTime->SetInt(std::max(time, 0));
}

// Copies the outcome from a node that is being replaced; the texts go through the same unescaping
// as Name before they are set again.
void OV5usbDevice::TakeLastUpdate(OV5usbDevice& other) {
    for (auto [to, from] :
         {std::pair{m_UpdateResult, other.m_UpdateResult}, std::pair{m_UpdateReason, other.m_UpdateReason}})
        to->SetString(OV5unescapeStoredText(from->Value()).c_str());
    m_UpdateTime->SetInt(other.m_UpdateTime->Get());
}

// An empty name never replaces the one held.
void OV5usbDevice::SetDeviceName(const std::string& name) {
    // Setting the same text again would tell the front ends of a change.
    if (!name.empty() && name != Name()) m_Name->SetString(name.c_str());
}

void OV5usbDevice::SetFirmwareName(const std::string& text) { m_FirmwareName->SetString(FirmwareText(text).c_str()); }

// Type, platform and name are taken only when this record's status value is boot mode; serial,
// firmware, login and address are taken in any status.
void OV5usbDevice::HandleStatusTLV(OVtlv& status) {
    int value = 0;
    const bool hasStatus = status.FindInt(kOV5usbStatusValue, value);
    const bool bootMode = hasStatus && value == kUsbBootMode;
    if (bootMode) {
        if (status.FindInt(kOV5usbStatusType, value)) m_DeviceType->SetInt(value);
        if (status.FindInt(kOV5usbStatusPlatform, value)) m_FirmwarePlatform->SetInt(value);
        std::string name;
        if (FindText(status, kOV5usbStatusName, name)) SetDeviceName(PrintablePrefix(name));
    }
    if (status.FindInt(kOV5usbStatusSerial, value)) m_SerialNumber->SetInt(value);
    std::string text;
    if (FindText(status, kOV5usbStatusFirmware, text)) SetFirmwareName(text);
    // The boot-mode flag sets the status first. When the status value below is boot mode as well,
    // it then finds no change and OnDisconnect is not run.
    if (status.Find(kOV5usbStatusBootMode, true) && Status() != kUsbUpdating && Status() != kUsbBootMode)
        SetStatus(kUsbBootMode);
    if (FindText(status, kOV5usbStatusLogin, text)) m_Hostname->SetString(text.c_str());
    // Any change of the reported value, to whatever status, runs OnDisconnect. A DECT beltpack
    // then drops its pending cycle and announces its client again on the next info record.
    if (status.FindInt(kOV5usbStatusValue, value) && value != Status()) {
        SetStatus(value);
        OnDisconnect();
        // A device that went away no longer counts in the key comparison.
        if (OV5deviceQueries* root = DeviceQueriesOf(this)) root->CheckAllEncryption();
    }
    if (status.FindInt(kOV5usbStatusAddress, value)) {
        OV5usbLinks* links = Links();
        const auto address = static_cast<uint32_t>(value);
        const bool own = links != nullptr && links->isOwnAddress && links->isOwnAddress(address);
        // An address that belongs to this host is stored as 0. The value is set only when it
        // differs, so repeated reports raise no change.
        if (m_HostIpAddress->Get() != (own ? 0u : address)) m_HostIpAddress->SetInt(own ? 0 : value);
    }
}

void OV5usbDevice::HandleInfoTLV(OVtlv& info) {
    if (info.Buffer() == nullptr) return;
    const OV5_USB_DEVICE_INFO decoded =
        OV5usbDecodeDeviceInfo(std::span<const unsigned char>(info.Buffer(), info.Size()));
    // Until the device takes a name being programmed, it reports its old one.
    if (decoded.name && m_ProgramTries == 0) SetDeviceName(*decoded.name);
    if (decoded.deviceType) m_DeviceType->SetInt(*decoded.deviceType);
    // The "deviceId" text is rewritten only when the id changes.
    if (decoded.deviceId && *decoded.deviceId != m_DeviceId) {
        m_DeviceId = *decoded.deviceId;
        m_DeviceIdText->SetString(KeyText(m_DeviceId).c_str());
    }
    if (decoded.serialNumber) m_SerialNumber->SetInt(*decoded.serialNumber);
    if (decoded.firmwarePlatform) m_FirmwarePlatform->SetInt(*decoded.firmwarePlatform);
    // While the device is flashed "firmwareName" shows the progress, which an
    // answer the device sent before the update must not replace.
    if (decoded.firmwareName && Status() != kUsbUpdating) SetFirmwareName(*decoded.firmwareName);
    if (decoded.encryptionTimestamp) m_EncryptionTimestamp->SetString(decoded.encryptionTimestamp->c_str());
    std::optional<OV5usbKeyId> reported = decoded.keyIdentifier;
    // A beltpack that took the removal of its key names none any more.
    if (m_KeyTaken == KeyTaken::Removal && !reported) {
        // The removal is recorded as the all-zero identifier, which HasKeyId treats as none.
        reported = OV5usbKeyId{};
        if (!decoded.encryptionTimestamp) m_EncryptionTimestamp->SetString("");
    }
    bool learned = false;
    // Only the first info after a named key's acknowledgement pairs the reported identifier with
    // that name.
    if (m_KeyTaken == KeyTaken::Key && reported) {
        m_LearnedKeyName = std::pair{*reported, *m_KeyName};
        learned = true;
    }
    // An answer from before the device took its programming names its old
    // key: the name of the key on its way waits for the acknowledgement.
    if (m_KeyTaken != KeyTaken::None) {
        // That first answer uses up the acknowledgement, whatever it held.
        m_KeyTaken = KeyTaken::None;
        m_KeyName.reset();
    }
    // EncryptionUpdate returns true only when the identifier changed and a queries root ran the
    // check.
    const bool checked = reported && EncryptionUpdate(*reported);
    // The same identifier as before may now stand for another key.
    if (learned && !checked)
        if (OV5deviceQueries* root = DeviceQueriesOf(this)) root->CheckAllEncryption();
}

std::optional<std::pair<OV5usbKeyId, OV5usbKeyId>> OV5usbDevice::TakeLearnedKeyName() {
    // Reading clears the pair, so each learned name is handed out once.
    auto learned = m_LearnedKeyName;
    m_LearnedKeyName.reset();
    return learned;
}

void OV5usbDevice::InfoProgram() {
    // Each call restarts the full run of tries from kProgramFirstMs, even when a run is under way;
    // m_ChangeCount counts the requests.
    ++m_ChangeCount;
    m_ProgramTries = kProgramTries;
    m_ProgramCountdown = kProgramFirstMs;
}

void OV5usbDevice::InfoProgramSend() {
    OV5usbLinks* links = Links();
    if (links == nullptr || links->hardware == nullptr) return;
    // The message is built in a zero-filled buffer of kOV5usbTlvBuffer bytes and is passed on only
    // after it is ended.
    std::vector<unsigned char> buffer(kOV5usbTlvBuffer, 0);
    OVtlv message(buffer.data(), kOV5usbTlvBuffer, true);
    bool written = true;
    {
        // Layout: a record tagged with the device key holds one tagged kOV5usbAckRecord. That
        // record holds the identity (the name), then the key block and the model's extras. The
        // scopes end the nested writers before WriteEnd.
        OVtlv device(m_DeviceKey, &message);
        OVtlv programming(kOV5usbAckRecord, &device);
        {
            OVtlv identity(kOV5usbProgramIdentity, &programming);
            // Names are cut to kOV5usbMaxName bytes.
            const std::string name = Name().substr(0, kOV5usbMaxName);
            written = identity.WriteBlock(kOV5usbProgramName, reinterpret_cast<const unsigned char*>(name.data()),
                                          static_cast<unsigned>(name.size()));
        }
        // A positive length sends the key bytes, a negative one sends an empty key block for
        // removal, and zero sends no key block.
        if (m_KeyLength > 0)
            written =
                written && programming.WriteBlock(kOV5usbProgramKey, m_Key.data(), static_cast<unsigned>(m_KeyLength));
        else if (m_KeyLength < 0)
            written = written && programming.WriteBlock(kOV5usbProgramKey, m_Key.data(), 0);
        // The model's extras follow only when the name and key were written.
        if (written) InfoExtra(programming);
    }
    // A failed write or end sends nothing, and the try that called this is still used up.
    if (!written || !message.WriteEnd()) return;
    // The reader covers only the bytes written, up to Position.
    OVtlv reader(buffer.data(), message.Position());
    links->hardware->HandleTLVForUSBDevice(reader);
}

bool OV5usbDevice::ProgramEncryptionKey(const unsigned char* key, unsigned length, const OV5usbKeyId* keyName) {
    // Lengths over kOV5usbMaxKey and the two keyless Z models are refused before any state
    // changes.
    if (length > kOV5usbMaxKey || TakesNoKey(DeviceType())) return false;
    std::fill(m_Key.begin(), m_Key.end(), 0);
    m_KeyName.reset();
    m_KeyTaken = KeyTaken::None;
    // A zero length or a null key asks for removal, marked as length -1; a key name is kept only
    // together with real key bytes.
    if (length == 0 || key == nullptr) {
        m_KeyLength = -1;
    } else {
        std::copy(key, key + length, m_Key.begin());
        m_KeyLength = static_cast<int>(length);
        if (keyName != nullptr) m_KeyName = *keyName;
    }
    InfoProgram();
    return true;
}

bool OV5usbDevice::EncryptionUpdate(const OV5usbKeyId& keyId) {
    // An unchanged identifier triggers no check.
    if (keyId == m_KeyId) return false;
    m_KeyId = keyId;
    OV5deviceQueries* root = DeviceQueriesOf(this);
    if (root != nullptr) root->CheckAllEncryption();
    return root != nullptr;
}

void OV5usbDevice::SetStatus(int status) { m_Status->SetInt(status); }

// Without a key identifier the status shown is 0, whatever is passed.
void OV5usbDevice::SetEncryptionStatus(int status) { m_EncryptionStatus->SetInt(HasKeyId() ? status : 0); }

void OV5usbDevice::OnTimer(unsigned elapsedMs) {
    // A device being flashed takes no programming data.
    if (Status() == kUsbUpdating) return;
    if (m_ProgramTries > 0) {
        // Worked run with two tries: the first expiry sends and leaves one try with
        // kProgramRetryMs. The second sends, leaves 0 tries with countdown 0, and erases the key.
        // Time past zero is not carried over.
        if (m_ProgramCountdown > elapsedMs) {
            m_ProgramCountdown -= elapsedMs;
        } else {
            --m_ProgramTries;
            InfoProgramSend();
            m_ProgramCountdown = m_ProgramTries > 0 ? kProgramRetryMs : 0;
            if (m_ProgramTries == 0) {
                // Not taken after every try: the key is not kept any longer.
                m_KeyLength = 0;
                std::fill(m_Key.begin(), m_Key.end(), 0);
                m_KeyName.reset();
            }
        }
    }
    // The model's own timer runs on every call outside an update, whether or not tries are
    // pending.
    OnUsbDeviceTimer(elapsedMs);
}

// ---- classes without settings of their own ----

OV5usbDeviceWBPZF::OV5usbDeviceWBPZF(unsigned deviceKey) : OV5usbDevice(deviceKey, kType, ModelName(kType)) {}

OV5usbDeviceBootmode::OV5usbDeviceBootmode(unsigned deviceKey)
    : OV5usbDevice(deviceKey, static_cast<int>(deviceKey & 0xFFFF), ModelName(0)) {
    SetStatus(kUsbBootMode);
}

// ---- OV5usbDevices ----

OV5usbDevices::OV5usbDevices() : OV5collection("UsbDevices", _jsTYPE_OV5usbDevices, _jsTYPE_OV5usbDevice, false) {}

std::vector<OV5usbDevice*> OV5usbDevices::Members() {
    std::vector<OV5usbDevice*> members;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        // Only children of the device type that are not deleted are returned. The list is a copy,
        // so callers may delete members while they walk it.
        if (child->GetTypeName() == _jsTYPE_OV5usbDevice && !child->IsDeleted())
            members.push_back(static_cast<OV5usbDevice*>(child));
    }
    return members;
}

OV5usbDevice* OV5usbDevices::FindDeviceByTypeAndSerialKey(unsigned deviceKey) {
    for (OV5usbDevice* device : Members())
        if (device->DeviceKey() == deviceKey) return device;
    return nullptr;
}

OV5usbDevice* OV5usbDevices::FindDeviceById(unsigned deviceId) {
    for (OV5usbDevice* device : Members())
        if (device->DeviceId() == deviceId) return device;
    return nullptr;
}

OV5usbDevice* OV5usbDevices::CreateDevice(unsigned deviceKey, bool bootMode) {
    // The model is the key's lower 16 bits, e.g. type 5 for 0x00030005.
    const int type = static_cast<int>(deviceKey & 0xFFFF);
    OV5usbDevice* device = nullptr;
    // A boot-mode status or type 0 gives a boot-mode node; any other type not listed gives null
    // and adds nothing.
    if (bootMode || type == 0) {
        device = new OV5usbDeviceBootmode(deviceKey);
    } else {
        switch (type) {
            case kOV5usbTypeWBPZ: device = new OV5usbDeviceWBPZ(deviceKey); break;
            case kOV5usbTypeWBPZF: device = new OV5usbDeviceWBPZF(deviceKey); break;
            case kOV5usbTypeWBPNCBRS:
            case kOV5usbTypeWBPNCBRSF: device = new OV5usbDeviceCBRS(deviceKey, type, ModelName(type)); break;
            default: return nullptr;
        }
    }
    return AddChild(device);
}

void OV5usbDevices::HandleTLV(OVtlv& tlv) {
    while (tlv.Next()) {
        // Each top-level tag is a device key, and its data is that device's record.
        const unsigned deviceKey = tlv.Tag();
        OVtlv record(tlv.Data(), tlv.Length());
        int status = 0;
        bool hasStatus = false;
        // The status value is read before the record is handled, to choose between a boot-mode
        // node and a model node.
        if (record.Find(kOV5usbStatusRecord, true)) {
            OVtlv statusRecord(record.Data(), record.Length());
            hasStatus = statusRecord.FindInt(kOV5usbStatusValue, status);
        }
        OV5usbDevice* device = FindDeviceByTypeAndSerialKey(deviceKey);
        // A device that comes back from its boot loader keeps its key but
        // needs the node of its model (and the other way round the node
        // shows the boot mode itself).
        OV5usbDevice* replaced = nullptr;
        // The node is swapped only when a boot-mode node now reports connected and the key names a
        // model. The old node is told of the disconnection, detached, and kept until its
        // last-update outcome is copied.
        if (device != nullptr && device->IsBootMode() && hasStatus && status == kUsbConnected &&
            (deviceKey & 0xFFFF) != 0) {
            device->OnDisconnect();
            replaced = static_cast<OV5usbDevice*>(RemoveChild(device));
            device = nullptr;
        }
        // A new device that reports boot mode gets a boot-mode node, even when its key names a
        // model.
        if (device == nullptr) device = CreateDevice(deviceKey, hasStatus && status == kUsbBootMode);
        // The outcome of a flash in boot mode is shown on the node that follows.
        if (replaced != nullptr) {
            if (device != nullptr) device->TakeLastUpdate(*replaced);
            // RemoveChild detached the old node, and it is deleted here.
            delete replaced;
        }
        if (device == nullptr) return;
        device->HandleTLV(record);
    }
}

void OV5usbDevices::OnTimer(unsigned elapsedMs) {
    for (OV5usbDevice* device : Members()) device->OnTimer(elapsedMs);
}

void OV5usbDevices::RemoveOffline() {
    // Every node with a negative status is deleted; Members returns a copy, so the walk is not
    // disturbed by the deletions.
    for (OV5usbDevice* device : Members())
        if (device->Status() < 0) device->Delete();
}

void OV5usbDevices::SetAllEncryptionStatus(int status) {
    for (OV5usbDevice* device : Members()) device->SetEncryptionStatus(status);
}

void OV5usbDevices::GetCount(int& total, int& lost) {
    total = 0;
    lost = 0;
    for (OV5usbDevice* device : Members()) {
        const int status = device->Status();
        // Example: statuses 12, -1 and 0 give total 2 and lost 1.
        if (CountedStatus(status)) ++total;
        if (LostStatus(status)) ++lost;
    }
}

std::vector<OV5usbKeyId> OV5usbDevices::KeyIdsForCheck() {
    std::vector<OV5usbKeyId> keys;
    for (OV5usbDevice* device : Members()) {
        // Only devices in the checked statuses count, and the keyless Z models are left out.
        if (KeyCheckedStatus(device->Status()) && !TakesNoKey(device->DeviceType())) keys.push_back(device->KeyId());
    }
    return keys;
}

bool OV5usbDevices::ProgramKey(const std::string& address, const unsigned char* key, unsigned length,
                               const OV5usbKeyId* keyName) {
    for (OV5usbDevice* device : Members()) {
        // The address is matched against the node key, the eight hex digits of the device key. The
        // first match decides, and false means either no match or a refused key.
        if (address == device->GetKey()) return device->ProgramEncryptionKey(key, length, keyName);
    }
    return false;
}

std::vector<std::pair<OV5usbKeyId, OV5usbKeyId>> OV5usbDevices::TakeLearnedKeyNames() {
    std::vector<std::pair<OV5usbKeyId, OV5usbKeyId>> learned;
    for (OV5usbDevice* device : Members())
        if (auto pair = device->TakeLearnedKeyName()) learned.push_back(*pair);
    return learned;
}

int OV5usbDevices::CreateDummyDevices() {
    // Serial numbers 1 to 5, one device of each model and one in boot mode.
    static constexpr struct {
        int type;
        bool bootMode;
    } kDummies[] = {{kOV5usbTypeWBPZ, false},
                    {kOV5usbTypeWBPZF, false},
                    {kOV5usbTypeWBPNCBRS, false},
                    {kOV5usbTypeWBPNCBRSF, false},
                    {kOV5usbTypeWBPZ, true}};
    int created = 0;
    unsigned serial = 1;
    for (const auto& dummy : kDummies) {
        // Each dummy gets the next serial, 1 to 5, which OV5usbDeviceKey combines with its model
        // type.
        const unsigned deviceKey = OV5usbDeviceKey(static_cast<uint16_t>(serial++), static_cast<uint16_t>(dummy.type));
        // Dummies already present are skipped, so repeated calls add only the missing ones, and
        // the return counts only new nodes.
        if (FindDeviceByTypeAndSerialKey(deviceKey) != nullptr) continue;
        if (CreateDevice(deviceKey, dummy.bootMode) != nullptr) ++created;
    }
    return created;
}

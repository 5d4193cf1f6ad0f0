/*
 * Keeps the configuration's devices as children of one collection and makes every device through
 * CreateDeviceByType, which JSON loading, devices reported by units and the test devices all go
 * through. Creation checks the id, looks up the type's row, constructs and attaches the device,
 * then sweeps deleted children that share its key before setting its flags. UpdateFromJson
 * deletes, updates or creates members by key. TakeReportedDevice replaces a device whose model
 * changed and carries its name, user and saved-settings state over. Lookups skip deleted children,
 * which stay in the child list until swept.
 */
#include "OV5devices.h"

#include <cstring>

#include "OV5configContext.h"
#include "OV5device.h"
#include "OV5deviceTypes.h"
#include "OV5hex.h"
#include "OV5numberedCollection.h"
#include "jsChildren.h"
#include "jsJson.h"

const char* const _jsTYPE_OV5devices = "OV5devices";

namespace {

// Device ids that name no device: 0 is the network item itself, 0xFFFFFFFF ends a part list.
bool IsDeviceId(unsigned id) { return id != 0 && id != 0xFFFFFFFFu; }

// "myId": one to eight hexadecimal digits and nothing else.
bool ParseDeviceId(const rapidjson::Value& value, unsigned& id) {
    if (!value.IsString()) return false;
    const char* text = value.GetString();
    const size_t length = value.GetStringLength();
    // The strlen comparison rejects text with an embedded NUL, which the stored length counts but
    // the digit loop would stop at.
    if (length == 0 || length > 8 || std::strlen(text) != length) return false;
    unsigned result = 0;
    for (size_t i = 0; i < length; ++i) {
        const int digit = OV5hexDigit(text[i]);
        if (digit < 0) return false;
        // Each digit shifts the value four bits: "1A2" gives 0x1, then 0x1A, then 0x1A2 = 418.
        // Eight digits fill exactly 32 bits, so the length bound keeps the value from overflowing.
        result = result << 4 | static_cast<unsigned>(digit);
    }
    id = result;
    return true;
}

// The test devices: (type, id).
struct DummyDevice {
    unsigned type;
    unsigned id;
};
// These are made in this order by CreateDummyDevices. An entry whose type has no row, or whose id
// is already taken, makes nothing.
constexpr DummyDevice kDummyDevices[] = {
    {258, 17},  {259, 23},  {321, 4625}, {518, 18},   {513, 19},   {514, 20},     {515, 21},     {516, 22},
    {257, 337}, {776, 338}, {897, 339},  {901, 340},  {900, 341},  {899, 342},    {772, 326},    {769, 327},
    {770, 328}, {386, 329}, {388, 330},  {777, 331},  {258, 343},  {258, 344},    {258, 345},    {258, 346},
    {518, 347}, {518, 348}, {773, 349},  {902, 8193}, {775, 8194}, {4353, 12291}, {8835, 12292},
};

}  // namespace

OV5devices::OV5devices() : OV5collection("Devices", _jsTYPE_OV5devices, _jsTYPE_OV5device, true) {}

OV5device* OV5devices::CreateDeviceByType(unsigned type, unsigned id, OVtlv* nameData) {
    // The duplicate check and the count ignore deleted devices, so the id of a deleted but unswept
    // device can be made again. DropShadowedDevices then removes the old node.
    if (!IsDeviceId(id) || FindDeviceByDeviceId(id) != nullptr || DeviceCount() >= kMaxDevices) return nullptr;
    const OV5deviceTypeRow* row = FindDeviceType(type);
    if (row == nullptr) return nullptr;
    OV5device* device = ConstructDevice(*row, id, nameData);
    if (device == nullptr) return nullptr;
    AddChild(device);
    // Devices of Multi rows get their children before the sweep, and are named again from their
    // own name text once it is done.
    if (row->creation == OV5deviceCreation::Multi) device->AddChildren();
    DropShadowedDevices();
    if (row->creation == OV5deviceCreation::Multi) device->SetName(device->NameText().c_str());
    // Flags are set last, once the device is attached and has its children.
    device->InitializeFlags();
    return device;
}

OV5device* OV5devices::AddFromJson(const rapidjson::Value& json, const char* key) {
    if (!json.IsObject()) return nullptr;
    unsigned id = 0;
    int type = 0;
    for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member) {
        const char* name = member->name.GetString();
        if (std::strcmp(name, "myId") == 0) {
            if (!ParseDeviceId(member->value, id)) return nullptr;
        } else if (std::strcmp(name, "deviceType") == 0) {
            if (member->value.IsInt()) type = member->value.GetInt();
        }
        // The device is made as soon as both members have been seen, in either order, and later
        // members are not read. A "deviceType" that is not an int leaves type at 0, so nothing is
        // made.
        if (id != 0 && type != 0) {
            // A device object filed under another device's key is refused.
            if (key != nullptr && OV5device::CreateKey(id) != key) return nullptr;
            if (type < 0) return nullptr;
            return CreateDeviceByType(static_cast<unsigned>(type), id, nullptr);
        }
    }
    return nullptr;
}

void OV5devices::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member) {
        const char* key = member->name.GetString();
        const rapidjson::Value& value = member->value;
        jsObject* device = FindMember(key);
        if (value.IsNull()) {
            if (device != nullptr) device->Delete();
            continue;
        }
        if (!value.IsObject()) continue;
        OV5configContext* root = ConfigRootOf(this);
        // A saved configuration brings its devices back, heard or not.
        const bool loading = root != nullptr && root->IsLoading();
        // A missing device is created only while following a master or loading. If creating it
        // fails, the whole update stops and later members go unread.
        if (device == nullptr) {
            if (root == nullptr || (!root->FollowsMaster() && !loading)) continue;
            device = AddFromJson(value, key);
            if (device == nullptr) return;
        }
        device->UpdateFromJson(value);
        // Only on a full load, and only after the update, so the device already holds the loaded
        // values when it is marked.
        if (loading) {
            if (OV5device* loaded = jsCast<OV5device>(device)) loaded->LoadedFromSavedConfiguration();
        }
    }
}

OV5device* OV5devices::TakeReportedDevice(unsigned type, unsigned id, OVtlv* nameData) {
    OV5device* device = FindDeviceByDeviceId(id);
    if (device == nullptr) return CreateDeviceByType(type, id, nameData);
    const OV5deviceTypeRow* row = FindDeviceType(type);
    // A type nothing is made for leaves the saved device as it is.
    if (row == nullptr || static_cast<int>(row->deviceType) == device->DeviceType()) return device;
    // Another model under the same id: its settings were the old model's.
    // Name and user go over to the new node.
    const std::string name = device->NameText();
    jsObject* userId = device->FindChildByKey("UserId");
    // An empty or unassigned UserId becomes 0, which is then not set on the replacement.
    const int user = userId->IsEmpty() || userId->IsUnassigned() ? 0 : userId->GetInt(0);
    const bool saved = device->HasSavedSettings();
    device->SetCarrier(nullptr);
    device->Delete();
    // The old device is already deleted, so the id check in CreateDeviceByType passes. Its sweep
    // then removes the old node, because the new device has the same key.
    OV5device* replacement = CreateDeviceByType(type, id, nameData);
    if (replacement == nullptr) return nullptr;
    replacement->SetName(OV5unescapeText(name).c_str());
    if (user != 0) replacement->FindChildByKey("UserId")->SetInt(user);
    // A replacement of a device with saved settings is marked the same way.
    if (saved) replacement->LoadedFromSavedConfiguration();
    return replacement;
}

void OV5devices::DropShadowedDevices() {
    // A device made again under the key of one deleted but not yet swept:
    // lookups by key stop at the first child with it, so the deleted one
    // goes at once. Front ends get the new device under the same key.
    for (jsObject* child = GetFirstChild(); child != nullptr;) {
        jsObject* next = child->GetNext();
        // The next child is taken first, because RemoveChild unlinks the current one. A deleted
        // child goes only when a live child has its key.
        if (child->IsDeleted() && FindDirectChildLive(child->GetKey()) != nullptr) delete RemoveChild(child);
        child = next;
    }
}

jsObject* OV5devices::FindDirectChildLive(const char* key) {
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext())
        if (!child->IsDeleted() && std::strcmp(child->GetKey(), key) == 0) return child;
    return nullptr;
}

OV5device* OV5devices::FindDeviceByDeviceId(unsigned id) {
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        OV5device* device = jsCast<OV5device>(child);
        if (device != nullptr && !device->IsDeleted() && device->Id() == id) return device;
    }
    return nullptr;
}

// Only live devices count, which is why the kMaxDevices bound ignores devices that are deleted but
// not yet swept.
int OV5devices::DeviceCount() { return jsCountLiveChildren<OV5device>(this); }

void OV5devices::SendCommandToAllDevices(unsigned command, const unsigned char* data, unsigned length) {
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext())
        if (OV5device* device = jsCast<OV5device>(child); device != nullptr && !device->IsDeleted())
            device->SendCommand(command, data, length);
}

void OV5devices::SendScriptUpdate(int scriptId, const unsigned char* image, unsigned length) {
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext())
        if (OV5device* device = jsCast<OV5device>(child); device != nullptr && !device->IsDeleted())
            device->SendScriptUpdate(scriptId, image, length);
}

int OV5devices::CreateDummyDevices() {
    int count = 0;
    // Entries that make no device are skipped, so the count can be lower than the table's length.
    for (const DummyDevice& dummy : kDummyDevices) {
        OV5device* device = CreateDeviceByType(dummy.type, dummy.id, nullptr);
        if (device == nullptr) continue;
        device->DummyDevice(true);
        ++count;
    }
    return count;
}

void OV5devices::ClearDevices() {
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        OV5device* device = jsCast<OV5device>(child);
        // Deleted children stay in the list until swept, so they are skipped here rather than
        // deleted a second time.
        if (device == nullptr || device->IsDeleted()) continue;
        device->SetCarrier(nullptr);
        device->Delete();
    }
}

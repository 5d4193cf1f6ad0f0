/*
 * Builds the device nodes for each model from two static tables: single-user models and port
 * devices are described by kUserFamilies, and multi-port devices and bridges by kMultiFamilies.
 * Constructors read their row to add a profile, settings, battery and wireless nodes, then take
 * the name from the name data. A multi-port device works out its port ids in its constructor, and
 * AddChildren later creates the port devices beside it in the device list, linking both sides
 * through "children" and "parent" entries. Bridge ports bind the device named by their "deviceId"
 * and retry on the timer. Wireless beltpacks and antennas find or create their peer once they have
 * a parent, and forward name, radio and region changes to it.
 */
#include "OV5deviceFamilies.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "OV5addressMap.h"
#include "OV5audioLevels.h"
#include "OV5configContext.h"
#include "OV5devices.h"
#include "OV5id.h"
#include "OV5userDeviceProfileTypes.h"
#include "OV5users.h"
#include "OVtlv.h"
#include "jsValues.h"

// Type name the "Wireless" node is created with.
const char* const _jsTYPE_OV5deviceWireless = "OV5deviceWireless";

namespace {

using K = OV5profileKind;
using P = OV5profileFollow;

// Short aliases for the traits column of the table below.
constexpr unsigned kMicro = kTraitMicroSettings;
constexpr unsigned kLine = kTraitLineInOut;

// clang-format off
const OV5userFamilyRow kUserFamilies[] = {
    // class                        port type, port type name             ch   prog   profile             follow               type          traits
    {"OV5deviceBPY",                0,      nullptr,                      32,  false, K::BPY,            P::Fixed,            kProfileBPY,  0},
    {"OV5deviceBPZ",                0,      nullptr,                      32,  false, K::BPZ,            P::Fixed,            kProfileBPZ,  0},
    {"OV5deviceBPZF",               0,      nullptr,                      32,  false, K::BPZ,            P::Fixed,            kProfileBPZ,  0},
    {"OV5deviceWBPZ",               0,      nullptr,                      32,  false, K::BPZRadio,       P::Fixed,            kProfileBPZ,  kTraitBatteryZ | kTraitWireless | kTraitWirelessClient},
    {"OV5deviceWBPNCBRS",           0,      nullptr,                      32,  false, K::BPZ,            P::Fixed,            kProfileBPZ,  kTraitBatteryCBRS | kTraitWireless},
    {"OV5deviceWBPNCBRSF",          0,      nullptr,                      32,  false, K::BPZ,            P::Fixed,            kProfileBPZ,  kTraitBatteryCBRS | kTraitWireless},
    {"OV5deviceWPSPK",              0,      nullptr,                      32,  false, K::WPSpeaker,      P::Fixed,            kProfileWP,   0},
    {"OV5deviceWP",                 0,      nullptr,                      32,  false, K::WPHeadset,      P::Fixed,            kProfileWP,   0},
    {"OV5deviceWPNA",               0,      nullptr,                      32,  false, K::WPNoAudio,      P::Fixed,            kProfileWP,   0},
    {"OV5deviceWPZ",                0,      nullptr,                      32,  false, K::WPZ,            P::Fixed,            kProfileWPZ,  0},
    {"OV5devicePSD8",               0,      nullptr,                      32,  false, K::PSD,            P::Fixed,            kProfilePSD,  kTraitCompanionChild},
    {"OV5devicePSR12",              0,      nullptr,                      32,  false, K::PSD,            P::Fixed,            kProfilePSD,  kTraitCompanionChild},
    {"OV5devicePSD16",              0,      nullptr,                      32,  false, K::PSD,            P::Fixed,            kProfilePSD,  kTraitCompanionChild},
    {"OV5devicePSD24",              0,      nullptr,                      32,  false, K::PSD,            P::Fixed,            kProfilePSD,  kTraitCompanionChild},
    {"OV5devicePSZ",                0,      nullptr,                      248, false, K::PSZ,            P::Fixed,            kProfilePSZ,  kTraitCompanionSibling | kTraitExtendable},
    {"OV5devicePSZD",               0,      nullptr,                      248, false, K::PSZ,            P::Fixed,            kProfilePSZ,  kTraitCompanionSibling | kTraitExtendable},
    {"OV5deviceMRK",                0,      nullptr,                      32,  false, K::MRK,            P::Fixed,            kProfileMRK,  0},
    {"OV5deviceMiRDZ",              0,      nullptr,                      32,  false, K::RDZ,            P::Fixed,            kProfileRDZ,  kMicro},
    {"OV5deviceMi4WR",              0,      nullptr,                      32,  false, K::FourWireNoGpio, P::FourWireOrLineIn, kProfile4WR,  kMicro | kLine},
    {"OV5deviceMi2WR",              0,      nullptr,                      32,  false, K::TwoWire,        P::Fixed,            kProfile2WR,  kMicro},
    {"OV5deviceRemoteTWC",          0,      nullptr,                      32,  false, K::TWC,            P::None,             0,            0},
    {"OV5deviceRemoteDante",        0,      nullptr,                      32,  true,  K::FourWire,       P::None,             0,            kLine},
    {"OV5deviceRemote4WR",          0,      nullptr,                      32,  true,  K::FourWire,       P::None,             0,            kLine},
    {"OV5deviceRemote2WR",          0,      nullptr,                      32,  false, K::TwoWire,        P::None,             0,            0},
    // Port devices: created by their multi-port device, with a type of their own.
    {"OV5device4WRport",            66305,  "Legacy 4 wire interface",    32,  true,  K::FourWire,       P::Fixed,            kProfile4WR,  kLine},
    {"OV5device2WRportAux",         66306,  "Legacy 2 wire interface",    32,  false, K::FourWireNoGpio, P::None,             0,            0},
    // Follows the profile it carries: the user's two-wire profile is the one whose sections match.
    {"OV5device2WRport",            131842, "Legacy 2 wire interface",    32,  false, K::TwoWire,        P::Fixed,            kProfile2WR,  0},
    {"OV5deviceTWCport",            262788, "Twin console",               32,  false, K::TWC,            P::Fixed,            kProfileTWC,  0},
    {"OV5deviceInterfaceZ4WRport",  66308,  "Interface Z LCD",            32,  true,  K::FourWire,       P::FourWireOrLineIn, kProfile4WR,  kLine},
    {"OV5deviceInterfaceZ2WRport",  131844, "Interface Z LCD",            32,  false, K::TwoWire,        P::Fixed,            kProfile2WR,  0},
    {"OV5deviceT4WRport",           66312,  "Tetra 4 wire interface",     32,  true,  K::FourWire,       P::FourWireOrLineIn, kProfile4WR,  kLine},
    {"OV5deviceDanteport",          328457, "Dante Interface",            32,  true,  K::FourWireNoGpio, P::Fixed,            kProfile4WR,  kLine},
};
// clang-format on

const OV5multiFamilyRow kMultiFamilies[] = {
    {"OV5deviceTWC", OV5multiSettings::TWC, {"OV5deviceTWCport", "OV5deviceTWCport"}, true, 0},
    {"OV5device4WR", OV5multiSettings::TFT, {"OV5device4WRport", "OV5device4WRport"}, false, 0},
    {"OV5device2WR", OV5multiSettings::TFT, {"OV5device2WRport", "OV5device2WRportAux"}, false, 0},
    {"OV5deviceInterfaceZLCD",
     OV5multiSettings::TFT,
     {"OV5deviceInterfaceZ4WRport", "OV5deviceInterfaceZ4WRport", "OV5deviceInterfaceZ2WRport"},
     true,
     0},
    {"OV5deviceInterfaceZTFT",
     OV5multiSettings::TFT,
     {"OV5deviceInterfaceZ4WRport", "OV5deviceInterfaceZ4WRport", "OV5deviceInterfaceZ2WRport"},
     true,
     0},
    {"OV5deviceT4WR",
     OV5multiSettings::TFT,
     {"OV5deviceT4WRport", "OV5deviceT4WRport", "OV5deviceT4WRport", "OV5deviceT4WRport"},
     true,
     0},
    {"OV5deviceDante",
     OV5multiSettings::TFT,
     {"OV5deviceDanteport", "OV5deviceDanteport", "OV5deviceDanteport", "OV5deviceDanteport"},
     true,
     0},
    {"OV5deviceLegacyBridge", OV5multiSettings::TFT, {}, false, 2},
    {"OV5deviceBridgeZLCD", OV5multiSettings::TFT, {}, false, 4},
    {"OV5deviceBridgeZTFT", OV5multiSettings::TFT, {}, false, 4},
    {"OV5deviceBridge8", OV5multiSettings::Mi, {}, false, 8},
};

// Port n of a multi-port device gets id + (n << 24) unless the name data overrides it; for id
// 0x123, port 2 gets 0x02000123.
constexpr unsigned kPortIdShift = 24;
// The device name is cut at 32 characters and followed by the port number, so "Stage" port 3
// becomes "Stage - Port 3". This fits the 64-byte buffer in SetName.
constexpr const char* kPortNameFormat = "%.32s - Port %d";
// The antenna is created with a mask of zero, clearing every mask bit.
constexpr unsigned kAntennaMask = 0;
// Wireless commands of an antenna, for its access point.
constexpr unsigned kAntennaCommands[] = {0x3E0A, 0x3F0A};

// One settings value: its key and the property address AddSettings gives it.
struct Setting {
    const char* key;
    unsigned address;
};
// Used for rows with kTraitMicroSettings and for OV5multiSettings::Mi devices; the next two lists
// serve the TFT and TWC flavours.
constexpr Setting kMicroSettings[] = {{"ScreenTime", 14}, {"LedIntensity", 16}, {"LedTime", 17}};
constexpr Setting kTFTSettings[] = {{"ScreenBrightness", 11}, {"ScreenTime", 14}};
constexpr Setting kTWCSettings[] = {{"ScreenIntensity", 12}, {"ScreenTime", 14}, {"LedIntensity", 16}, {"LedTime", 17}};

// Creates a child value limited to [minimum, maximum], which defaults to 0..INT_MAX. A negative
// address leaves it without a property address, as for the "deviceType" and "port" entries, which
// pass -1.
jsValue* AddValue(jsObject* parent, const char* key, int address, int minimum = 0, int maximum = INT_MAX) {
    auto* value = parent->AddChild(new jsValue(key, parent, nullptr, minimum, maximum));
    if (address >= 0) value->SetPropertyAddress(static_cast<unsigned>(address), 0);
    return value;
}

// Adds only the keys the section does not already hold: FindChildByKey's result is tested with
// IsEmpty(), so an existing value is kept and a second call adds nothing.
template <size_t N>
void AddSettings(jsObject* section, const Setting (&settings)[N]) {
    for (const Setting& s : settings)
        if (section->FindChildByKey(s.key)->IsEmpty()) AddValue(section, s.key, static_cast<int>(s.address));
}

// Every profile is created under the key "DeviceProfile". BPZ and BPZRadio differ only in the
// second constructor flag. The switch covers each enumerator, so the trailing null is reached only
// for a value outside the enumeration.
OV5userDeviceProfile* CreateProfile(OV5profileKind kind) {
    constexpr const char* kKey = "DeviceProfile";
    switch (kind) {
        case K::BPY: return new OV5userDeviceProfileBPY(kKey);
        case K::BPZ: return new OV5userDeviceProfileBPZ(false, false, kKey);
        case K::BPZRadio: return new OV5userDeviceProfileBPZ(false, true, kKey);
        case K::WPHeadset: return new OV5userDeviceProfileWP(0, kKey);
        case K::WPSpeaker: return new OV5userDeviceProfileWP(OV5userDeviceProfileWP::kDeviceTypeSpeaker, kKey);
        case K::WPNoAudio: return new OV5userDeviceProfileWP(OV5userDeviceProfileWP::kDeviceTypeNoAudio, kKey);
        case K::WPZ: return new OV5userDeviceProfileWPZ(kKey);
        case K::PSD: return new OV5userDeviceProfilePSD(kKey);
        case K::PSZ: return new OV5userDeviceProfilePSZ(kKey);
        case K::MRK: return new OV5userDeviceProfileMRK(kKey);
        case K::RDZ: return new OV5userDeviceProfileRDZ(kKey);
        case K::FourWire: return new OV5userDeviceProfile4WR(false, kKey);
        case K::FourWireNoGpio: return new OV5userDeviceProfile4WR(true, kKey);
        case K::TwoWire: return new OV5userDeviceProfile2WR(kKey);
        case K::TWC: return new OV5userDeviceProfileTWC(kKey);
    }
    return nullptr;
}

// A big-endian integer record whose first byte carries the sign; absent or empty: 0.
int ReadRecord(OVtlv& tlv, unsigned tag, bool& found) {
    // found is true for a present but empty record, which then reads as 0. Callers can therefore
    // tell "present with 0" from "absent"; the port-id loop in OV5deviceMulti sets a port's id to
    // 0 for such a record.
    found = tlv.Find(tag, true);
    int value = 0;
    // A read that fails also yields 0.
    if (found && tlv.Length() != 0 && !tlv.ReadInt(value)) value = 0;
    return value;
}

// Null when the device's direct parent is missing or is not a device list.
OV5devices* DeviceList(jsObject* device) {
    jsObject* parent = device->GetParent();
    return parent != nullptr && parent->GetTypeName() == _jsTYPE_OV5devices ? static_cast<OV5devices*>(parent)
                                                                            : nullptr;
}

}  // namespace

// Linear search by class name; the first matching row wins. The row lives in a static table, so
// devices may keep a reference to it for their whole life.
const OV5userFamilyRow* FindUserFamily(const char* className) {
    for (const OV5userFamilyRow& row : kUserFamilies)
        if (std::strcmp(row.className, className) == 0) return &row;
    return nullptr;
}

// Same search over the multi-port and bridge table.
const OV5multiFamilyRow* FindMultiFamily(const char* className) {
    for (const OV5multiFamilyRow& row : kMultiFamilies)
        if (std::strcmp(row.className, className) == 0) return &row;
    return nullptr;
}

namespace {

// Looks the collection up by key under the device's configuration root. It returns null when there
// is no root, the key is absent, or the node is not a wireless directory.
OV5wirelessPeer* CreatePeer(const char* collection, jsObject* device, unsigned id, unsigned type, const char* typeName,
                            const char* name) {
    OV5configContext* root = ConfigRootOf(device);
    if (root == nullptr) return nullptr;
    auto* directory = dynamic_cast<OV5wirelessDirectory*>(root->FindChildByKey(collection));
    return directory != nullptr ? directory->CreatePeer(id, type, typeName, name) : nullptr;
}

// The peer a reference holds, null when it is gone.
OV5wirelessPeer* PeerOf(const jsObjectRef& ref) {
    // The dynamic_cast also gives null when the referred node is not a peer.
    return ref.IsValid() && !ref.Get()->IsDeleted() ? dynamic_cast<OV5wirelessPeer*>(ref.Get()) : nullptr;
}

}  // namespace

OV5wirelessPeer* CreateWirelessClient(jsObject* device, unsigned id, unsigned type, const char* typeName,
                                      const char* name) {
    return CreatePeer("WirelessClients", device, id, type, typeName, name);
}

OV5wirelessPeer* CreateWirelessAccessPoint(jsObject* device, unsigned id, unsigned type, const char* typeName,
                                           const char* name) {
    return CreatePeer("WirelessAccessPoints", device, id, type, typeName, name);
}

// ---------------------------------------------------------------------------
// Single-user models and ports

OV5deviceUserFamily::OV5deviceUserFamily(const OV5userFamilyRow& row, unsigned id, unsigned type, const char* typeName,
                                         OVtlv* nameData)
    : OV5deviceUser(id, type, typeName, row.channels, row.programSource), m_Row(row) {
    // The profile must exist before the trait steps below, which add settings to it.
    m_Profile = jsObject::AddChild(CreateProfile(row.profile));
    if ((row.traits & kTraitMicroSettings) != 0) AddSettings(m_Profile->CreateSettings(), kMicroSettings);
    // No row sets both battery traits; both variants use the key "Battery".
    if ((row.traits & kTraitBatteryZ) != 0) jsObject::AddChild(new OV5battery("Battery", 0, this));
    if ((row.traits & kTraitBatteryCBRS) != 0) jsObject::AddChild(new OV5battery("Battery", 1, this));
    if ((row.traits & kTraitWireless) != 0) jsObject::AddChild(new OV5deviceWireless());
    SetNameFromTlv(nameData);
}

// Rows with P::None keep their own profile. For a Mi4WR device whose user is in line-in/out mode,
// the followed type becomes kProfileLineInOut instead of kProfile4WR. With no user, the profile is
// told to follow null.
void OV5deviceUserFamily::OnLoadUser(OV5user* user) {
    if (m_Row.follow == P::None) return;
    jsObject* followed = nullptr;
    if (user != nullptr) {
        int type = m_Row.profileType;
        if (m_Row.follow == P::FourWireOrLineIn && user->Mode()->Get() == OV5user::kLineInOutMode)
            type = kProfileLineInOut;
        followed = user->FindDeviceProfile(type);
    }
    m_Profile->FollowObjectChildren(followed);
}

// The radio link values sit in the kWirelessData block: type at 0, quality at 1, and rssi at 2.
// Rssi is the one value allowed to go negative, down to -150.
OV5deviceWireless::OV5deviceWireless() : jsObject("Wireless", nullptr, _jsTYPE_OV5deviceWireless) {
    OV5setAddressBlock(this, OV5addressMap::kWirelessData);
    AddValue(this, "type", 0);
    AddValue(this, "quality", 1);
    AddValue(this, "rssi", 2, -150, 100);
}

// The client reference's callback does nothing; the client is reached through Client(), which
// checks it each time.
OV5deviceWBPZbase::OV5deviceWBPZbase(const OV5userFamilyRow& row, unsigned id, unsigned type, const char* typeName,
                                     OVtlv* nameData)
    : OV5deviceUserFamily(row, id, type, typeName, nameData), m_Client(this, &OV5deviceWBPZbase::OnClientRef) {}

// Runs the base first. A client is made at most while the reference is invalid and the beltpack
// has a parent, so reparenting with a live reference does not create a second one. The new client
// is told the beltpack is connected before the reference is taken.
void OV5deviceWBPZbase::OnParentChanged() {
    OV5deviceUserFamily::OnParentChanged();
    if (m_Client.IsValid() || GetParent() == nullptr) return;
    if (OV5wirelessPeer* client =
            CreateWirelessClient(this, Id(), static_cast<unsigned>(DeviceType()), TypeNameText(), NameText().c_str())) {
        client->OnConnect(true, this);
        m_Client.Assign(client->PeerNode());
    }
}

// Null when the client's node is gone or deleted (see PeerOf).
OV5wirelessPeer* OV5deviceWBPZbase::Client() const { return PeerOf(m_Client); }

// After the base handling, three changes are forwarded in this order of checks: the Dect "rpn"
// value as the connected antenna, "Name" as the client name, and the Dect "poolname" as the pool.
// Without a Dect section, only the name is forwarded.
void OV5deviceWBPZbase::OnChanged(jsObject* origin) {
    OV5deviceUserFamily::OnChanged(origin);
    OV5wirelessPeer* client = Client();
    if (client == nullptr || origin == nullptr) return;
    jsObject* dect = m_Profile->Dect();
    if (dect != nullptr && origin == dect->FindChildByKey("rpn"))
        client->UpdateConnectedAntenna(static_cast<unsigned>(origin->GetInt(0)));
    else if (origin == FindChildByKey("Name"))
        client->SetName(NameText().c_str());
    else if (dect != nullptr && origin == dect->FindChildByKey("poolname"))
        client->UpdateConnectedPool(origin->Value().c_str());
}

// The client learns the state first. On connect it gets the current rpn, or 0 when the profile has
// none; on disconnect it gets antenna 0. The base OnConnect runs last.
void OV5deviceWBPZbase::OnConnect(bool connected) {
    if (OV5wirelessPeer* client = Client()) {
        client->OnConnect(connected, this);
        jsObject* rpn = m_Profile->Dect() != nullptr ? m_Profile->Dect()->FindChildByKey("rpn") : nullptr;
        client->UpdateConnectedAntenna(connected && rpn != nullptr ? static_cast<unsigned>(rpn->GetInt(0)) : 0);
    }
    OV5device::OnConnect(connected);
}

// Resets the Dect "rpn" to 0 when the profile has a Dect section.
void OV5deviceWBPZbase::OnDisconnect() {
    static_cast<OV5deviceWireless*>(FindChildByKey("Wireless"))->OnDisconnect();
    if (jsObject* dect = m_Profile->Dect()) dect->FindChildByKey("rpn")->SetInt(0);
}

// Desk and rack stations always get a child companion: its id comes from the companion-id record,
// or is the station id + 1, so station 40 gets 41. A Polystation Z gets one only for a present,
// non-empty, non-zero record. That companion is kept in m_Pending until the station has a parent.
OV5devicePolystation::OV5devicePolystation(const OV5userFamilyRow& row, unsigned id, unsigned type,
                                           const char* typeName, OVtlv* nameData)
    : OV5deviceUserFamily(row, id, type, typeName, nameData), m_Companion(this) {
    // Length() further down is read after ReadRecord's Find, as ReadRecord itself does.
    bool found = false;
    int companionId = 0;
    if (nameData != nullptr) companionId = ReadRecord(*nameData, kNameDataCompanionId, found);
    OV5userLineInOut* lineInOut = m_Profile->LineInOut();
    if ((row.traits & kTraitCompanionChild) != 0) {
        const unsigned companion = found ? static_cast<unsigned>(companionId) : id + 1;
        m_Companion.Assign(jsObject::AddChild(new OV5deviceLineInOut(companion, this, lineInOut)));
    } else if (found && nameData->Length() != 0 && companionId != 0) {
        m_Pending = new OV5deviceLineInOut(static_cast<unsigned>(companionId), this, lineInOut);
    }
}

// Only a companion never attached is freed here; an attached one belongs to the device list.
OV5devicePolystation::~OV5devicePolystation() { delete m_Pending; }

// A pending companion is returned ahead of the referred one.
OV5deviceLineInOut* OV5devicePolystation::Companion() const {
    if (m_Pending != nullptr) return m_Pending;
    return m_Companion.IsValid() && !m_Companion.Get()->IsDeleted()
               ? static_cast<OV5deviceLineInOut*>(m_Companion.Get())
               : nullptr;
}

// m_Pending is cleared before the companion goes into the device list, so ownership passes to the
// list and the destructor no longer frees it. This runs once, on the first parent change with a
// parent. InitializeFlags is called after the companion is in the list.
void OV5devicePolystation::OnParentChanged() {
    OV5deviceUserFamily::OnParentChanged();
    jsObject* parent = GetParent();
    if (m_Pending == nullptr || parent == nullptr) return;
    OV5deviceLineInOut* companion = m_Pending;
    m_Pending = nullptr;
    parent->AddChild(companion);
    m_Companion.Assign(companion);
    companion->InitializeFlags();
}

// Only sibling companions are deleted here. A child companion is a child of the station, and a
// pending one is freed by the destructor, so it is skipped.
void OV5devicePolystation::OnDelete() {
    // The companion beside the station has no use without it.
    if ((m_Row.traits & kTraitCompanionSibling) != 0)
        if (OV5deviceLineInOut* companion = Companion(); companion != nullptr && companion != m_Pending)
            companion->Delete();
    OV5deviceUserFamily::OnDelete();
}

// ---------------------------------------------------------------------------
// Multi-port devices

OV5deviceMulti::OV5deviceMulti(const OV5multiFamilyRow& row, unsigned id, unsigned type, const char* typeName,
                               OVtlv* nameData)
    : OV5device(id, type, typeName), m_Row(row) {
    // Holds one entry per port, keyed by the port number in decimal; see AddChild.
    m_Children = jsObject::AddChild(new jsObject("children"));
    m_AudioLevel = jsObject::AddChild(new OV5audioLevel("audioLevel", this, nullptr));
    auto* profile = jsObject::AddChild(new jsObject("DeviceProfile"));
    OV5setAddressBlock(profile, OV5addressMap::kPortDeviceProfile);
    auto* settings = profile->AddChild(new jsObject("DeviceSettings"));
    // The settings section has a property address of its own inside the profile's block.
    settings->SetPropertyAddress(0, 0x100);
    switch (row.settings) {
        case OV5multiSettings::TFT: AddSettings(settings, kTFTSettings); break;
        case OV5multiSettings::Mi: AddSettings(settings, kMicroSettings); break;
        case OV5multiSettings::TWC: AddSettings(settings, kTWCSettings); break;
    }
    SetNameFromTlv(nameData);
    // A bridge returns here, so m_PortIds stays empty and PortId gives 0 for every n.
    if (row.bridgePorts != 0) {
        jsObject::AddChild(new OV5deviceBridgePorts(row.bridgePorts));
        return;
    }
    // Default port ids: for id 7 with four ports, these are 0x01000007 through 0x04000007.
    for (unsigned n = 1; n <= row.ports.size(); ++n) m_PortIds.push_back(id + (n << kPortIdShift));
    if (nameData == nullptr) return;
    // Port n's id is read from tag n of the port-id record; a record that is found replaces the
    // default.
    OVtlv ids(kNameDataPortIds, nameData);
    for (unsigned n = 1; n <= m_PortIds.size(); ++n) {
        bool found = false;
        const int value = ReadRecord(ids, n, found);
        if (found) m_PortIds[n - 1] = static_cast<unsigned>(value);
    }
}

// Ports are created only while the device is in a list. Each port is added to the list beside this
// device and then linked with AddChild under its port number. A port class with no row is skipped
// without renumbering the rest. Ports get no name data.
void OV5deviceMulti::AddChildren() {
    jsObject* list = GetParent();
    if (list == nullptr) return;
    for (unsigned n = 1; n <= m_Row.ports.size(); ++n) {
        const OV5userFamilyRow* row = FindUserFamily(m_Row.ports[n - 1]);
        if (row == nullptr) continue;
        auto* port = new OV5deviceUserFamily(*row, m_PortIds[n - 1], row->type, row->typeName, nullptr);
        list->AddChild(port);
        AddChild(static_cast<int>(n), port);
    }
}

// The key buffer holds any int in decimal. The entry records the port device's key and type, and
// the port gets a "parent" node naming this device, the port number and this device's type. The
// call is qualified so the plain jsObject insertion is used on the port.
void OV5deviceMulti::AddChild(int port, OV5device* device) {
    char key[16];
    std::snprintf(key, sizeof key, "%d", port);
    auto* entry = m_Children->AddChild(new jsObject(key));
    entry->AddChild(new jsString("id", entry))->SetString(device->GetKey());
    AddValue(entry, "deviceType", -1)->SetInt(device->DeviceType());
    auto* parent = device->jsObject::AddChild(new jsObject("parent"));
    parent->AddChild(new jsString("id", parent))->SetString(GetKey());
    AddValue(parent, "port", -1)->SetInt(port);
    AddValue(parent, "deviceType", -1)->SetInt(DeviceType());
    // Ports show in the configuration view only, below their device.
    device->SetMask(device->GetMask() & ~4u);
    device->InitializeFlags();
    device->SetParentDevice(this);
}

// Port(2) finds entry "2", reads its "id", and looks that key up in the device list. It returns
// null when the entry, the list or the device is missing.
OV5device* OV5deviceMulti::Port(unsigned n) {
    jsObject* entry = m_Children->FindChildByKey(std::to_string(n).c_str());
    jsObject* list = GetParent();
    if (entry->IsEmpty() || list == nullptr) return nullptr;
    jsObject* device = list->FindChildByKey(entry->FindChildByKey("id")->Value().c_str());
    return device->IsEmpty() ? nullptr : jsCast<OV5device>(device);
}

// The number in each port name is the entry's position in "children", not its key. After a skipped
// port class, entries "1" and "3" become "Port 1" and "Port 2". A null name is treated as empty.
void OV5deviceMulti::SetName(const char* text) {
    OV5device::SetName(text);
    unsigned count = 0;
    for (jsObject* entry = m_Children->GetFirstChild(); entry != nullptr; entry = entry->GetNext()) {
        ++count;
        char name[64];
        std::snprintf(name, sizeof name, kPortNameFormat, text != nullptr ? text : "", static_cast<int>(count));
        jsObject* list = GetParent();
        if (list == nullptr) continue;
        jsObject* device = list->FindChildByKey(entry->FindChildByKey("id")->Value().c_str());
        if (OV5device* port = jsCast<OV5device>(device)) port->SetName(name);
    }
}

// Ports that are missing are ignored. Gone wins and ends the scan, Differs wins over 0, and badges
// {0, Differs, Gone} give Gone. Rows without a combined badge leave their badge untouched.
void OV5deviceMulti::CheckChildBadges() {
    if (!m_Row.combinedBadge) return;
    int badge = 0;
    for (unsigned n = 1; n <= m_Row.ports.size(); ++n) {
        OV5device* port = Port(n);
        if (port == nullptr) continue;
        const int portBadge = port->Badge()->Get();
        if (portBadge == OV5deviceUser::kBadgeGone) {
            badge = OV5deviceUser::kBadgeGone;
            break;
        }
        if (portBadge == OV5deviceUser::kBadgeDiffers) badge = OV5deviceUser::kBadgeDiffers;
    }
    Badge()->SetInt(badge);
}

// Each live port has its carrier cleared and is then deleted; ports already gone or deleted are
// skipped.
void OV5deviceMulti::OnDelete() {
    // Ports live beside their device in the device list: they go with it.
    for (unsigned n = 1; n <= m_Row.ports.size(); ++n)
        if (OV5device* port = Port(n); port != nullptr && !port->IsDeleted()) {
            port->SetCarrier(nullptr);
            port->Delete();
        }
    OV5device::OnDelete();
}

void OV5deviceMulti::HandleAudioLevel(int level) { m_AudioLevel->SetLevel(level); }

// Only bridges have "BridgePorts"; its type name is checked before the cast.
void OV5deviceMulti::OnTimer(unsigned elapsedMs) {
    if (m_Row.bridgePorts == 0) return;
    jsObject* ports = FindChildByKey("BridgePorts");
    if (ports->GetTypeName() == _jsTYPE_OV5deviceBridgePorts)
        static_cast<OV5deviceBridgePorts*>(ports)->OnTimer(elapsedMs);
}

// ---------------------------------------------------------------------------
// Bridge ports

OV5deviceBridgePort::OV5deviceBridgePort(unsigned index)
    : jsObject(std::to_string(index + 1).c_str(), nullptr, _jsTYPE_OV5deviceBridgePort), m_Number(index + 1) {
    // Port index i occupies the block from i * kBridgePortRange to (i + 1) * kBridgePortRange. Its
    // key and number are 1-based, so index 0 is port "1".
    SetPropertyAddress(index * OV5addressMap::kBridgePortRange, OV5addressMap::kBridgePortRange);
    AddChild(new jsString("myId", this))->SetString(std::to_string(m_Number).c_str());
    AddValue(this, "PortMode", 0);
    AddValue(this, "ConnectionMode", 1, 0, 1);
    AddChild(new jsIpAddress("IpAddress", this))->SetPropertyAddress(2, 0);
    AddValue(this, "UdpPort", 3, 0, 65535);
    AddChild(new jsString("CloudId", this))->SetPropertyAddress(4, 0);
    AddChild(new jsString("Password", this))->SetPropertyAddress(5, 0);
    AddValue(this, "AudioCodec", 12);
    AddValue(this, "SendBufferSize", 13, 1, 4);
    AddValue(this, "ReceiveBufferSize", 14, 2, 20);
    AddChild(new OV5id("UserId", this, kIdNoneUser))->SetPropertyAddress(16, 0);
    AddChild(new OV5id("GroupId", this, kIdNoneGroup))->SetPropertyAddress(17, 0);
    AddValue(this, "GroupCallMode", 18);
    AddValue(this, "GroupRouteEnable", 19);
    // Kept so that OnChanged can tell a change of the device id from other changes.
    m_DeviceId = AddChild(new OV5sourceId("deviceId", this));
    m_DeviceId->SetPropertyAddress(10, 0);
}

// Only a change of "deviceId" links a device.
void OV5deviceBridgePort::OnChanged(jsObject* origin) {
    if (origin == m_DeviceId) LinkToDevice();
}

// Walks from the port to BridgePorts and then to the bridge, which must have the device type name.
// An id of 0 means no device. When no device has the id yet, nothing happens, and the bridge's
// timer retries.
void OV5deviceBridgePort::LinkToDevice() {
    jsObject* ports = GetParent();
    jsObject* bridge = ports != nullptr ? ports->GetParent() : nullptr;
    if (bridge == nullptr || bridge->GetTypeName() != _jsTYPE_OV5device) return;
    OV5devices* list = DeviceList(bridge);
    const int id = m_DeviceId->GetInt(0);
    if (list == nullptr || id == 0) return;
    if (OV5device* device = list->FindDeviceByDeviceId(static_cast<unsigned>(id)))
        device->SetBridgeDevice(static_cast<OV5device*>(bridge));
}

OV5deviceBridgePorts::OV5deviceBridgePorts(unsigned count)
    : jsObject("BridgePorts", nullptr, _jsTYPE_OV5deviceBridgePorts) {
    // One block for all ports: count port ranges starting at kBridgePorts.
    SetPropertyAddress(OV5addressMap::kBridgePorts, static_cast<int>(OV5addressMap::kBridgePortRange * count));
    for (unsigned i = 0; i < count; ++i) m_Ports.push_back(AddChild(new OV5deviceBridgePort(i)));
}

// Ports already at 0 are not written.
void OV5deviceBridgePorts::ForceOffline() {
    for (OV5deviceBridgePort* port : m_Ports)
        if (port->DeviceId()->GetInt(0) != 0) port->DeviceId()->SetInt(0);
}

// With ticks of 500 ms, the countdown goes 2000, 1500, 1000, 500, 0, and the fifth tick retries
// and restarts it at kRetryMs. Ports that nothing refers to yet and that name a device are linked
// again.
void OV5deviceBridgePorts::OnTimer(unsigned elapsedMs) {
    if (m_Countdown >= elapsedMs) {
        m_Countdown -= elapsedMs;
        return;
    }
    m_Countdown = kRetryMs;
    for (OV5deviceBridgePort* port : m_Ports)
        if (port->GetFirstRef() == nullptr && port->DeviceId()->GetInt(0) != 0) port->LinkToDevice();
}

// ---------------------------------------------------------------------------
// Antenna

OV5deviceAntZ::OV5deviceAntZ(unsigned id, OVtlv* nameData)
    : OV5device(id, kType, "Antenna"), m_AccessPoint(this, &OV5deviceAntZ::OnAccessPointRef) {
    // The Dect section holds the country at address 1 and the status at address 2 of the
    // kAntennaData block. m_Country is kept so that OnChanged can recognise it.
    SetNameFromTlv(nameData);
    auto* dect = jsObject::AddChild(new jsObject("Dect"));
    OV5setAddressBlock(dect, OV5addressMap::kAntennaData);
    AddValue(dect, "status", 2);
    m_Country = AddValue(dect, "country", 1);
    SetMask(kAntennaMask);
}

// Like the beltpack's client, the access point is made at most while the reference is invalid and
// the antenna has a parent. Here the reference is taken before the connect call.
void OV5deviceAntZ::OnParentChanged() {
    OV5device::OnParentChanged();
    if (m_AccessPoint.IsValid() || GetParent() == nullptr) return;
    if (OV5wirelessPeer* accessPoint = CreateWirelessAccessPoint(this, Id(), kType, "Antenna", NameText().c_str())) {
        m_AccessPoint.Assign(accessPoint->PeerNode());
        accessPoint->OnConnect(true, this);
    }
}

OV5wirelessPeer* OV5deviceAntZ::AccessPoint() const { return PeerOf(m_AccessPoint); }

// The name and country are forwarded to the access point before the base handling runs.
void OV5deviceAntZ::OnChanged(jsObject* origin) {
    OV5wirelessPeer* accessPoint = AccessPoint();
    if (accessPoint != nullptr && origin != nullptr) {
        if (origin == FindChildByKey("Name"))
            accessPoint->SetName(NameText().c_str());
        else if (origin == m_Country)
            accessPoint->SetDectRegion(m_Country->Get());
    }
    OV5device::OnChanged(origin);
}

// The base runs first, then the access point learns the state.
void OV5deviceAntZ::OnConnect(bool connected) {
    OV5device::OnConnect(connected);
    if (OV5wirelessPeer* accessPoint = AccessPoint()) accessPoint->OnConnect(connected, this);
}

bool OV5deviceAntZ::OnCommandReceived(unsigned command, unsigned char* data, unsigned length) {
    // An antenna asks for nothing but its wireless data; the rest counts as handled.
    OV5wirelessPeer* accessPoint = AccessPoint();
    // Each matching command goes to the access point when there is one. The result is true in
    // every case, so other commands, and wireless data without an access point, are consumed.
    for (unsigned wireless : kAntennaCommands)
        if (command == wireless && accessPoint != nullptr) accessPoint->OnDeviceData(command, data, length);
    return true;
}

/*
 * Builds the two settings nodes a user carries: general settings and security settings. The
 * general settings constructor creates its values from two tables, with "RoomId" placed between
 * them. Each value gets a key, a minimum, a default and an address inside the settings block. A
 * change of "RoomId" runs UpdateRoom, which resolves the named room and keeps at most one member
 * record there through m_RoomMember; that record is detached and deleted on room change, deletion
 * or destruction. The security node holds a PIN text and nine access values, and converts the PIN
 * between text and a number.
 */
#include "OV5userSettings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "OV5addressMap.h"
#include "OV5audioLevels.h"
#include "OV5id.h"
#include "OV5members.h"
#include "OV5numberedCollection.h"
#include "OV5rooms.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5userSettings = "OV5userSettings";
const char* const _jsTYPE_OV5userSecuritySettings = "OV5userSecuritySettings";

namespace {

// A value taking part in following and synchronising: the member that keeps
// it, its key, minimum, default and property address relative to its block.
struct SyncedValue {
    // Pointer to member, so one table row says which field receives the value it creates;
    // AddSyncedValues assigns through it.
    jsValue* OV5userSettings::*field;
    const char* key;
    int minimum, defaultValue;
    unsigned address;
};

// Appends the values in table order.
template <size_t N>
void AddSyncedValues(OV5userSettings* parent, const SyncedValue (&values)[N]) {
    for (const SyncedValue& v : values) {
        // Every table value has the same maximum, INT_MAX, so only the minimum varies: -99 for the
        // level-like values, 0 for the others.
        auto* value = new jsValue(v.key, parent, nullptr, v.minimum, INT_MAX);
        value->SetDefault(v.defaultValue);
        value->SetPropertyAddress(v.address, 0);
        value->SetSyncFrom(true);
        value->SetCheckFrom(true);
        parent->AddChild(value);
        parent->*v.field = value;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// OV5userSettings

OV5userSettings::OV5userSettings(const char* typeName)
    : jsObject("Settings", nullptr, typeName), m_RoomMember(this, &OV5userSettings::OnRoomMemberRef) {
    OV5setAddressBlock(this, OV5addressMap::kSettings);
    SetSyncFrom(true);
    SetCheckFrom(true);
    // clang-format off
    static constexpr SyncedValue kSettings[] = {
        {&OV5userSettings::m_ActiveTime,  "ActiveTime",  0,   1,   0x01},
        {&OV5userSettings::m_ToneLevel,   "ToneLevel",   -99, -12, 0x02},
        {&OV5userSettings::m_AlertTone,   "AlertTone",   0,   0,   0x08},
        {&OV5userSettings::m_ReplyMode,   "ReplyMode",   0,   2,   0x03},
        {&OV5userSettings::m_PriorityDim, "PriorityDim", -99, -6,  0x04},
        {&OV5userSettings::m_PopupMode,   "PopupMode",   0,   3,   0x05},
        {&OV5userSettings::m_CueTimeout,  "CueTimeout",  0,   3,   0x06},
        {&OV5userSettings::m_Isolate,     "Isolate",     0,   0,   0x07},
    };
    // These are added after "RoomId", so the children run: the settings table, then RoomId (0x0B),
    // then RoomDim (0x0C) and RoomPan (0x0D).
    static constexpr SyncedValue kRoom[] = {
        {&OV5userSettings::m_RoomDim,     "RoomDim",     -99, -12, 0x0C},
        {&OV5userSettings::m_RoomPan,     "RoomPan",     0,   0,   0x0D},
    };
    // clang-format on
    AddSyncedValues(this, kSettings);
    m_RoomId = new OV5id("RoomId", this, kIdNoneRoom);
    m_RoomId->SetPropertyAddress(0x0B, 0);
    m_RoomId->SetSyncFrom(true);
    m_RoomId->SetCheckFrom(true);
    AddChild(m_RoomId);
    AddSyncedValues(this, kRoom);
}

// Destroying the settings also detaches and deletes any room member record they still hold.
OV5userSettings::~OV5userSettings() { ReleaseRoomMember(); }

void OV5userSettings::OnRoomMemberRef(jsObject*, bool) {}

const char* OV5userSettings::ParentId() const { return m_Parent != nullptr ? m_Parent->GetKey() : ""; }

OV5member* OV5userSettings::RoomMember() const { return jsCast<OV5member>(m_RoomMember.Get()); }

void OV5userSettings::ReleaseRoomMember() {
    // The member is read before the reference is cleared, because RoomMember() returns null once
    // m_RoomMember is empty.
    OV5member* member = RoomMember();
    m_RoomMember.Assign(nullptr);
    if (member == nullptr) return;
    member->SetParentMember(nullptr);
    member->Delete();
}

void OV5userSettings::OnChanged(jsObject* origin) {
    if (origin == m_RoomId) UpdateRoom();
}

void OV5userSettings::UpdateRoom() {
    OV5room* named = jsCast<OV5room>(m_RoomId->NamedObject(IsRoomId));
    OV5members* room = named != nullptr ? named->Members() : nullptr;
    OV5member* held = RoomMember();
    // The record is dropped only when it hangs in another room's members or no room is named.
    // Example: a move from room A to room B releases the record in A. A room that cannot be
    // resolved gives null, which also releases it.
    if (held != nullptr && held->GetParent() != room) ReleaseRoomMember();
    // FindMember is asked again even when the held record stays, and its result replaces the
    // reference. The owner is identified by ParentType() and ParentId(); for a plain user these
    // are 0 and the user's key.
    if (room != nullptr) m_RoomMember.Assign(room->FindMember(ParentType(), ParentId(), 0, this, true));
    // The hook runs after every room update, including when no room is named.
    UpdateRoomMembership();
}

void OV5userSettings::OnDelete() { ReleaseRoomMember(); }

void OV5userSettings::Unassign() {
    // These match the table defaults except RoomDim, which is set to 0 here while its table
    // default is -12. A single Changed call follows all the assignments.
    m_ActiveTime->SetInt(1);
    m_ToneLevel->SetInt(-12);
    m_ReplyMode->SetInt(2);
    m_AlertTone->SetInt(0);
    m_PriorityDim->SetInt(-6);
    m_PopupMode->SetInt(3);
    m_CueTimeout->SetInt(3);
    m_Isolate->SetInt(0);
    m_RoomId->SetInt(0);
    m_RoomDim->SetInt(0);
    m_RoomPan->SetInt(0);
    Changed(this, 0);
}

void OV5userSettings::OnAudioLevel(int level) {
    // Without a room member record the level is dropped.
    if (OV5member* member = RoomMember()) member->AudioLevel()->SetLevel(level);
}

// ---------------------------------------------------------------------------
// OV5userSecuritySettings

OV5userSecuritySettings::OV5userSecuritySettings(const char* typeName) : jsObject("Security", nullptr, typeName) {
    // Array order fixes the addresses: index i gets address i + 1, so ChannelLevel is 1 and Device
    // is 9.
    static constexpr const char* kAccessKeys[kAccessCount] = {"ChannelLevel", "MenuAccess", "ConfigClone",
                                                              "UserSelect",   "Channel",    "Special",
                                                              "UserSettings", "Audio",      "Device"};
    OV5setAddressBlock(this, OV5addressMap::kSecurity);
    m_Pincode = AddChild(new jsString("Pincode", this));
    for (int i = 0; i < kAccessCount; ++i) {
        m_Access[i] = AddChild(new jsValue(kAccessKeys[i], this, nullptr, 0, INT_MAX));
        m_Access[i]->SetDefault(1);
        m_Access[i]->SetPropertyAddress(static_cast<unsigned>(i + 1), 0);
    }
}

OV5userSecuritySettings::~OV5userSecuritySettings() = default;

int OV5userSecuritySettings::GetPincode() const {
    // strtol reads the leading digits and ignores the rest. Examples: "12ab" gives 12, "abc" gives
    // 0, "10000" gives 0 (out of range) and "-5" gives 0.
    const long pincode = std::strtol(m_Pincode->c_str(), nullptr, 10);
    return (pincode < 0 || pincode > kMaxPincode) ? 0 : static_cast<int>(pincode);
}

void OV5userSecuritySettings::SetPinCode(int pincode) {
    char text[16];
    // %04d pads to four digits: 42 is stored as "0042", and 12345 as "0000".
    std::snprintf(text, sizeof text, "%04d", pincode > kMaxPincode ? 0 : pincode);
    m_Pincode->SetString(text);
}

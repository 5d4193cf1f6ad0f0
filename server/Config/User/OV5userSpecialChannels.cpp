/*
 * Builds a user's special channel nodes. Program, announce and emergency share one base that
 * creates status, Assign, Level, Pan, memberState and, for program only, Dim; they differ in key,
 * address, assign kind and Dim. Device status reports set memberState through OnStatusProperty.
 * Every change other than to status then recomputes status, and a change of Assign re-resolves the
 * group reference. The direct channel is a separate class with level, priority, cue mode and pan,
 * none of them synced. The container creates all four unless a derived container asks it not to.
 */
#include "OV5userSpecialChannels.h"

#include <climits>

#include "OV5addressMap.h"
#include "OV5audioLevels.h"
#include "OV5groups.h"
#include "OV5id.h"
#include "OV5numberedCollection.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5userSpecialChannels = "OV5userSpecialChannels";
const char* const _jsTYPE_OV5userSpecialChannelProgram = "OV5userSpecialChannelProgram";
const char* const _jsTYPE_OV5userSpecialChannelAnnounce = "OV5userSpecialChannelAnnounce";
const char* const _jsTYPE_OV5userSpecialChannelEmergency = "OV5userSpecialChannelEmergency";
const char* const _jsTYPE_OV5userSpecialChannelDirect = "OV5userSpecialChannelDirect";

namespace {

// Property addresses inside a special channel; the direct channel has no
// "Assign" or "Dim" but a priority and a cue mode.
enum ChannelAddress : unsigned {
    // Addresses relative to one channel. Nothing in this file uses address 2.
    kAssignAddress = 0,
    kLevelAddress = 1,
    kDimAddress = 3,
    kPanAddress = 4,
    kPriorityAddress = 5,
    kCueModeAddress = 6,
};
// The item of a device's channel status report that carries "memberState".
constexpr unsigned kMemberStateItem = 8;

// Sets the pair of flags this code always sets together on nodes that take part in syncing and
// checking.
void Synced(jsObject* node) {
    node->SetSyncFrom(true);
    node->SetCheckFrom(true);
}

// Values for state that is not configuration: JSON cannot update them, they are not file relevant
// and they have no property address.
jsValue* AddLiveValue(jsObject* parent, const char* key, int minimum) {
    auto* value = parent->AddChild(new jsValue(key, parent, nullptr, minimum, INT_MAX));
    value->SetNoUpdateFromJson(true);
    value->SetFileRelevant(false);
    return value;
}

// The direct channel passes synced = false; the base channel passes true.
jsValue* AddValue(jsObject* parent, const char* key, int minimum, int maximum, unsigned address, bool synced) {
    auto* value = new jsValue(key, parent, nullptr, minimum, maximum);
    value->SetPropertyAddress(address, 0);
    if (synced) Synced(value);
    return parent->AddChild(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// OV5userSpecialChannel

OV5userSpecialChannel::OV5userSpecialChannel(const char* key, const char* typeName, unsigned address,
                                             unsigned assignKind, bool withDim)
    : jsObject(key, nullptr, typeName), m_Group(this) {
    SetPropertyAddress(address, OV5addressMap::kChannelRange);
    Synced(this);
    // status is created before memberState, yet UpdateStatus reads memberState.
    m_Status = AddLiveValue(this, "status", -100);
    m_Assign = new OV5id("Assign", this, assignKind);
    m_Assign->SetPropertyAddress(kAssignAddress, 0);
    Synced(m_Assign);
    AddChild(m_Assign);
    m_Level = AddChild(new OV5channelLevel(this));
    m_Level->SetPropertyAddress(kLevelAddress, 0);
    m_Pan = AddValue(this, "Pan", 0, INT_MAX, kPanAddress, true);
    m_MemberState = AddLiveValue(this, "memberState", 0);
    if (withDim) m_Dim = AddValue(this, "Dim", -99, INT_MAX, kDimAddress, true);
    // Until this flag is set, OnChanged and UpdateStatus do nothing. Changes made while children
    // are still being added therefore neither resolve a group nor read m_MemberState before it
    // exists.
    m_Constructed = true;
}

OV5userSpecialChannel::~OV5userSpecialChannel() = default;

void OV5userSpecialChannel::OnChanged(jsObject* origin) {
    if (!m_Constructed) return;
    // The group reference follows whatever NamedObject returns for the new Assign, including null.
    if (origin == m_Assign) m_Group.Assign(m_Assign->NamedObject(IsGroupId));
    // A change to status itself is ignored, so the SetInt in UpdateStatus does not start another
    // round.
    if (origin != m_Status) UpdateStatus();
}

void OV5userSpecialChannel::UpdateStatus() {
    if (!m_Constructed) return;
    const int member = m_MemberState->Get();
    // Examples: memberState 0 gives 1, 2 or 3 gives 5, and 1 or 4 gives 3.
    m_Status->SetInt(member == 0 ? 1 : (member == 2 || member == 3) ? 5 : 3);
}

void OV5userSpecialChannel::OnStatusProperty(unsigned property, int value) {
    // Any report item other than 8 is ignored.
    if (property == kMemberStateItem) m_MemberState->SetInt(value);
}

// Only the program channel gets Dim and a caller-chosen assign kind. Announce and emergency fix
// kIdNoneGroup and leave Dim null.
OV5userSpecialChannelProgram::OV5userSpecialChannelProgram(const char* typeName, unsigned assignKind)
    : OV5userSpecialChannel("Program", typeName, OV5addressMap::kProgramChannel, assignKind, true) {}

OV5userSpecialChannelAnnounce::OV5userSpecialChannelAnnounce(const char* typeName)
    : OV5userSpecialChannel("Announce", typeName, OV5addressMap::kAnnounceChannel, kIdNoneGroup, false) {}

OV5userSpecialChannelEmergency::OV5userSpecialChannelEmergency(const char* typeName)
    : OV5userSpecialChannel("Emergency", typeName, OV5addressMap::kEmergencyChannel, kIdNoneGroup, false) {}

// ---------------------------------------------------------------------------
// OV5userSpecialChannelDirect

OV5userSpecialChannelDirect::OV5userSpecialChannelDirect(const char* typeName) : jsObject("Direct", nullptr, typeName) {
    SetPropertyAddress(OV5addressMap::kDirectChannel, OV5addressMap::kChannelRange);
    Synced(this);
    m_Level = AddChild(new OV5channelLevel(this));
    m_Level->SetPropertyAddress(kLevelAddress, 0);
    // Priority is limited to -1..1; CueMode and Pan only have a minimum of 0.
    m_Priority = AddValue(this, "Priority", -1, 1, kPriorityAddress, false);
    m_CueMode = AddValue(this, "CueMode", 0, INT_MAX, kCueModeAddress, false);
    m_Pan = AddValue(this, "Pan", 0, INT_MAX, kPanAddress, false);
}

OV5userSpecialChannelDirect::~OV5userSpecialChannelDirect() = default;

// ---------------------------------------------------------------------------
// OV5userSpecialChannels

OV5userSpecialChannels::OV5userSpecialChannels() : OV5userSpecialChannels(_jsTYPE_OV5userSpecialChannels, true) {}

OV5userSpecialChannels::OV5userSpecialChannels(const char* typeName, bool createChannels)
    : jsObject("SpecialChannels", nullptr, typeName) {
    OV5setAddressBlock(this, OV5addressMap::kSpecialChannels);
    // Derived containers pass false and build their own variants; the four pointers stay null
    // until they do.
    if (!createChannels) return;
    m_Program = AddChild(new OV5userSpecialChannelProgram());
    m_Announce = AddChild(new OV5userSpecialChannelAnnounce());
    m_Emergency = AddChild(new OV5userSpecialChannelEmergency());
    m_Direct = AddChild(new OV5userSpecialChannelDirect());
}

OV5userSpecialChannels::~OV5userSpecialChannels() = default;

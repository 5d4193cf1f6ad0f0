/*
 * Represents a device that can carry a configured user and keeps it aligned with that user. UserId
 * selects the user. FollowUser binds the channels, special channels, settings, security and flex
 * list to the user's counterparts, and ClearUser unbinds them and resets them to defaults. Login
 * requests arrive in LoadUser and are answered with TLV blocks. While a user change is pending,
 * incoming properties are held back until CheckChangedFlags sends the confirm command. OnTimer
 * runs a delayed badge check that compares device and user, and HandleAudioLevel spreads audio
 * levels to the room member, the assigned channels and the parent device.
 */
#include "OV5deviceUser.h"

#include <rapidjson/document.h>

#include <climits>
#include <cstring>

#include "OV5addressMap.h"
#include "OV5audioLevels.h"
#include "OV5configContext.h"
#include "OV5flexList.h"
#include "OV5id.h"
#include "OV5members.h"
#include "OV5rooms.h"
#include "OV5statusPriority.h"
#include "OV5userLineInOut.h"
#include "OV5userScript.h"
#include "OV5users.h"
#include "OVtlv.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5deviceUserChannels = "OV5deviceUserChannels";
const char* const _jsTYPE_OV5deviceUserSpecialChannels = "OV5deviceUserSpecialChannels";
const char* const _jsTYPE_OV5deviceUserSettings = "OV5deviceUserSettings";
const char* const _jsTYPE_OV5deviceUserSecuritySettings = "OV5deviceUserSecuritySettings";

namespace {

const char* const kTypeSpecialProgram = "OV5deviceUserSpecialChannelProgram";
const char* const kTypeSpecialAnnounce = "OV5deviceUserSpecialChannelAnnounce";
const char* const kTypeSpecialEmergency = "OV5deviceUserSpecialChannelEmergency";
const char* const kTypeSpecialDirect = "OV5deviceUserSpecialChannelDirect";
const char* const kTypeLineInOut = "lineInOut";

// Login answers: tag 3 of a request is the PIN; answers carry tag 4 (refusal),
// tag 5 (the accepted login's constant) and tag 7 (the user's mode).
constexpr unsigned kTagPin = 3;
constexpr unsigned kTagRefusal = 4;
constexpr unsigned kTagAccepted = 5;
constexpr unsigned kTagMode = 7;
// A fixed two-byte block, written under tag 5 in every accepted-login answer and in every user
// command.
constexpr unsigned char kAccepted[] = {0x27, 0x10};
constexpr unsigned char kRefusedNoUser = 1;
constexpr unsigned char kRefusedPin = 3;
// Sent under the mode tag when the device logs out (index 0).
constexpr unsigned char kLoggedOut = 0xFF;
// Answer TLVs are built in a zeroed stack buffer of this size.
constexpr unsigned kAnswerCapacity = 64;

// An inclusive range check against the first and last user ids.
bool IsUserNumber(int n) { return n >= kIdUserFirst && n <= kIdUserLast; }

// Looks the user up through the configuration root; with create set, the root is asked to create
// it when missing. Returns null when the node has no configuration root.
OV5user* ConfigUser(jsObject* node, unsigned number, bool create) {
    OV5configContext* root = ConfigRootOf(node);
    if (root == nullptr) return nullptr;
    return jsCast<OV5user>(root->GetObjectId(number, nullptr, create));
}

}  // namespace

// ---------------------------------------------------------------------------
// OV5deviceUserChannel

OV5deviceUserChannel::OV5deviceUserChannel(int number)
    : OV5userChannel(number, _jsTYPE_OV5deviceUserChannel), m_UserChannel(this) {}

OV5deviceUserChannel::~OV5deviceUserChannel() = default;

// Null when the reference holds no valid object.
OV5userChannel* OV5deviceUserChannel::UserChannel() const {
    return m_UserChannel.IsValid() ? static_cast<OV5userChannel*>(m_UserChannel.Get()) : nullptr;
}

// A null user cuts every link: children, audio level, the followed reference and the sync check.
// Otherwise the user's channel with the same number is followed. If the user has no such channel,
// the reference becomes null and nothing else changes.
void OV5deviceUserChannel::SetUser(OV5user* user) {
    if (user == nullptr) {
        FollowObjectChildren(nullptr);
        if (AudioLevel() != nullptr) AudioLevel()->FollowLevel(nullptr);
        m_UserChannel.Assign(nullptr);
        CheckInSyncWith(nullptr);
        return;
    }
    OV5userChannel* channel = user->FindChannel(m_Number);
    m_UserChannel.Assign(channel);
    if (channel == nullptr) return;
    FollowObjectChildren(channel);
    AudioLevel()->FollowLevel(channel->AudioLevel());
    CheckInSyncWith(channel);
    UpdateMembers();
}

// A change of Assign reaches the parent list first, even before construction has finished.
void OV5deviceUserChannel::OnChanged(jsObject* origin) {
    if (origin != nullptr && origin == m_Assign)
        if (auto* channels = jsCast<OV5deviceUserChannels>(GetParent())) channels->AssignmentChanged();
    if (!m_Constructed) return;
    OV5userChannel* followed = UserChannel();
    if (followed != nullptr) {
        CheckInSyncWith(followed);
        // Talk, call, member and listen changes are pushed up to the user's channel only while the
        // two are in sync.
        if (m_InSync && (origin == m_Talk || origin == m_CallState || origin == m_MemberState || origin == m_Listen))
            followed->UpdateFromDeviceChannels();
    }
    // An assignment change always refreshes the user's channel, whether in sync or not, and a
    // channel that names a user makes that user exist.
    if (origin == m_Assign) {
        if (followed != nullptr) followed->UpdateFromDeviceChannels();
        const int assign = m_Assign->IsUnassigned() ? 0 : m_Assign->Get();
        // A channel that calls a user makes sure that the user exists.
        if (IsUserNumber(assign)) ConfigUser(this, static_cast<unsigned>(assign), true);
    }
    OV5userChannel::OnChanged(origin);
}

void OV5deviceUserChannel::OnDelete() {
    FollowObjectChildren(nullptr);
    m_UserChannel.Assign(nullptr);
    OV5userChannel::OnDelete();
}

void OV5deviceUserChannel::RefChanged(jsObject* /*source*/, bool /*deleted*/) { UpdateMembers(); }

// m_UpdatingMembers stops a nested call, made while members are being linked, from running the
// update again.
void OV5deviceUserChannel::UpdateMembers() {
    if (m_UpdatingMembers) return;
    m_UpdatingMembers = true;
    OV5userChannel::UpdateMembers(false);
    if (OV5userChannel* followed = UserChannel()) {
        // A device member is linked to the user's member only when both sit under the same parent
        // group; otherwise its parent member is cleared.
        auto link = [](OV5member* own, OV5member* theirs) {
            if (own == nullptr) return;
            const bool sameGroup = theirs != nullptr && own->GetParent() == theirs->GetParent();
            own->SetParentMember(sameGroup ? theirs : nullptr);
        };
        link(GetTalkGroupMember(), followed->GetTalkGroupMember());
        link(GetListenGroupMember(), followed->GetListenGroupMember());
    }
    m_UpdatingMembers = false;
}

// Status stays 0 while the channel is unassigned or assigned to 0; the talk and listen states are
// mirrored either way.
void OV5deviceUserChannel::UpdateStatus() {
    if (!m_Constructed || m_UpdatingStatus) return;
    m_UpdatingStatus = true;
    int status = 0;
    if (!m_Assign->IsUnassigned() && m_Assign->Get() != 0)
        status = CalculateStatus(m_Talk->Get(), m_CallState->Get(), m_CueState->Get(), m_MemberState->Get(),
                                 m_Listen->Get());
    m_TalkState->SetInt(m_Talk->Get());
    m_ListenState->SetInt(m_Listen->Get());
    m_Status->SetInt(status);
    m_UpdatingStatus = false;
}

// Same rule as UpdateStatus: assigned and non-zero.
bool OV5deviceUserChannel::AssignsAudio() const { return !m_Assign->IsUnassigned() && m_Assign->Get() != 0; }

// Levels for channels without audio are dropped. A channel in sync also passes the level to its
// followed user channel before handling it itself.
void OV5deviceUserChannel::OnAudioLevel(int level) {
    if (!AssignsAudio()) return;
    if (m_InSync)
        if (OV5userChannel* followed = UserChannel()) followed->OnAudioLevel(level);
    OV5userChannel::OnAudioLevel(level);
}

// ---------------------------------------------------------------------------
// OV5deviceUserChannels

OV5deviceUserChannels::OV5deviceUserChannels(unsigned count)
    : jsObject("Channels", nullptr, _jsTYPE_OV5deviceUserChannels) {
    OV5setAddressBlock(this, OV5addressMap::kChannels);
    SetSyncFrom(true);
    SetCheckFrom(true);
    CreateChannels(count);
}

// The list only grows: a count at or below the current size adds nothing. The count is capped at
// kMaxChannels and channels are numbered from 1, so index i holds channel i+1. New channels may
// carry audio, so the audible cache is marked stale.
void OV5deviceUserChannels::CreateChannels(unsigned count) {
    if (count > OV5userChannels::kMaxChannels) count = OV5userChannels::kMaxChannels;
    while (m_Channels.size() < count)
        m_Channels.push_back(AddChild(new OV5deviceUserChannel(static_cast<int>(m_Channels.size()) + 1)));
    m_AudibleValid = false;
}

void OV5deviceUserChannels::OnDelete() {
    for (OV5deviceUserChannel* channel : m_Channels)
        if (!channel->IsDeleted()) channel->Delete();
}

// An empty list matches anything, and a list with children fails against a null or empty object.
// Each object, value, bool, string or array child must match the counterpart with the same key. A
// missing counterpart is accepted only when the parent device is extendable, and other kinds of
// child are ignored.
bool OV5deviceUserChannels::CheckFromObject(jsObject* other) {
    if (GetFirstChild() == nullptr) return true;
    if (other == nullptr || other->IsEmpty()) return false;
    auto* device = dynamic_cast<OV5device*>(GetParent());
    const bool extendable = device != nullptr && device->IsExtendable();
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        if (!(child->IsObject() || child->IsValue() || child->IsBool() || child->IsString() || child->IsArray()))
            continue;
        jsObject* counterpart = other->FindChildByKey(child->GetKey());
        if (counterpart->IsEmpty()) {
            if (!extendable) return false;
            continue;
        }
        if (!child->CheckFromObject(counterpart)) return false;
    }
    return true;
}

void OV5deviceUserChannels::SetUser(OV5user* user) {
    for (OV5deviceUserChannel* channel : m_Channels) channel->SetUser(user);
}

void OV5deviceUserChannels::OnAudioLevel(int level) {
    // Every change of a channel's "Assign" is told to its channel (the
    // membership records follow it the same way), which tells this list.
    if (!m_AudibleValid) {
        // The audible list is rebuilt only on the first level after it went stale, then reused for
        // every later level.
        m_Audible.clear();
        for (OV5deviceUserChannel* channel : m_Channels)
            if (channel->AssignsAudio()) m_Audible.push_back(channel);
        m_AudibleValid = true;
    }
    for (size_t i = 0; i < m_Audible.size(); ++i) m_Audible[i]->OnAudioLevel(level);
}

// Channel numbers are 1-based: 0, negative numbers and numbers past the created count give null.
OV5deviceUserChannel* OV5deviceUserChannels::FindById(int n) const {
    return n >= 1 && static_cast<size_t>(n) <= m_Channels.size() ? m_Channels[static_cast<size_t>(n) - 1] : nullptr;
}

// Channels that follow nothing are ignored, so an empty list, or one where no channel follows a
// user, counts as in sync.
bool OV5deviceUserChannels::IsInSync() const {
    for (OV5deviceUserChannel* channel : m_Channels)
        if (channel->UserChannel() != nullptr && !channel->IsInSync()) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Special channels, settings, security

OV5deviceUserSpecialChannelProgram::OV5deviceUserSpecialChannelProgram(bool programSource)
    : OV5userSpecialChannelProgram(kTypeSpecialProgram, programSource ? kIdNoneGroupReserved : kIdNoneGroup) {}
OV5deviceUserSpecialChannelAnnounce::OV5deviceUserSpecialChannelAnnounce()
    : OV5userSpecialChannelAnnounce(kTypeSpecialAnnounce) {}
OV5deviceUserSpecialChannelEmergency::OV5deviceUserSpecialChannelEmergency()
    : OV5userSpecialChannelEmergency(kTypeSpecialEmergency) {}
OV5deviceUserSpecialChannelDirect::OV5deviceUserSpecialChannelDirect()
    : OV5userSpecialChannelDirect(kTypeSpecialDirect) {}

// Children are created in the order program, announce, emergency, direct. The program-source flag
// picks the reserved none-group id for the program channel instead of the plain one.
OV5deviceUserSpecialChannels::OV5deviceUserSpecialChannels(bool programSource)
    : OV5userSpecialChannels(_jsTYPE_OV5deviceUserSpecialChannels, false) {
    SetSyncFrom(true);
    SetCheckFrom(true);
    m_Program = AddChild(new OV5deviceUserSpecialChannelProgram(programSource));
    m_Announce = AddChild(new OV5deviceUserSpecialChannelAnnounce());
    m_Emergency = AddChild(new OV5deviceUserSpecialChannelEmergency());
    m_Direct = AddChild(new OV5deviceUserSpecialChannelDirect());
}

OV5deviceUserSettings::OV5deviceUserSettings() : OV5userSettings(_jsTYPE_OV5deviceUserSettings), m_User(this) {}

OV5deviceUserSettings::~OV5deviceUserSettings() = default;

// The room membership depends on the user, so it is recomputed on every assignment.
void OV5deviceUserSettings::SetUser(OV5user* user) {
    m_User.Assign(user);
    UpdateRoomMembership();
}

// Parents the device's room member to the user's entry in the room's member list, found by the
// user's key. The parent is cleared when there is no user, the room is unassigned, the id names no
// room, or the room has no such entry.
void OV5deviceUserSettings::UpdateRoomMembership() {
    OV5member* member = RoomMember();
    if (member == nullptr) return;
    OV5member* parent = nullptr;
    if (m_User.IsValid() && !RoomId()->IsUnassigned()) {
        const int id = RoomId()->Get();
        if (OV5room* room = jsCast<OV5room>(ConfigObject(this, static_cast<unsigned>(id))))
            parent = room->Members()->FindMemberById(0, m_User.Get()->GetKey(), 0);
    }
    member->SetParentMember(parent);
}

void OV5deviceUserSettings::RefChanged(jsObject* /*source*/, bool /*deleted*/) { UpdateRoomMembership(); }

// Unlinks the room member before dropping the user and releasing the member.
void OV5deviceUserSettings::OnDelete() {
    if (OV5member* member = RoomMember()) member->SetParentMember(nullptr);
    m_User.Assign(nullptr);
    ReleaseRoomMember();
}

// The level goes to the room member and, when it is linked, also to the user's member in the room.
void OV5deviceUserSettings::OnAudioLevel(int level) {
    if (OV5member* member = RoomMember()) {
        member->AudioLevel()->SetLevel(level);
        if (OV5member* parent = member->ParentMember()) parent->AudioLevel()->SetLevel(level);
    }
}

OV5deviceUserSecuritySettings::OV5deviceUserSecuritySettings()
    : OV5userSecuritySettings(_jsTYPE_OV5deviceUserSecuritySettings) {
    SetSyncFrom(true);
    SetCheckFrom(true);
}

// ---------------------------------------------------------------------------
// OV5deviceUser

OV5deviceUser::OV5deviceUser(unsigned id, unsigned type, const char* typeName, unsigned channelCount,
                             bool programSource)
    : OV5device(id, type, typeName), m_User(this) {
    SetSyncFrom(true);
    SetCheckFrom(true);
    // UserId starts at kIdNoneUser and is mapped to the user-id property address.
    m_UserId = AddChild(new OV5id("UserId", this, kIdNoneUser));
    m_UserId->SetPropertyAddress(OV5addressMap::kUserId, 0);
    m_Channels = AddChild(new OV5deviceUserChannels(channelCount));
    m_SpecialChannels = AddChild(new OV5deviceUserSpecialChannels(programSource));
    m_Settings = AddChild(new OV5deviceUserSettings());
    m_Security = AddChild(new OV5deviceUserSecuritySettings());
    m_AudioLevel = AddChild(new OV5audioLevel("audioLevel", this, nullptr));
    // SyncToUser accepts -1 to INT_MAX; OnChanged acts on 1 and -1 and then sets it back to 0.
    m_SyncToUser = AddChild(new jsValue("SyncToUser", this, nullptr, -1, INT_MAX));
    m_FlexList = AddChild(new OV5flexList());
    // OnChanged ignores everything until this flag is set, so the AddChild calls above start no
    // user logic.
    m_Ready = true;
}

OV5deviceUser::~OV5deviceUser() = default;

OV5user* OV5deviceUser::User() const {
    // A user on its way out (its references hear of it from its destructor)
    // is no user any more.
    jsObject* user = m_User.IsValid() ? m_User.Get() : nullptr;
    return user != nullptr && !user->IsDeleted() ? static_cast<OV5user*>(user) : nullptr;
}

void OV5deviceUser::InitializeFlags() {
    OV5device::InitializeFlags();
    // The profile's script setting was made before the device had a
    // configuration: now the script it names can be found.
    jsObject* script = FindChildByKey("DeviceProfile/ScriptSettings");
    if (script->GetTypeName() == _jsTYPE_OV5userScript) static_cast<OV5userScript*>(script)->Resolve();
}

// The mode refers to this device's channels and, when one exists, to its device profile.
jsObject* OV5deviceUser::CreateLineInOutMode() {
    auto* mode = AddChild(new OV5userLineInOutMode());
    mode->AddChannelsRef(m_Channels);
    jsObject* profile = FindChildByKey("DeviceProfile");
    if (!profile->IsEmpty()) mode->AddDeviceProfileRef(profile);
    return mode;
}

void OV5deviceUser::OnChanged(jsObject* origin) {
    if (!m_Ready) return;
    // A subscribed live level changes every 100 ms, and the badge is the
    // outcome of the check: neither may start the badge check again, or it
    // would never run out.
    if (origin != nullptr && (jsCast<OV5audioLevel>(origin) != nullptr || origin == Badge())) return;
    OV5device::OnChanged(origin);
    // A null or deleted origin stops here after the base has handled it, so it starts no badge
    // check.
    if (origin == nullptr || origin->IsDeleted()) return;
    if (origin == m_UserId) {
        // m_Clearing is set while ClearUser zeroes UserId, so that change does not call FollowUser
        // again.
        if (!m_Clearing) FollowUser();
    } else if (origin == Mode()) {
        // A mode change must be confirmed after the properties go out. A -1 that did not come from
        // a front-end command is also copied to the user.
        m_UserChanged = true;
        OV5user* user = User();
        OV5configContext* root = ConfigRootOf(this);
        if (user != nullptr && (root == nullptr || !root->InFrontEndCommand()) && Mode()->Get() == -1)
            user->Mode()->SetInt(-1);
    } else if (origin == m_SyncToUser) {
        // 1 pulls the user into the device and -1 pushes the device into the user; then the value
        // is set back to 0 so it acts once. A 0 does nothing and skips the badge check.
        const int value = m_SyncToUser->Get();
        if (value == 0) return;
        if (OV5user* user = User()) {
            if (value == 1)
                SyncFromObject(user);
            else if (value == -1)
                user->SyncFromObject(this);
        }
        m_SyncToUser->SetInt(0);
    } else if (origin != FindChildByKey("status") && std::strcmp(origin->GetKey(), "status") == 0) {
        RecomputeStatus();
    }
    // Every other handled change restarts the delayed badge check while a user is followed.
    if (User() != nullptr) StartBadgeCheck();
}

// Keeps the channel status with the highest priority. The strict comparison means ties keep the
// lower channel number, and a status no more urgent than 0 leaves 0. Example: statuses 0, A, B
// with priority(B) > priority(A) > priority(0) give B.
void OV5deviceUser::RecomputeStatus() {
    int status = 0;
    int priority = OV5statusPriority(0);
    for (unsigned n = 1; n <= m_Channels->Count(); ++n) {
        const int value = m_Channels->FindById(static_cast<int>(n))->Status()->Get();
        if (OV5statusPriority(value) > priority) {
            priority = OV5statusPriority(value);
            status = value;
        }
    }
    FindChildByKey("status")->SetInt(status);
}

// Drops the old user first, then resolves UserId, creating the user if the number is in range. A
// user in line-in/out mode is refused on a device that is not line-in/out, and the device is
// cleared instead.
void OV5deviceUser::FollowUser() {
    m_User.Assign(nullptr);
    const int number = m_UserId->IsUnassigned() ? 0 : m_UserId->Get();
    OV5user* user = IsUserNumber(number) ? ConfigUser(this, static_cast<unsigned>(number), true) : nullptr;
    if (user != nullptr && user->Mode()->Get() == OV5user::kLineInOutMode && !IsLineInOutDevice()) user = nullptr;
    unsigned command = kCommandLoadUser;
    int mode = 0;
    if (user == nullptr) {
        ClearUser();
    } else {
        m_User.Assign(user);
        // Each part follows its counterpart in the user; channels and settings are also bound to
        // the user object for member and room links.
        m_Channels->FollowObjectChildren(user->Channels());
        m_Channels->SetUser(user);
        m_SpecialChannels->FollowObjectChildren(user->SpecialChannels());
        m_Settings->FollowObjectChildren(user->Settings());
        m_Settings->SetUser(user);
        m_Security->FollowObjectChildren(user->Security());
        m_FlexList->FollowObjectChildren(user->FlexList());
        // A line-in/out user forces the device mode to -1.
        if (user->Mode()->Get() == OV5user::kLineInOutMode) Mode()->SetInt(-1);
        OnLoadUser(user);
        // The user number is ORed into the load-user command. With no user the command goes out
        // bare, with mode 0.
        command |= static_cast<unsigned>(number);
        mode = user->Mode()->Get();
    }
    OV5configContext* root = ConfigRootOf(this);
    // The device is told only when a front-end command caused the change.
    if (root != nullptr && root->InFrontEndCommand()) SendUserCommand(command, mode);
}

void OV5deviceUser::SendSavedSettings() {
    OV5device::SendSavedSettings();
    // The user goes as a front end's assignment sends it, confirmed once the
    // properties are out.
    if (OV5user* user = User()) {
        SendUserCommand(kCommandLoadUser | static_cast<unsigned>(m_UserId->Get()), user->Mode()->Get());
        m_UserChanged = true;
    }
}

// The mode tag is left out when the mode is 0; the accepted block is always written.
void OV5deviceUser::SendUserCommand(unsigned command, int mode) {
    unsigned char buffer[kAnswerCapacity] = {};
    OVtlv tlv(buffer, sizeof buffer, true);
    if (mode != 0) tlv.WriteInt(kTagMode, mode);
    tlv.WriteBlock(kTagAccepted, kAccepted, sizeof kAccepted);
    tlv.WriteEnd();
    SendCommandTlv(command, &tlv);
}

void OV5deviceUser::ClearUser() {
    m_User.Assign(nullptr);
    // The device is cleared here: the change of "UserId" needs no second round.
    m_Clearing = true;
    if (!m_UserId->IsUnassigned() && m_UserId->Get() != 0) m_UserId->SetInt(0);
    m_Clearing = false;
    m_Channels->FollowObjectChildren(nullptr);
    m_Channels->SetUser(nullptr);
    m_Settings->SetUser(nullptr);
    m_SpecialChannels->FollowObjectChildren(nullptr);
    m_Settings->FollowObjectChildren(nullptr);
    m_Security->FollowObjectChildren(nullptr);
    m_FlexList->FollowObjectChildren(nullptr);
    // After the followed parts are cleared, the mode is reset, every part goes back to its
    // defaults and any pending badge check is dropped.
    Mode()->SetInt(0);
    OnLoadUser(nullptr);
    m_Channels->SetToDefault();
    m_SpecialChannels->SetToDefault();
    m_Settings->SetToDefault();
    m_Security->SetToDefault();
    m_CheckPending = false;
}

// Does nothing here. It is called after a user is followed, and with null after clearing.
void OV5deviceUser::OnLoadUser(OV5user* /*user*/) {}

// Each restart resets the countdown, so changes that come quickly one after another put off the
// comparison until kBadgeCheckMs after the last one.
void OV5deviceUser::StartBadgeCheck() {
    m_CheckPending = true;
    m_CheckCountdown = kBadgeCheckMs;
}

void OV5deviceUser::OnDelete() {
    // The member records of the channels and the room go with the device, not
    // when the deleted node is finally released.
    m_User.Assign(nullptr);
    m_Channels->SetUser(nullptr);
    m_Settings->SetUser(nullptr);
    m_Settings->Delete();
    m_Channels->Delete();
    // Releases the script that InitializeFlags resolved.
    jsObject* script = FindChildByKey("DeviceProfile/ScriptSettings");
    if (script->GetTypeName() == _jsTYPE_OV5userScript) static_cast<OV5userScript*>(script)->Release();
    OV5device::OnDelete();
}

// Each JSON member updates the child with the same key according to its JSON type; bools and
// non-integer numbers are ignored. A UserId member marks the user as changed and syncs right after
// it is applied, before any later member.
void OV5deviceUser::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member) {
        jsObject* child = FindChildByKey(member->name.GetString());
        const bool isUserId = child == m_UserId;
        if (isUserId) m_UserChanged = true;
        const rapidjson::Value& value = member->value;
        if (value.IsObject())
            child->UpdateFromJson(value);
        else if (value.IsArray())
            child->UpdateFromJsonArray(value);
        else if (value.IsString())
            child->SetString(value.GetString());
        else if (value.IsInt())
            child->SetInt(value.GetInt());
        else if (value.IsNull())
            child->Unassign();
        if (isUserId) Sync(false);
    }
}

// Multi devices are left alone here. While the device is alive, it shows as matching when it has
// no user, or starts a fresh badge check when it has one. A multi parent then checks its child
// badges again.
void OV5deviceUser::UpdateConnectionStatus() {
    if (IsMultiDevice()) return;
    if (AliveCountdown() != 0) {
        if (User() == nullptr)
            Badge()->SetInt(kBadgeMatches);
        else
            StartBadgeCheck();
    } else {
        // The bridge port that reports this device decides about its bridge connection.
        Badge()->SetInt(kBadgeGone);
    }
    if (OV5device* parent = ParentDevice(); parent != nullptr && parent->IsMultiDevice()) parent->CheckChildBadges();
}

// Builds a login answer: tag 4 holds one refusal byte when one is given, tag 5 the accepted block,
// and tag 7 the mode.
void OV5deviceUser::Answer(unsigned command, const unsigned char* tag4, int tag7, bool withTag5, bool withTag7) {
    unsigned char buffer[kAnswerCapacity] = {};
    OVtlv tlv(buffer, sizeof buffer, true);
    if (tag4 != nullptr) tlv.WriteBlock(kTagRefusal, tag4, 1);
    if (withTag5) tlv.WriteBlock(kTagAccepted, kAccepted, sizeof kAccepted);
    if (withTag7) tlv.WriteInt(kTagMode, tag7);
    tlv.WriteEnd();
    SendCommandTlv(command, &tlv);
}

// Handles a login request. Index 0 logs out: it answers with the logged-out marker, zeroes UserId,
// reports the change and syncs. An unknown user is refused with kRefusedNoUser, a wrong PIN with
// kRefusedPin. An accepted login answers with the user's mode, then sets UserId and reports the
// change.
void OV5deviceUser::LoadUser(unsigned index, OVtlv* request) {
    int pin = 0;
    // A missing request or PIN counts as PIN 0.
    if (request == nullptr || !request->FindInt(kTagPin, pin)) pin = 0;
    if (index == 0) {
        unsigned char buffer[kAnswerCapacity] = {};
        OVtlv tlv(buffer, sizeof buffer, true);
        tlv.WriteBlock(kTagMode, &kLoggedOut, 1);
        tlv.WriteEnd();
        SendCommandTlv(kCommandLoadUser, &tlv);
        m_UserId->SetInt(0);
        Changed(m_UserId, 0);
        Sync(false);
        return;
    }
    // Numbers outside the user range get no answer at all.
    if (!IsUserNumber(static_cast<int>(index))) return;
    // Created is false here: a login never creates a user.
    OV5user* user = ConfigUser(this, index, false);
    if (user == nullptr) {
        Answer((index - kIdUserBase) | kCommandLoadUser, &kRefusedNoUser, 0, false, false);
        return;
    }
    if (!user->CheckPincode(pin)) {
        Answer(index | kCommandLoadUser, &kRefusedPin, 0, false, false);
        return;
    }
    Answer(index | kCommandLoadUser, nullptr, user->Mode()->Get(), true, true);
    m_UserChanged = true;
    m_UserId->SetInt(static_cast<int>(index));
    Changed(m_UserId, 0);
    Sync(false);
}

// The confirm command goes out only after the base reports that its flags are done. If sending
// fails, m_UserChanged stays set and the next call tries again.
bool OV5deviceUser::CheckChangedFlags() {
    const bool completed = OV5device::CheckChangedFlags();
    if (completed && m_UserChanged && SendCommand(kCommandConfirm, nullptr, 0)) m_UserChanged = false;
    return true;
}

// While a user change waits for confirmation, incoming properties are reported as handled but not
// applied.
bool OV5deviceUser::OnPropertyReceived(unsigned address, int value, unsigned char* data) {
    if (m_UserChanged) return true;
    if (OV5addressMap::kChannelStatus.Contains(address)) {
        // Bits 4 to 11 give the zero-based channel and the low nibble the field: an address with
        // those bits 0x02 and low nibble 3 goes to channel 3, field 3. Channels past the created
        // count are skipped, but the address still counts as handled.
        const unsigned n = (address >> 4) & 0xFF;
        if (n < OV5userChannels::kMaxChannels)
            if (OV5deviceUserChannel* channel = m_Channels->FindById(static_cast<int>(n) + 1))
                channel->OnStatusProperty(address & 0xF, value);
        return true;
    }
    return OV5device::OnPropertyReceived(address, value, data);
}

// Any level report marks audio as heard for kAudioHeardMs. Only when SetLevel returns true does
// the level go on to settings, channels and the parent device.
void OV5deviceUser::HandleAudioLevel(int level) {
    m_AudioCountdown = kAudioHeardMs;
    if (!m_AudioLevel->SetLevel(level)) return;
    m_Settings->OnAudioLevel(level);
    m_Channels->OnAudioLevel(level);
    if (OV5device* parent = ParentDevice()) parent->HandleAudioLevel(level);
}

void OV5deviceUser::OnTimer(unsigned elapsedMs) {
    // The countdown stops at 0 when the elapsed time runs past it.
    m_AudioCountdown = m_AudioCountdown > elapsedMs ? m_AudioCountdown - elapsedMs : 0;
    if (m_CheckPending) {
        if (m_CheckCountdown > elapsedMs) {
            m_CheckCountdown -= elapsedMs;
        } else {
            m_CheckPending = false;
            m_CheckCountdown = 0;
            OV5user* user = User();
            // The badge shows a match only when a user is followed and the device passes
            // CheckFromObject against it.
            Badge()->SetInt(user != nullptr && CheckFromObject(user) ? kBadgeMatches : kBadgeDiffers);
        }
    }
    if (m_TestDevice) {
        m_TestCountdown += elapsedMs;
        // Produces one level for each kTestLevelMs elapsed and keeps the remainder, so a long tick
        // yields several levels.
        while (m_TestCountdown >= kTestLevelMs) {
            m_TestCountdown -= kTestLevelMs;
            // A small linear congruential generator: test levels need no quality.
            m_Random = m_Random * 1103515245u + 12345u;
            // Takes 15 bits, so r is 0 to 32767 and r % 100 - 85 ranges from -85 to 14; for
            // example r = 1234 gives -51.
            const int r = static_cast<int>((m_Random >> 16) & 0x7FFF);
            HandleAudioLevel(r % 100 - 85);
        }
    }
}

// True while an audio level has arrived within the last kAudioHeardMs.
bool OV5deviceUser::IsDetected() { return m_AudioCountdown != 0; }

void OV5deviceUser::DummyDevice(bool on) {
    m_TestDevice = on;
    m_TestCountdown = 0;
    // Seeding with the device id gives each test device its own repeatable level sequence.
    m_Random = Id();
}

// ---------------------------------------------------------------------------
// OV5deviceLineInOut

OV5deviceLineInOut::OV5deviceLineInOut(unsigned id, OV5deviceUser* owner, OV5userLineInOut* lineInOut)
    : OV5device(id, 0, kTypeLineInOut), m_Owner(this), m_LineInOut(this) {
    m_Owner.Assign(owner);
    m_LineInOut.Assign(lineInOut);
    m_AudioLevel = AddChild(new OV5audioLevel("audioLevel", this, nullptr));
    SetMask(0);
    // The line in/out records the owner's key as member identity 1.
    if (lineInOut != nullptr && owner != nullptr) lineInOut->SetMemberIdentity(1, owner->GetKey());
}

// Null once the owner reference is no longer valid.
OV5device* OV5deviceLineInOut::Owner() const {
    return m_Owner.IsValid() ? static_cast<OV5device*>(m_Owner.Get()) : nullptr;
}

// Only levels that SetLevel accepts reach the line in/out object, and only while it is still
// referenced.
void OV5deviceLineInOut::HandleAudioLevel(int level) {
    if (!m_AudioLevel->SetLevel(level)) return;
    if (m_LineInOut.IsValid()) static_cast<OV5userLineInOut*>(m_LineInOut.Get())->OnAudioLevel(level);
}

/*
 * Builds a user's numbered channels and ties each one to group member records and to the state its
 * devices report. OV5userChannels creates channel objects up to 248 and keeps an active count;
 * channels above the count stay in place but are inactive. Each OV5userChannel adds its children
 * from tables in a fixed order. A change to "Assign" or "Override" moves its member records
 * between groups through MoveMember. UpdateMembers and UpdateStatus walk the device channels that
 * refer to the channel, re-check that their "Assign" matches, and fold their states into its
 * status. The flags m_Constructed, m_Active and m_UpdatingStatus stop this work during
 * construction, while the channel is hidden, and on re-entry.
 */
#include "OV5userChannels.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "OV5audioLevels.h"
#include "OV5configContext.h"
#include "OV5groups.h"
#include "OV5id.h"
#include "OV5members.h"
#include "OV5numberedCollection.h"
#include "OV5users.h"
#include "jsJson.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5userChannels = "OV5userChannels";
const char* const _jsTYPE_OV5userChannel = "OV5userChannel";
const char* const _jsTYPE_OV5deviceUserChannel = "OV5deviceUserChannel";

namespace {

// Children given this address get no property address: AddKind skips SetPropertyAddress for them.
enum : unsigned { kNoAddress = 0xFFFFFFFFu };

// Value flavours of a channel's children.
enum ValueKind { kPlain, kSynced, kLive };

// kSynced children take part in syncing and checking from a source object; kLive children are
// neither updated from JSON nor relevant to files. kPlain children only get their address.
template <typename T>
T* AddKind(jsObject* parent, T* child, unsigned address, ValueKind kind) {
    if (address != kNoAddress) child->SetPropertyAddress(address, 0);
    if (kind == kSynced) {
        child->SetSyncFrom(true);
        child->SetCheckFrom(true);
    } else if (kind == kLive) {
        child->SetNoUpdateFromJson(true);
        child->SetFileRelevant(false);
    }
    parent->AddChild(child);
    return child;
}

// A withdrawn identifier names nothing.
int AssignedId(const OV5id* id) { return id->IsUnassigned() ? 0 : id->Get(); }

// The group an identifier names, as far as membership goes: a group that is
// being deleted or destroyed counts as none. (Its identifiers are reset one
// after the other; the first reset must not bring it back through the other.)
int MembershipId(const OV5id* id) {
    const int value = AssignedId(id);
    // Ids that are not group ids, including 0, pass through unchanged.
    if (!IsGroupId(value)) return value;
    jsObject* group = id->GetObject();
    // An empty object means the id has not learned its group yet (see LetIdKnowGroup); such an id
    // keeps its value.
    if (!group->IsEmpty() && (group->IsDeleted() || group->GetParent() == nullptr)) return 0;
    return value;
}

// A group id whose group was made after the id was set does not know the
// group yet: let it, so that it falls back to 0 when the group goes away.
void LetIdKnowGroup(OV5id* id) {
    const int value = AssignedId(id);
    if (IsGroupId(value) && id->GetObject()->IsEmpty()) id->SetInt(value);
}

// Sets every change flag on the node and then on each descendant, depth first.
void MarkAllChanged(jsObject* node) {
    node->SetChangedFlags(kMaskAll);
    for (jsObject* child = node->GetFirstChild(); child != nullptr; child = child->GetNext()) MarkAllChanged(child);
}

}  // namespace

// ---------------------------------------------------------------------------
// OV5userChannel

namespace {
// Every channel of every user builds these children: their keys are looked up once.
struct ChannelKeys {
    // Built once through Keys(), so channel construction copies prebuilt keys instead of making
    // new ones.
    jsKey myId{"myId"}, status{"status"}, assign{"Assign"}, override{"Override"}, talk{"Talk"}, talkMode{"TalkMode"},
        channelMode{"ChannelMode"}, listenMode{"ListenMode"}, callMode{"CallMode"}, cueMode{"CueMode"},
        priority{"Priority"}, pan{"Pan"}, listen{"Listen"}, memberState{"memberState"}, talkState{"talkState"},
        listenState{"listenState"}, callState{"callState"}, cueState{"cueState"}, audioLevel{"audioLevel"};
};

const ChannelKeys& Keys() {
    static const ChannelKeys keys;
    return keys;
}

// One jsValue child of a channel: the member that keeps it, its key, range,
// default, property address and flavour.
struct ChannelValue {
    // Pointers to members let the single loop in AddValues fill whichever channel field each table
    // row names.
    jsValue* OV5userChannel::*field;
    jsKey ChannelKeys::*key;
    int minimum, maximum, defaultValue;
    unsigned address;
    ValueKind kind;
};

// Appends the values in table order.
template <size_t N>
void AddValues(OV5userChannel* channel, const ChannelValue (&values)[N]) {
    for (const ChannelValue& v : values) {
        auto* value = new jsValue(Keys().*v.key, channel, nullptr, v.minimum, v.maximum);
        // A zero default is left to jsValue's own default.
        if (v.defaultValue != 0) value->SetDefault(v.defaultValue);
        channel->*v.field = AddKind(channel, value, v.address, v.kind);
    }
}

// Channel numbers as keys, looked up once.
jsKeyArg NumberKey(int number) {
    // Keys "0" to "248" are built on the first call only. For example, number 5 returns keys[5];
    // -1 or 249 builds a fresh key from the number's text.
    static const std::vector<jsKey> keys = [] {
        std::vector<jsKey> all;
        for (unsigned n = 0; n <= OV5userChannels::kMaxChannels; ++n) all.emplace_back(std::to_string(n).c_str());
        return all;
    }();
    if (number >= 0 && number < static_cast<int>(keys.size())) return keys[static_cast<size_t>(number)];
    return std::to_string(number).c_str();
}
}  // namespace

OV5userChannel::OV5userChannel(int number, const char* typeName)
    : jsObject(NumberKey(number), nullptr, typeName),
      m_Number(number),
      m_TalkMember(this, &OV5userChannel::OnMemberRef),
      m_ListenMember(this, &OV5userChannel::OnMemberRef) {
    const ChannelKeys& k = Keys();
    // Channel n takes the block that starts at (n - 1) * kPropertyRange, so channel 1 starts at 0
    // and channel 3 at 2 * kPropertyRange.
    SetPropertyAddress(static_cast<unsigned>(number - 1) * kPropertyRange, kPropertyRange);
    SetSyncFrom(true);
    SetCheckFrom(true);
    m_MyId = AddKind(this, new jsString(k.myId, this), kNoAddress, kPlain);
    // "myId" carries the channel's own key, for example "3" for channel 3.
    m_MyId->SetString(GetKey());
    // clang-format off
    static constexpr ChannelValue kStatus[] = {
        {&OV5userChannel::m_Status,      &ChannelKeys::status,      -100, INT_MAX, 0, kNoAddress, kLive},
    };
    static constexpr ChannelValue kModes[] = {
        {&OV5userChannel::m_Talk,        &ChannelKeys::talk,        0,    3,       0, 2,          kPlain},
        {&OV5userChannel::m_TalkMode,    &ChannelKeys::talkMode,    0,    3,       3, 11,         kSynced},
        {&OV5userChannel::m_ChannelMode, &ChannelKeys::channelMode, 0,    INT_MAX, 0, 15,         kSynced},
        {&OV5userChannel::m_ListenMode,  &ChannelKeys::listenMode,  0,    3,       0, 12,         kSynced},
        {&OV5userChannel::m_CallMode,    &ChannelKeys::callMode,    0,    3,       3, 13,         kSynced},
        {&OV5userChannel::m_CueMode,     &ChannelKeys::cueMode,     0,    2,       0, 14,         kSynced},
        {&OV5userChannel::m_Priority,    &ChannelKeys::priority,    -1,   1,       0, 8,          kSynced},
        {&OV5userChannel::m_Pan,         &ChannelKeys::pan,         0,    2,       0, 7,          kSynced},
    };
    static constexpr ChannelValue kStates[] = {
        {&OV5userChannel::m_Listen,      &ChannelKeys::listen,      -1,   1,       1, 3,          kPlain},
        {&OV5userChannel::m_MemberState, &ChannelKeys::memberState, 0,    INT_MAX, 0, kNoAddress, kLive},
        {&OV5userChannel::m_TalkState,   &ChannelKeys::talkState,   0,    INT_MAX, 0, kNoAddress, kLive},
        {&OV5userChannel::m_ListenState, &ChannelKeys::listenState, 0,    INT_MAX, 0, kNoAddress, kLive},
        {&OV5userChannel::m_CallState,   &ChannelKeys::callState,   0,    INT_MAX, 0, 4,          kLive},
        {&OV5userChannel::m_CueState,    &ChannelKeys::cueState,    0,    INT_MAX, 0, 5,          kLive},
    };
    // clang-format on
    // The identifiers and the level sit between the values, in the order the
    // devices and the stored files know.
    AddValues(this, kStatus);
    m_Assign = AddKind(this, new OV5id(k.assign, this, kIdNoneGroupUser), 0, kSynced);
    m_Override = AddKind(this, new OV5id(k.override, this, kIdNoneGroup), 1, kSynced);
    AddValues(this, kModes);
    m_Level = AddKind(this, new OV5channelLevel(this), 6, kPlain);
    AddValues(this, kStates);
    m_AudioLevel = AddChild(new OV5audioLevel(k.audioLevel, this, nullptr));
    // Set last: until now OnChanged, UpdateMembers and UpdateStatus ignore the changes that adding
    // and defaulting children cause.
    m_Constructed = true;
}

OV5userChannel::~OV5userChannel() { ReleaseMembers(); }

void OV5userChannel::OnChanged(jsObject* origin) {
    if (!m_Constructed) return;
    // A change to either identifier rebuilds both member records, since the listen group depends
    // on both.
    if (origin == m_Assign || origin == m_Override) {
        UpdateMembers(true);
    } else if (origin == m_Talk) {
        m_Talking = m_Talk->Get() != 0;
        UpdateStatus();
    } else if (origin == m_Listen || origin == m_MemberState || origin == m_TalkState || origin == m_ListenState ||
               origin == m_CallState || origin == m_CueState) {
        UpdateStatus();
    } else if (origin == m_Status) {
        // The status set on the member records is the same value this channel holds.
        if (OV5member* talk = GetTalkGroupMember()) talk->Status()->SetInt(m_Status->Get());
        if (OV5member* listen = GetListenGroupMember()) listen->Status()->SetInt(m_Status->Get());
    }
}

void OV5userChannel::OnDelete() { ReleaseMembers(); }

void OV5userChannel::ReleaseMembers() {
    // Both records are fetched before the references are cleared, because they cannot be reached
    // afterwards. They are deleted only once this channel no longer holds them.
    OV5member* talk = GetTalkGroupMember();
    OV5member* listen = GetListenGroupMember();
    m_TalkMember.Assign(nullptr);
    m_ListenMember.Assign(nullptr);
    if (talk != nullptr && !talk->IsDeleted()) talk->Delete();
    // Talk and listen can share one record; it is deleted only once.
    if (listen != nullptr && listen != talk && !listen->IsDeleted()) listen->Delete();
    if (m_AudioLevel != nullptr) m_AudioLevel->FollowLevel(nullptr);
}

void OV5userChannel::SetLocalAssign() {
    // ChannelMode 7 takes "Assign" out of sync and check, so a device keeps its own "Assign".
    const bool shared = m_ChannelMode->Get() != kLocalAssignChannelMode;
    m_Assign->SetSyncFrom(shared);
    m_Assign->SetCheckFrom(shared);
}

void OV5userChannel::SyncFromObject(jsObject* source) {
    // The flags have to match the current "ChannelMode" before the base class walks the children.
    SetLocalAssign();
    jsObject::SyncFromObject(source);
}

bool OV5userChannel::CheckFromObject(jsObject* source) {
    SetLocalAssign();
    return jsObject::CheckFromObject(source);
}

void OV5userChannel::RefSubcribtion(jsObject* owner, bool removed) {
    // Only removals by device channels count. UpdateMembers(false) leaves the assignments as they
    // are and only refreshes the device channels and the status.
    if (removed && owner != nullptr && owner->GetTypeName() == _jsTYPE_OV5deviceUserChannel) UpdateMembers(false);
}

void OV5userChannel::OnMemberRef(jsObject*, bool) {}

OV5member* OV5userChannel::GetTalkGroupMember() const { return jsCast<OV5member>(m_TalkMember.Get()); }

OV5member* OV5userChannel::GetListenGroupMember() const { return jsCast<OV5member>(m_ListenMember.Get()); }

OV5member* OV5userChannel::MoveMember(jsObjectRef& ref, const jsObjectRef& keep, int id) {
    OV5members* target = nullptr;
    if (IsGroupId(id)) {
        jsObject* group = ConfigObject(this, static_cast<unsigned>(id));
        // A non-group id, or an id whose object is not an OV5group, leaves target null, so the
        // record is simply dropped.
        if (OV5group* found = jsCast<OV5group>(group)) target = found->Members();
    }
    // A record already in the right group stays; so does one the other assignment still uses.
    OV5member* current = jsCast<OV5member>(ref.Get());
    // The old record is deleted unless the other assignment still holds it or it already sits in
    // the target group.
    if (current != nullptr && current != keep.Get() && current->GetParent() != target) current->Delete();
    if (target == nullptr) {
        ref.Assign(nullptr);
        return nullptr;
    }
    // The record is looked up by parent type, parent id and channel number, and its status follows
    // this channel's.
    OV5member* member = target->FindMember(ParentType(), ParentId(), m_Number, this, true, m_Status->Get());
    ref.Assign(member);
    member->Status()->SetInt(m_Status->Get());
    return member;
}

void OV5userChannel::SetChannelTalkAssignment(int id) { MoveMember(m_TalkMember, m_ListenMember, id); }

void OV5userChannel::SetChannelListenAssignment(int id) {
    OV5member* member = MoveMember(m_ListenMember, m_TalkMember, id);
    // A record's parent is the group's member collection, whose parent is the group. The channel's
    // audio level follows that group's level, or nothing.
    jsObject* owner = member != nullptr && member->GetParent() != nullptr ? member->GetParent()->GetParent() : nullptr;
    if (OV5group* group = jsCast<OV5group>(owner))
        m_AudioLevel->FollowLevel(group->AudioLevel());
    else
        m_AudioLevel->FollowLevel(nullptr);
}

void OV5userChannel::UpdateMembers(bool setAssignments) {
    if (!m_Constructed || !m_Active) return;
    if (setAssignments) {
        const int assign = MembershipId(m_Assign);
        const int override = MembershipId(m_Override);
        // Override wins when set. For example, Assign 5 and Override 0 give listen 5 and talk 5.
        // Listen moves first while the old talk record is kept; the talk move then keeps the new
        // listen record, so a record both end up sharing is not deleted.
        SetChannelListenAssignment(override != 0 ? override : assign);
        SetChannelTalkAssignment(assign);
        // Runs after the moves, when any group the ids name has been looked up.
        LetIdKnowGroup(m_Assign);
        LetIdKnowGroup(m_Override);
    }
    ForEachDeviceChannel([this](OV5userChannel* deviceChannel) {
        deviceChannel->CheckInSyncWith(this);
        deviceChannel->UpdateMembers();
    });
    UpdateStatus();
}

void OV5userChannel::CheckInSyncWith(OV5userChannel* userChannel) {
    // A device channel is out of sync when it follows no channel or when its "Assign" does not
    // check equal to the user channel's.
    m_InSync = userChannel != nullptr && m_Assign->CheckFromObject(userChannel->m_Assign);
}

// Cases in priority order. Call state 2 gives 14 and 1 gives 13. Cue state 2 to 4 gives 9 to 11.
// Talking gives 8. Member state 0 gives 1. Member state 2 or 3 gives 5 when listening and 6 when
// not; any other member state gives 3 or 2. For example, call 0 and cue 3 give 10; member 1 with
// listen 1 gives 3. Only the low three bits of call, cue and member count.
int OV5userChannel::CalculateStatus(int talk, int call, int cue, int member, int listen) {
    if ((call & 7) == 2) return 14;
    if ((call & 7) == 1) return 13;
    const int cueState = cue & 7;
    if (cueState >= 2 && cueState <= 4) return cueState + 7;
    if (talk != 0) return 8;
    const int memberState = member & 7;
    if (memberState == 0) return 1;
    if (memberState == 2 || memberState == 3) return listen != 0 ? 5 : 6;
    return listen != 0 ? 3 : 2;
}

void OV5userChannel::UpdateStatus() {
    // Setting talkState and listenState below fires OnChanged, which calls back into this method;
    // the flag stops that recursion.
    if (!m_Constructed || !m_Active || m_UpdatingStatus) return;
    m_UpdatingStatus = true;
    int talk = 0, call = 0, cue = 0, member = 0, listenState = 0;
    ForEachDeviceChannel([&](OV5userChannel* deviceChannel) {
        deviceChannel->CheckInSyncWith(this);
        // Out-of-sync devices contribute nothing. The rest combine by maximum, so devices
        // reporting talk 0 and 2 give 2.
        if (!deviceChannel->IsInSync()) return;
        talk = std::max(talk, deviceChannel->m_Talk->Get());
        call = std::max(call, deviceChannel->m_CallState->Get());
        cue = std::max(cue, deviceChannel->m_CueState->Get());
        member = std::max(member, deviceChannel->m_MemberState->Get());
        listenState = std::max(listenState, deviceChannel->m_ListenState->Get());
    });
    m_TalkState->SetInt(talk);
    m_ListenState->SetInt(listenState);
    // With no "Assign" the status is 0, whatever the devices report.
    m_Status->SetInt(AssignedId(m_Assign) == 0 ? 0 : CalculateStatus(talk, call, cue, member, listenState));
    m_UpdatingStatus = false;
}

void OV5userChannel::OnStatusProperty(unsigned property, int value) {
    // Any other property number is ignored.
    if (property == 9)
        m_TalkState->SetInt(value);
    else if (property == 8)
        m_MemberState->SetInt(value);
}

void OV5userChannel::OnAudioLevel(int level) {
    if (OV5member* talk = GetTalkGroupMember()) {
        // When this channel also listens to its talk group, the group's level
        // comes straight back to it: that echo is not news. No echo, no skip.
        m_AudioLevel->SetSkipOnce(true);
        talk->AudioLevel()->SetLevel(level);
        m_AudioLevel->SetSkipOnce(false);
    }
    // m_Parent is the channel collection; its parent is the user, which hears of the level only
    // when it is an OV5user.
    jsObject* owner = m_Parent != nullptr ? m_Parent->GetParent() : nullptr;
    if (OV5user* user = jsCast<OV5user>(owner)) user->OnAudioLevel(level);
}

const char* OV5userChannel::ParentId() const {
    jsObject* owner = m_Parent != nullptr ? m_Parent->GetParent() : nullptr;
    // An empty key when the channel is not attached to a user.
    return owner != nullptr ? owner->GetKey() : "";
}

void OV5userChannel::SetActive(bool active) {
    if (m_Active == active) return;
    if (!active) {
        // Records are released before the status is zeroed, so the zero is not pushed onto them.
        // SetMask(0) hides the channel from clients.
        ReleaseMembers();
        m_Status->SetInt(0);
        m_Active = false;
        SetMask(0);
    } else {
        // Clients saw nothing of the channel while it was hidden: all of it is news.
        m_Active = true;
        SetMask(kMaskConfig);
        MarkAllChanged(this);
        Changed(this, 0);
        UpdateMembers(true);
    }
}

// ---------------------------------------------------------------------------
// OV5userChannels

OV5userChannels::OV5userChannels(unsigned count) : jsObject("Channels", nullptr, _jsTYPE_OV5userChannels) {
    SetPropertyAddress(kPropertyAddress, kPropertyRange);
    SetSyncFrom(true);
    SetCheckFrom(true);
    CreateChannels(count);
    // CreateChannels clamps the count, so m_Count takes the number actually created, for example
    // 248 when 300 was asked for.
    m_Count = m_Created;
}

OV5userChannels::~OV5userChannels() = default;

void OV5userChannels::CreateChannels(unsigned count) {
    count = std::min(count, kMaxChannels);
    // Reserving only when growing keeps the vector at the created size, not at 248.
    if (count > m_Created) m_Channels.reserve(count);
    while (m_Created < count) {
        // Channel numbers are 1-based: index i holds channel i + 1.
        auto* channel = new OV5userChannel(static_cast<int>(m_Created) + 1);
        m_Channels.push_back(AddChild(channel));
        ++m_Created;
    }
}

OV5userChannel* OV5userChannels::FindById(int n) const {
    // With a count of 32, FindById(32) returns m_Channels[31], while 33 returns null even if that
    // channel was created earlier.
    return (n >= 1 && static_cast<unsigned>(n) <= m_Count) ? m_Channels[n - 1] : nullptr;
}

void OV5userChannels::SetChannelCount(unsigned n) {
    n = std::min(n, kMaxChannels);
    CreateChannels(n);
    m_Count = n;
    // For example, with 40 created and n = 32, channels 33 to 40 become inactive and channels 1 to
    // 32 active.
    for (unsigned i = 0; i < m_Created; ++i) m_Channels[i]->SetActive(i < n);
}

void OV5userChannels::OnDelete() {
    // Deletes every created channel, the inactive ones as well.
    for (unsigned i = 0; i < m_Created; ++i) m_Channels[i]->Delete();
}

void OV5userChannels::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    // A snapshot of the flags, so that ChangedAfterJsonUpdate fires once, and only if some channel
    // changed.
    const unsigned before = GetChangedFlags();
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) {
        if (!m->value.IsObject()) continue;
        const long long number = jsonMemberNumber(m->name.GetString(), m->name.GetStringLength());
        // Numbers above INT_MAX are skipped before the cast. FindById rejects numbers below 1 and
        // above the count, so "0" and "300" are ignored.
        if (number > INT_MAX) continue;
        if (OV5userChannel* channel = FindById(static_cast<int>(number))) channel->UpdateFromJson(m->value);
    }
    if (GetChangedFlags() != before) ChangedAfterJsonUpdate();
}

void OV5userChannels::OnAudioLevel(int level) {
    // Only active channels, those up to the channel count, receive the level.
    for (unsigned i = 0; i < m_Count; ++i) m_Channels[i]->OnAudioLevel(level);
}

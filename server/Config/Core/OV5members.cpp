/*
 * Keeps live membership records of a group or room together with a status tally. Each OV5member
 * builds its child values as non-file-relevant nodes, deletes itself when its owner object dies,
 * and may name another record as parent; records naming it that way are counted through
 * RefSubcribtion and listed by OV5memberChildren. OV5members receives add, remove and
 * status-change notifications and keeps a map from status to count, writing its largest key,
 * floored at 0, into the owner's "status". Count and Uncount are guarded by m_Counted, so deletion
 * and unlinking together remove a record from the tally only once. FindMember finds records
 * through the owner's reference list and appends new ones.
 */
#include "OV5members.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "OV5audioLevels.h"
#include "jsChildren.h"
#include "jsJson.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5members = "OV5members";
const char* const _jsTYPE_OV5member = "OV5member";
const char* const _jsTYPE_OV5memberChildren = "OV5memberChildren";

namespace {

// Marked non-file-relevant before linking, so these live children are left out of saved files.
template <typename T>
T* AddLive(jsObject* parent, T* child) {
    child->SetFileRelevant(false);
    parent->AddChild(child);
    return child;
}

}  // namespace

// ---------------------------------------------------------------------------
// OV5member

std::string OV5member::MakeKey(int type, const char* idText, int channel) {
    // E.g. type 0, id "17", channel 3 gives "0_17_3"; a null id text gives "0__3".
    std::string key = std::to_string(type);
    key += '_';
    key += idText != nullptr ? idText : "";
    key += '_';
    key += std::to_string(channel);
    return key;
}

namespace {
// Every record builds these children: their keys are looked up once.
struct MemberKeys {
    jsKey type{"type"}, id{"id"}, myId{"myId"}, channel{"channel"}, status{"status"}, audioLevel{"audioLevel"},
        parent{"parent"}, children{"children"};
};

// A function-local static, so the keys are built on first use and shared by every record.
const MemberKeys& Keys() {
    static const MemberKeys keys;
    return keys;
}
}  // namespace

OV5member::OV5member(int type, const char* idText, int channel, jsObject* forwardLevel, int initialStatus)
    : jsObject(MakeKey(type, idText, channel).c_str(), nullptr, _jsTYPE_OV5member),
      m_Owner(this, &OV5member::OnOwnerRef),
      m_ParentRef(this, &OV5member::OnParentRef) {
    const MemberKeys& k = Keys();
    SetFileRelevant(false);
    m_Type = AddLive(this, new jsValue(k.type, this));
    m_Type->SetInt(type);
    m_Id = AddLive(this, new jsString(k.id, this));
    m_Id->SetString(idText);
    m_MyId = AddLive(this, new jsString(k.myId, this));
    // "myId" repeats the record's own key, which MakeKey built.
    m_MyId->SetString(GetKey());
    m_ChannelValue = AddLive(this, new jsValue(k.channel, this));
    m_ChannelValue->SetInt(channel);
    // Status is bounded to -100..INT_MAX and cannot be written from JSON, since the tally follows
    // it.
    m_Status = AddLive(this, new jsValue(k.status, this, nullptr, -100, INT_MAX));
    m_Status->SetNoUpdateFromJson(true);
    m_Status->SetInt(initialStatus);
    m_AudioLevel = AddLive(this, new OV5audioLevel(k.audioLevel, this, forwardLevel));
    m_ParentText = AddLive(this, new jsString(k.parent, this));
    m_Children = AddLive(this, new OV5memberChildren());
}

OV5member::~OV5member() {
    // Leave the list while still a record, so that its tally sees one.
    if (m_Parent != nullptr) m_Parent->RemoveChild(this);
}

// Dropping both references takes the record out of its owner's and parent's reference lists.
// Uncount runs while the record is still in the list; the later unlink then finds it already
// uncounted.
void OV5member::OnDelete() {
    m_Owner.Assign(nullptr);
    m_ParentRef.Assign(nullptr);
    if (OV5members* members = jsCast<OV5members>(m_Parent)) members->Uncount(this);
}

// Only references held by records count, and each change marks "children" changed so its array is
// written again.
void OV5member::RefSubcribtion(jsObject* owner, bool removed) {
    OV5member* child = jsCast<OV5member>(owner);
    if (child == nullptr) return;
    if (removed)
        --m_RecordRefs;
    else
        ++m_RecordRefs;
    if (m_Children != nullptr) m_Children->Changed(m_Children, 0);
}

void OV5member::SetParentMember(OV5member* member) {
    // Re-assigning the same parent is a no-op; "parent" mirrors the parent's key, or stays empty
    // for none.
    if (member == ParentMember()) return;
    m_ParentRef.Assign(member);
    m_ParentText->SetString(member != nullptr ? member->GetKey() : "");
}

OV5member* OV5member::ParentMember() const { return jsCast<OV5member>(m_ParentRef.Get()); }

void OV5member::OnOwnerRef(jsObject* /*source*/, bool deleted) {
    // A record whose owner is gone stands for nothing.
    if (deleted && !IsDeleted()) Delete();
}

void OV5member::OnParentRef(jsObject* /*source*/, bool deleted) {
    // Clears the shown parent key when the parent record is deleted.
    if (deleted && m_ParentText != nullptr) m_ParentText->SetString("");
}

// ---------------------------------------------------------------------------
// OV5memberChildren

OV5memberChildren::OV5memberChildren() : jsObject(Keys().children, nullptr, _jsTYPE_OV5memberChildren) {
    SetNoUpdateFromJson(true);
}

// Always writes an array, empty at depth 0, for a deleted owner or when no record refers to it.
// The IsParentRef test keeps references other than a child's parent reference out of the list.
bool OV5memberChildren::GetJsonChildren(jsStringBuffer& buffer, int indent, bool, bool, unsigned, int depth) {
    jsonArrayWriter list(buffer, indent, false);
    OV5member* owner = jsCast<OV5member>(m_Parent);
    if (depth != 0 && owner != nullptr && !owner->IsDeleted() && owner->HasRecordRefs()) {
        for (jsObjectRef* ref = owner->GetRef(nullptr, _jsTYPE_OV5member); ref != nullptr;
             ref = owner->GetRef(ref, _jsTYPE_OV5member)) {
            auto* child = static_cast<OV5member*>(ref->GetOwner());
            if (child->IsParentRef(ref)) list.AddKey(child->Key());
        }
    }
    return list.Close();
}

// ---------------------------------------------------------------------------
// OV5members

OV5members::OV5members(jsObject* ownerStatus)
    : jsObject("members", nullptr, _jsTYPE_OV5members), m_OwnerStatus(this, ownerStatus) {
    SetFileRelevant(false);
}

OV5members::~OV5members() = default;

void OV5members::OnChanged(jsObject* origin) {
    static const char* const statusKey = g_jsKeys.CreateKey("status");
    // Status keys are interned, so one pointer comparison filters out every other change. The
    // remaining tests accept only the status field of a counted record of this list.
    if (origin->GetKey() != statusKey) return;
    OV5member* member = jsCast<OV5member>(origin->GetParent());
    if (member == nullptr || member->GetParent() != this || origin != member->m_Status || !member->m_Counted) return;
    const int status = member->m_Status->Get();
    if (status == member->m_CountedStatus) return;
    // The record's count moves to its new status: with counts {2:3}, a record going from 2 to 5
    // leaves {2:2, 5:1} and the owner's status becomes 5.
    auto old = m_StatusCounts.find(member->m_CountedStatus);
    if (old != m_StatusCounts.end() && --old->second == 0) m_StatusCounts.erase(old);
    ++m_StatusCounts[status];
    member->m_CountedStatus = status;
    UpdateOwnerStatus();
}

void OV5members::OnChildAddRemove(jsObject* child, bool /*flag*/) {
    OV5member* member = jsCast<OV5member>(child);
    if (member == nullptr) return;
    // Link and unlink notifications of one record alternate.
    if (!member->m_Linked) {
        member->m_Linked = true;
        if (!member->IsDeleted()) Count(member);
    } else {
        member->m_Linked = false;
        Uncount(member);
    }
}

// The status at counting time is remembered, so the same entry can be decremented later.
void OV5members::Count(OV5member* member) {
    if (member->m_Counted) return;
    member->m_Counted = true;
    member->m_CountedStatus = member->m_Status->Get();
    ++m_StatusCounts[member->m_CountedStatus];
    UpdateOwnerStatus();
}

void OV5members::Uncount(OV5member* member) {
    if (!member->m_Counted) return;
    member->m_Counted = false;
    auto it = m_StatusCounts.find(member->m_CountedStatus);
    // Entries that drop to zero are erased, so the map's largest key is always a status some
    // record still holds.
    if (it != m_StatusCounts.end() && --it->second == 0) m_StatusCounts.erase(it);
    UpdateOwnerStatus();
}

// The largest key is the map's last one, floored at 0: counts {-100:2} give 0. Without a valid
// owner status nothing is written.
void OV5members::UpdateOwnerStatus() {
    if (!m_OwnerStatus.IsValid()) return;
    const int largest = m_StatusCounts.empty() ? 0 : m_StatusCounts.rbegin()->first;
    m_OwnerStatus.Get()->SetInt(std::max(largest, 0));
}

OV5member* OV5members::FindMember(int type, const char* idText, int channel, jsObject* owner, bool create,
                                  int initialStatus) {
    // An empty owner node is treated as none, and with no owner there is no search: create then
    // always builds a new record. Only a reference that is a record's owner reference matches, so
    // parent references on the same object are skipped.
    if (owner != nullptr && !owner->IsEmpty()) {
        // The owner's reference list names its records: no walk over the whole list.
        for (jsObjectRef* ref = owner->GetRef(nullptr, _jsTYPE_OV5member); ref != nullptr;
             ref = owner->GetRef(ref, _jsTYPE_OV5member)) {
            auto* member = static_cast<OV5member*>(ref->GetOwner());
            if (ref == &member->m_Owner && member->GetParent() == this && !member->IsDeleted()) return member;
        }
    } else {
        owner = nullptr;
    }
    if (!create) return nullptr;
    // The level node is looked up by key and cached only when found non-empty; the new record may
    // get null.
    jsObject* groupLevel = m_OwnerLevel;
    if (groupLevel == nullptr) {
        groupLevel = m_Parent != nullptr ? m_Parent->FindChildByKey("audioLevel") : nullptr;
        if (groupLevel != nullptr && !groupLevel->IsEmpty()) m_OwnerLevel = groupLevel;
    }
    auto* member = new OV5member(type, idText, channel, groupLevel, initialStatus);
    member->m_Owner.Assign(owner);
    AddChild(member);
    return member;
}

OV5member* OV5members::FindMemberById(int type, const char* idText, int channel) {
    const std::string key = OV5member::MakeKey(type, idText, channel);
    // With no key table entry, no node can carry this key. Otherwise the walk compares entries,
    // not strings.
    const jsKeyEntry* entry = g_jsKeys.Find(key.c_str(), key.size());
    if (entry == nullptr) return nullptr;
    for (jsObject* child = m_FirstChild; child != nullptr; child = child->GetNext()) {
        if (child->Key().Entry() == entry && !child->IsDeleted()) {
            if (OV5member* member = jsCast<OV5member>(child)) return member;
        }
    }
    return nullptr;
}

void OV5members::OnAudioLevel(int level, OV5member* except) {
    for (jsObject* child = m_FirstChild; child != nullptr; child = child->GetNext()) {
        OV5member* member = jsCast<OV5member>(child);
        // Deleted records and `except` are skipped.
        if (member != nullptr && member != except && !member->IsDeleted()) member->m_AudioLevel->SetLevel(level);
    }
}

int OV5members::MemberCount() { return jsCountLiveChildren<OV5member>(this); }

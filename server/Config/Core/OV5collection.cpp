/*
 * Builds and updates keyed collections: each collection keeps a "keys" array that follows its
 * members and, optionally, a "badge". OV5documentCollection turns JSON objects into numbered
 * OV5document members and deletes them on null. OV5document applies members to its own content
 * through UpdateContent. A member is recognized by its type-name pointer matching the collection's
 * member type, so "keys", "badge" and other children never count as members.
 */
#include "OV5collection.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "OV5configContext.h"
#include "OV5keyArray.h"
#include "jsJson.h"
#include "jsValues.h"

OV5collection::OV5collection(const char* key, const char* typeName, const char* memberType, bool withBadge,
                             unsigned ownMask)
    : jsObject(key, nullptr, typeName), m_MemberType(memberType) {
    SetMask(ownMask);
    m_Keys = static_cast<OV5keyArray*>(AddChild(new OV5keyArray(memberType)));
    if (withBadge) {
        // The badge takes any count from 0 up to INT_MAX and is shown only in view 4.
        m_Badge = static_cast<jsValue*>(AddChild(new jsValue("badge", this, nullptr, 0, 2147483647)));
        m_Badge->SetMask(4);
    }
}

void OV5collection::OnChildAddRemove(jsObject* child, bool flag) {
    // m_Keys is set only after AddChild returns, so a callback made while the array itself is
    // being added finds null and is skipped.
    if (m_Keys != nullptr) m_Keys->OnMemberAddRemove(child, flag);
}

// The base collection makes no members, so FindById with create gives the empty node.
jsObject* OV5collection::NewMember(const char* /*key*/) { return nullptr; }

void OV5documentCollection::OnChanged(jsObject* origin) {
    if (origin == nullptr || !origin->IsFileRelevant() || !IsFileRelevant()) return;
    if (OV5configContext* root = ConfigRootOf(this)) root->SetFileChanged(true);
}

int OV5documentCollection::GetNextId() {
    unsigned largest = 0;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        // Type names are compared by pointer, so a member must carry the very string given as
        // memberType.
        if (child->GetTypeName() != MemberType()) continue;
        largest = std::max(largest, static_cast<const OV5document*>(child)->Number());
    }
    return static_cast<int>(largest + 1);
}

void OV5documentCollection::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member) {
        const rapidjson::Value& value = member->value;
        jsObject* found = FindChildByKey(member->name.GetString());
        if (value.IsObject()) {
            if (!found->IsEmpty()) {
                found->UpdateFromJson(value);
                continue;
            }
            // The member's own name is not used, except when a saved
            // configuration is loaded, which keeps its numbers.
            OV5configContext* root = ConfigRootOf(this);
            const long long number =
                (root != nullptr && root->IsLoading()) ? jsonMemberNumber(member->name.GetString()) : 0;
            // A number that does not fit in 32 bits falls back to the next free number, as does 0
            // when not loading.
            const unsigned kept = number <= 0xFFFFFFFFll ? static_cast<unsigned>(number) : 0;
            std::string key = kept != 0 ? std::to_string(kept) : std::to_string(GetNextId());
            // Numbers past the top wrap around; a member never shares its key with another.
            for (unsigned free = 1; FindDirectChild(this, key.c_str()) != nullptr; ++free) key = std::to_string(free);
            InsertChild(NewMember(key.c_str()))->UpdateFromJson(value);
        } else if (value.IsNull()) {
            // Only documents go this way, never "keys", "badge" or a part of a document.
            if (found->GetParent() == this && found->GetTypeName() == MemberType()) found->Delete();
        }
    }
}

OV5document::OV5document(const char* key, const char* typeName) : jsObject(key, nullptr, typeName) {
    m_MyId = AddChild(new jsString("myId", this));
    m_MyId->SetString(key);
    m_Name = AddChild(new jsString("Name", this));
    // The number is the key read back as an integer, so a document keyed "7" has number 7.
    m_Number = static_cast<unsigned>(m_MyId->GetInt(0));
}

OV5document::~OV5document() = default;

bool OV5document::IsFixedChild(const jsObject* child) const { return child == m_MyId || child == m_Name; }

void OV5document::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member) {
        const char* name = member->name.GetString();
        const rapidjson::Value& value = member->value;
        jsObject* existing = FindDirectChild(this, name);
        if (existing == m_Name) {
            if (value.IsString()) m_Name->SetString(value.GetString());
        } else if ((existing == nullptr || !IsFixedChild(existing)) && !jsKeys::IsEmptyKey(name)) {
            UpdateContent(name, value, existing);
        }
        // This is called for every member, including those that were passed over or rejected.
        MemberApplied();
    }
}

jsObject* OV5collection::FindMember(const char* key) {
    jsObject* child = FindDirectChild(this, key);
    return (child != nullptr && child->GetTypeName() == m_MemberType) ? child : nullptr;
}

jsObject* OV5collection::FindById(unsigned number, bool create) {
    const std::string key = std::to_string(number);
    jsObject* member = FindMember(key.c_str());
    if (member != nullptr) return member;
    if (!create) return jsEmpty;
    jsObject* created = NewMember(key.c_str());
    return created != nullptr ? InsertChild(created) : jsEmpty;
}

jsObject* OV5collection::MemberAt(unsigned position) {
    unsigned seen = 0;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        // Deleted members are skipped, and seen starts at 1, so position 0 never matches.
        if (child->GetTypeName() != m_MemberType || child->IsDeleted()) continue;
        if (++seen == position) return child;
    }
    return nullptr;
}

int OV5collection::GetListCount() {
    int count = 0;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        if (child->GetTypeName() == m_MemberType && !child->IsDeleted()) ++count;
    }
    return count;
}

jsObject* FindDirectChild(jsObject* parent, const char* key) {
    for (jsObject* child = parent->GetFirstChild(); child != nullptr; child = child->GetNext()) {
        // The first child with the key decides: if it is deleted, the result is null even when a
        // later child has the same key.
        if (std::strcmp(child->GetKey(), key) == 0) return child->IsDeleted() ? nullptr : child;
    }
    return nullptr;
}

jsObject* FindCollectionMember(jsObject* collection, const char* key) {
    // A node counts as a collection only if it has a "keys" array, which also gives the member
    // type.
    const OV5keyArray* keys = jsCast<OV5keyArray>(FindDirectChild(collection, "keys"));
    if (keys == nullptr) return nullptr;
    jsObject* child = FindDirectChild(collection, key);
    if (child == nullptr) return nullptr;
    return child->GetTypeName() == keys->MemberType() ? child : nullptr;
}

void CreateMemberFromJson(jsObject* parent, const char* key, const rapidjson::Value& value) {
    if (jsKeys::IsEmptyKey(key)) return;
    if (value.IsObject()) {
        jsObject* node = parent->AddChild(new jsObject(key, parent));
        node->CreateOrUpdateFromJson(value);
    } else if (value.IsString()) {
        parent->AddChild(new jsString(key, parent))->SetString(value.GetString());
    } else if (value.IsInt()) {
        // Integers become values with a range of -100 to INT_MAX.
        parent->AddChild(new jsValue(key, parent, nullptr, -100, 2147483647))->SetInt(value.GetInt());
    }
}

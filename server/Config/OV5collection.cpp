/*
 * Base of the configuration's keyed collections. Each one carries an OV5keyArray child that hears
 * every add and remove, and optionally a "badge" value. Members are the children whose type name
 * is the member type given at construction; lookups, counts and positions filter on it and skip
 * deleted children. The free functions find direct children, find collection members through
 * "keys", give merge limits and build plain nodes from JSON.
 */
#include "OV5collection.h"

#include <cstring>
#include <string>

#include "OV5dashboards.h"
#include "OV5groups.h"
#include "OV5keyArray.h"
#include "OV5rooms.h"
#include "OV5scripts.h"
#include "OV5templates.h"
#include "OV5users.h"
#include "jsJson.h"
#include "jsValues.h"

OV5collection::OV5collection(const char* key, const char* typeName, const char* memberType, bool withBadge,
                             unsigned ownMask)
    : jsObject(key, nullptr, typeName), m_MemberType(memberType) {
    SetMask(ownMask);
    m_Keys = static_cast<OV5keyArray*>(AddChild(new OV5keyArray(memberType)));
    if (withBadge) {
        m_Badge = static_cast<jsValue*>(AddChild(new jsValue("badge", this, nullptr, 0, 2147483647)));
        m_Badge->SetMask(4);
    }
}

void OV5collection::OnChildAddRemove(jsObject* child, bool flag) {
    if (m_Keys != nullptr) m_Keys->OnMemberAddRemove(child, flag);
}

jsObject* OV5collection::NewMember(const char* /*key*/) { return nullptr; }

jsObject* OV5collection::FindMember(const char* key) {
    jsObject* child = FindDirectChild(this, key);
    // Type names are compared as pointers, so a member must carry the same constant as
    // m_MemberType.
    return (child != nullptr && child->GetTypeName() == m_MemberType) ? child : nullptr;
}

jsObject* OV5collection::FindById(unsigned number, bool create) {
    // Number 7 is looked up as key "7".
    const std::string key = std::to_string(number);
    jsObject* member = FindMember(key.c_str());
    if (member != nullptr) return member;
    // Callers get jsEmpty, not null, and test IsEmpty.
    if (!create) return jsEmpty;
    jsObject* created = NewMember(key.c_str());
    // The base NewMember gives null, so here FindById answers jsEmpty.
    return created != nullptr ? InsertChild(created) : jsEmpty;
}

jsObject* OV5collection::MemberAt(unsigned position) {
    unsigned seen = 0;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        if (child->GetTypeName() != m_MemberType || child->IsDeleted()) continue;
        // Positions start at 1; position 0 never matches.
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

// Member caps by collection type; -1 for any other node.
int MergeMemberLimit(jsObject* target) {
    const char* type = target->GetTypeName();
    if (type == _jsTYPE_OV5users) return 3000;
    if (type == _jsTYPE_OV5groups) return 400;
    if (type == _jsTYPE_OV5rooms) return 100;
    if (type == _jsTYPE_OV5scripts) return 1000;
    if (type == _jsTYPE_OV5templates || type == _jsTYPE_OV5dashboards) return 0;
    return -1;
}

jsObject* FindDirectChild(jsObject* parent, const char* key) {
    for (jsObject* child = parent->GetFirstChild(); child != nullptr; child = child->GetNext()) {
        // The first child with the key decides: if it is deleted, the answer is null even when a
        // later child has the same key.
        if (std::strcmp(child->GetKey(), key) == 0) return child->IsDeleted() ? nullptr : child;
    }
    return nullptr;
}

jsObject* FindCollectionMember(jsObject* collection, const char* key) {
    jsObject* keys = FindDirectChild(collection, "keys");
    // Without an OV5keyArray "keys" child the node is no collection, and nothing is found in it.
    if (keys == nullptr || keys->GetTypeName() != _jsTYPE_OV5keyArray) return nullptr;
    jsObject* child = FindDirectChild(collection, key);
    if (child == nullptr) return nullptr;
    // Structural children such as "keys" and "badge" differ from the member type and so are never
    // returned.
    return child->GetTypeName() == static_cast<OV5keyArray*>(keys)->MemberType() ? child : nullptr;
}

void CreateMemberFromJson(jsObject* parent, const char* key, const rapidjson::Value& value) {
    // Arrays, booleans, null and numbers that are not int create nothing.
    if (value.IsObject()) {
        jsObject* node = parent->AddChild(new jsObject(key, parent));
        node->CreateOrUpdateFromJson(value);
    } else if (value.IsString()) {
        parent->AddChild(new jsString(key, parent))->SetString(value.GetString());
    } else if (value.IsInt()) {
        parent->AddChild(new jsValue(key, parent, nullptr, -100, 2147483647))->SetInt(value.GetInt());
    }
}

/*
 * Writes key lists as JSON arrays that are computed from the parent each time output is produced
 * and never stored. OV5parentKeyList opens the array and lets a subclass's AddKeys fill it.
 * OV5keyArray lists the parent's children of one type name that have a non-zero mask, and
 * OV5referenceArray lists the owners of the parent's references of one type name. Both mark
 * themselves changed when a matching member or reference comes or goes, so changed-only output
 * repeats the whole list.
 */
#include "OV5keyArray.h"

#include "jsJson.h"

const char* const _jsTYPE_OV5keyArray = "OV5keyArray";
const char* const _jsTYPE_OV5referenceArray = "OV5referenceArray";

// ---------------------------------------------------------------------------
// OV5parentKeyList

OV5parentKeyList::OV5parentKeyList(const char* name, jsObject* parent, const char* typeName)
    : jsObject(name, parent, typeName) {
    // The content is derived from the parent, so JSON input is ignored.
    SetNoUpdateFromJson(true);
}

OV5parentKeyList::~OV5parentKeyList() = default;

bool OV5parentKeyList::IsArray() { return true; }

// At depth 0 or without a parent nothing is written and false is returned.
bool OV5parentKeyList::GetJsonChildren(jsStringBuffer& buffer, int indent, bool, bool, unsigned, int depth) {
    if (depth == 0 || !m_Parent) return false;
    jsonArrayWriter list(buffer, indent, false);
    AddKeys(list, m_Parent);
    return list.Close();
}

// ---------------------------------------------------------------------------
// OV5keyArray

OV5keyArray::OV5keyArray(const char* memberType, jsObject* parent)
    : OV5parentKeyList("keys", parent, _jsTYPE_OV5keyArray), m_MemberType(memberType) {}

void OV5keyArray::OnChildAddRemove(jsObject* child, bool) {
    // Children of other types do not affect the list and leave it unchanged.
    if (child && child->GetTypeName() == m_MemberType) Changed(this, 0);
}

void OV5keyArray::AddKeys(jsonArrayWriter& list, jsObject* parent) {
    for (jsObject* c = parent->GetFirstChild(); c; c = c->GetNext())
        if (c->GetTypeName() == m_MemberType && c->GetMask() != 0) list.AddKey(c->Key());
}

// ---------------------------------------------------------------------------
// OV5referenceArray

OV5referenceArray::OV5referenceArray(const char* name, const char* ownerType, jsObject* parent)
    : OV5parentKeyList(name, parent, _jsTYPE_OV5referenceArray), m_OwnerType(ownerType) {}

void OV5referenceArray::RefSubcribtion(jsObject* owner, bool) {
    if (owner && owner->GetTypeName() == m_OwnerType) Changed(this, 0);
}

void OV5referenceArray::AddKeys(jsonArrayWriter& list, jsObject* parent) {
    // Keys follow the order in which the parent's reference list returns them.
    for (jsObjectRef* ref = parent->GetRef(nullptr, m_OwnerType); ref; ref = parent->GetRef(ref, m_OwnerType))
        list.AddKey(ref->GetOwner()->Key());
}

#include "OV5keyArray.h"

#include "jsJson.h"

const char* const _jsTYPE_OV5keyArray = "OV5keyArray";
const char* const _jsTYPE_OV5referenceArray = "OV5referenceArray";

// ---------------------------------------------------------------------------
// OV5keyArray

OV5keyArray::OV5keyArray(const char* memberType, jsObject* parent)
    : jsObject("keys", parent, _jsTYPE_OV5keyArray), m_MemberType(memberType) {
    SetNoUpdateFromJson(true);
}

OV5keyArray::~OV5keyArray() = default;

bool OV5keyArray::IsArray() { return true; }

void OV5keyArray::OnChildAddRemove(jsObject* child, bool) {
    if (child && child->GetTypeName() == m_MemberType) Changed(this, 0);
}

bool OV5keyArray::GetJsonChildren(jsStringBuffer& buffer, int indent, bool, bool, unsigned, int depth) {
    if (depth == 0 || !m_Parent) return false;
    jsonArrayWriter list(buffer, indent, false);
    for (jsObject* c = m_Parent->GetFirstChild(); c; c = c->GetNext())
        if (c->GetTypeName() == m_MemberType && c->GetMask() != 0) list.AddKey(c->Key());
    return list.Close();
}

// ---------------------------------------------------------------------------
// OV5referenceArray

OV5referenceArray::OV5referenceArray(const char* name, const char* ownerType, jsObject* parent)
    : jsObject(name, parent, _jsTYPE_OV5referenceArray), m_OwnerType(ownerType) {
    SetNoUpdateFromJson(true);
}

OV5referenceArray::~OV5referenceArray() = default;

bool OV5referenceArray::IsArray() { return true; }

void OV5referenceArray::RefSubcribtion(jsObject* owner, bool) {
    if (owner && owner->GetTypeName() == m_OwnerType) Changed(this, 0);
}

bool OV5referenceArray::GetJsonChildren(jsStringBuffer& buffer, int indent, bool, bool, unsigned, int depth) {
    if (depth == 0 || !m_Parent) return false;
    jsonArrayWriter list(buffer, indent, false);
    for (jsObjectRef* ref = m_Parent->GetRef(nullptr, m_OwnerType); ref; ref = m_Parent->GetRef(ref, m_OwnerType))
        list.AddKey(ref->GetOwner()->Key());
    return list.Close();
}

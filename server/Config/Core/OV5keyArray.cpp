#include "OV5keyArray.h"

#include "jsJson.h"

const char* const _jsTYPE_OV5keyArray = "OV5keyArray";
const char* const _jsTYPE_OV5referenceArray = "OV5referenceArray";

namespace {
void AppendQuotedKey(jsStringBuffer& buffer, const jsObject* node, bool& written) {
    if (written) buffer += ',';
    written = true;
    buffer += '"';
    buffer.AddString(node->GetKey(), node->Key().Length());
    buffer += '"';
}

// Pretty text closes the list on a line of its own, aligned with its key.
bool CloseList(jsStringBuffer& buffer, int indent, bool written) {
    if (indent) {
        if (written) buffer.AddString("\r\n", 2);
        buffer.append(static_cast<unsigned>(indent - 1), ' ');
    }
    return written;
}
}  // namespace

// ---------------------------------------------------------------------------
// OV5keyArray

OV5keyArray::OV5keyArray(const char* memberType, jsObject* parent)
    : jsObject("keys", parent, _jsTYPE_OV5keyArray), m_memberType(memberType) {
    SetNoUpdateFromJson(true);
}

OV5keyArray::~OV5keyArray() = default;

bool OV5keyArray::IsArray() { return true; }

void OV5keyArray::OnChildAddRemove(jsObject* child, bool) {
    if (child && child->GetTypeName() == m_memberType) Changed(this, 0);
}

bool OV5keyArray::GetJsonChildren(jsStringBuffer& buffer, int indent, bool, bool, unsigned, int depth) {
    if (depth == 0 || !m_parent) return false;
    bool written = false;
    for (jsObject* c = m_parent->GetFirstChild(); c; c = c->GetNext())
        if (c->GetTypeName() == m_memberType && c->GetMask() != 0) AppendQuotedKey(buffer, c, written);
    return CloseList(buffer, indent, written);
}

// ---------------------------------------------------------------------------
// OV5referenceArray

OV5referenceArray::OV5referenceArray(const char* name, const char* ownerType, jsObject* parent)
    : jsObject(name, parent, _jsTYPE_OV5referenceArray), m_ownerType(ownerType) {
    SetNoUpdateFromJson(true);
}

OV5referenceArray::~OV5referenceArray() = default;

bool OV5referenceArray::IsArray() { return true; }

void OV5referenceArray::RefSubcribtion(jsObject* owner, bool) {
    if (owner && owner->GetTypeName() == m_ownerType) Changed(this, 0);
}

bool OV5referenceArray::GetJsonChildren(jsStringBuffer& buffer, int indent, bool, bool, unsigned, int depth) {
    if (depth == 0 || !m_parent) return false;
    bool written = false;
    for (jsObjectRef* ref = m_parent->GetRef(nullptr, m_ownerType); ref; ref = m_parent->GetRef(ref, m_ownerType))
        AppendQuotedKey(buffer, ref->GetOwner(), written);
    return CloseList(buffer, indent, written);
}

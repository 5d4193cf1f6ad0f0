/*
 * Lists device ids as children of the attached node, keyed by OV5device::CreateKey, without
 * duplicates. A full list deletes its first child first. Attach must come before either call.
 */
#include "OV5networkItemUnsupported.h"

#include "OV5device.h"
#include "jsValues.h"

bool OV5networkItemUnsupported::IsListed(uint32_t id) const {
    return !m_Node->FindChildByKey(OV5device::CreateKey(id).c_str())->IsEmpty();
}

void OV5networkItemUnsupported::List(uint32_t id, unsigned type) {
    if (IsListed(id)) return;
    if (static_cast<size_t>(m_Node->ChildCount()) >= kLimit) m_Node->GetFirstChild()->Delete();
    auto* entry = m_Node->AddChild(new jsValue(OV5device::CreateKey(id).c_str()));
    entry->SetMask(4);
    entry->SetInt(static_cast<int>(type));
}

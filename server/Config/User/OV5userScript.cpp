#include "OV5userScript.h"

#include <climits>

#include "OV5configContext.h"
#include "jsValues.h"

extern const char* const _jsTYPE_OV5device;

const char* const _jsTYPE_OV5userScript = "OV5userScript";

OV5userScript::OV5userScript() : jsObject("ScriptSettings", nullptr, _jsTYPE_OV5userScript) {
    OV5setAddressBlock(this, OV5addressMap::kScript);
    m_Id = AddChild(new jsValue("Id", nullptr, nullptr, 0, INT_MAX));
    m_Id->SetPropertyAddress(0, 0);
    m_Status = AddChild(new jsValue("status", nullptr, nullptr, 0, INT_MAX));
    m_Status->SetPropertyAddress(1, 0);
}

OV5userScript::~OV5userScript() = default;

void OV5userScript::OnChanged(jsObject* origin) {
    if (origin == m_Id) Resolve();
}

void OV5userScript::Resolve() {
    jsObject* script = nullptr;
    // Only a profile inside a configuration has scripts to refer to.
    OV5configContext* root = ConfigRootOf(this);
    if (!m_Id->IsUnassigned() && root != nullptr) script = root->FindScript(static_cast<unsigned>(m_Id->Get()));
    jsObject* profile = GetParent();
    jsObject* owner = profile != nullptr ? profile->GetParent() : nullptr;
    if (owner == nullptr || owner->GetTypeName() != _jsTYPE_OV5device) owner = this;
    if (!m_Script || m_Script->GetOwner() != owner) {
        m_Script.reset();
        if (script == nullptr) return;
        m_Script = std::make_unique<jsObjectRef>(owner);
    }
    m_Script->Assign(script);
}

void OV5userScript::Reload() {
    // Every new image is news to the device, also when "status" still shows the
    // last one: it travels to the device only as a change of "status".
    if (!m_Status->IsUnassigned() && m_Status->Get() == 1)
        m_Status->Changed(m_Status, 0);
    else
        m_Status->SetInt(1);
}

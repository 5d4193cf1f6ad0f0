#include "OV5userScript.h"

#include <climits>

#include "OV5config.h"
#include "OV5scripts.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5userScript = "OV5userScript";

OV5userScript::OV5userScript() : jsObject("ScriptSettings", nullptr, _jsTYPE_OV5userScript), m_Script(this) {
    SetPropertyAddress(kPropertyAddress, kPropertyRange);
    m_Id = AddChild(new jsValue("Id", nullptr, nullptr, 0, INT_MAX));
    m_Id->SetPropertyAddress(0, 0);
    m_Status = AddChild(new jsValue("status", nullptr, nullptr, 0, INT_MAX));
    m_Status->SetPropertyAddress(1, 0);
}

OV5userScript::~OV5userScript() = default;

void OV5userScript::OnChanged(jsObject* origin) {
    if (origin != m_Id) return;
    jsObject* script = nullptr;
    OV5config* root = jsCast<OV5config>(GetTopParent());
    // Only a profile inside a configuration has scripts to refer to.
    if (!m_Id->IsUnassigned() && root != nullptr) {
        OV5scripts* scripts = root->Scripts();
        if (scripts != nullptr) script = scripts->FindById(static_cast<unsigned>(m_Id->Get()), false);
    }
    m_Script.Assign(script);
}

void OV5userScript::Reload() { m_Status->SetInt(1); }

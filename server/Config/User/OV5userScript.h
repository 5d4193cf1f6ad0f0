#pragma once
// The script section of a user's device profile ("ScriptSettings"): which
// script the device runs ("Id", the script number) and its state ("status").
#include <memory>

#include "OV5addressMap.h"
#include "jsObject.h"

class jsValue;

extern const char* const _jsTYPE_OV5userScript;

class OV5userScript : public jsObject {
public:
    // The address of "Id"; "status" follows it.
    static constexpr unsigned kPropertyAddress = OV5addressMap::kScript.address;

    OV5userScript();
    ~OV5userScript() override;

    // A new "Id" refers to the script of that number.
    void OnChanged(jsObject* origin) override;

    // Looks up the script "Id" names; the device that carries the profile
    // (if any) holds the reference, so that the script lists it in "usage".
    void Resolve();
    // The device goes: it no longer uses the script.
    void Release() { m_Script.reset(); }
    // The script's image changed: devices running it load it again. "status"
    // becomes 1 and goes to the device even when it was 1 already.
    void Reload();

    jsValue* Id() const { return m_Id; }
    jsValue* Status() const { return m_Status; }
    // The script "Id" names, null when there is none.
    jsObject* Script() const { return m_Script ? m_Script->Get() : nullptr; }

private:
    jsValue* m_Id;
    jsValue* m_Status;
    // Lets the script find the profiles (and through them the devices) that
    // use it: held by the profile's device, or by this node for a user's profile.
    std::unique_ptr<jsObjectRef> m_Script;
};

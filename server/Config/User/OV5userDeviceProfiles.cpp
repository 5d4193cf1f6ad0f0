#include "OV5userDeviceProfiles.h"

#include <rapidjson/document.h>

const char* const _jsTYPE_OV5userDeviceProfiles = "OV5userDeviceProfiles";
const char* const _jsTYPE_OV5userDeviceProfile = "OV5userDeviceProfile";

// Profile sections are being built; these bodies keep the interface usable meanwhile.
OV5userDeviceProfile::OV5userDeviceProfile(const char* key, const char* typeName) : jsObject(key, nullptr, typeName) {
    SetPropertyAddress(0, 0x10000);
}
OV5userDeviceProfile::~OV5userDeviceProfile() = default;
jsObject* OV5userDeviceProfile::CreateSettings() { return m_Settings; }
OV5userDeviceAudioProfile* OV5userDeviceProfile::CreateAudioProfile(const int*, const OV5userDeviceAudioProfileSourceRange*,
                                                                    int) {
    return nullptr;
}
OV5userGpioSet* OV5userDeviceProfile::CreateGpio() { return m_Gpio; }
OV5userLineInOut* OV5userDeviceProfile::CreateLineInOut() { return m_LineInOut; }
OV5userScript* OV5userDeviceProfile::CreateScript() { return m_Script; }
jsObject* OV5userDeviceProfile::CreateDect() { return m_Dect; }
jsObject* OV5userDeviceProfile::CreateButtonFunctions(int) { return m_ButtonFunctions; }
jsObject* OV5userDeviceProfile::CreatePSDButtonFunctions(int) { return m_ButtonFunctions; }
void OV5userDeviceProfile::UnassignAll(jsObject*) {}
jsObject* OV5userDeviceProfile::getDevice() { return nullptr; }
OV5userDeviceAudioProfile* OV5userDeviceProfile::AudioProfile(int) const { return nullptr; }
jsValue* OV5userDeviceProfile::AddSetting(const char*, unsigned, int) { return nullptr; }
void OV5userDeviceProfile::AddNumberedValues(jsObject*, int) {}
jsObject* OV5userDeviceProfile::CreateButtonFunctionsSection() { return m_ButtonFunctions; }

OV5userDeviceProfiles::OV5userDeviceProfiles() : jsObject("DeviceProfiles", nullptr, _jsTYPE_OV5userDeviceProfiles) {}
OV5userDeviceProfiles::~OV5userDeviceProfiles() = default;
void OV5userDeviceProfiles::UpdateFromJson(const rapidjson::Value&) {}
void OV5userDeviceProfiles::CreateOrUpdateFromJson(const rapidjson::Value&) {}
jsObject* OV5userDeviceProfiles::FindDeviceProfile(int) { return nullptr; }
jsObject* OV5userDeviceProfiles::FindOrCreateLineInOut() { return nullptr; }
OV5userDeviceProfile* OV5userDeviceProfiles::CreateProfileForKey(const char*) { return nullptr; }

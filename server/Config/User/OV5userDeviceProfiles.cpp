/*
 * Implements the shared profile base and the user's "DeviceProfiles" node. Each Create* builder
 * makes its section on the first call, stores the pointer and returns it afterwards, so the family
 * constructors can call builders in any order and more than once. UnassignAll then withdraws every
 * addressed value. OV5userDeviceProfiles reads JSON as follows: object members find or create a
 * profile by model token and update it, null members delete it, and names containing a slash reach
 * into one value of an existing profile. Lookups skip deleted children, so a deleted profile can
 * be built again under the same key.
 */
#include "OV5userDeviceProfiles.h"

#include <rapidjson/document.h>

#include <climits>
#include <cstring>

#include "OV5userAddressedNodes.h"
#include "OV5userDeviceAudioProfile.h"
#include "OV5userDeviceProfileTypes.h"
#include "OV5userGpio.h"
#include "OV5userScript.h"
#include "jsValues.h"

// These pointers are compared by address, not by text, in CreateGpio and getDevice.
const char* const _jsTYPE_OV5userDeviceProfiles = "OV5userDeviceProfiles";
const char* const _jsTYPE_OV5userDeviceProfile = "OV5userDeviceProfile";

namespace {
constexpr int kPSDButtonListRange = 32;

// Button list n (or the station list of kind n) sits in one of four quarters
// of its block: 128 when bit 1 of n - 1 is set, plus 256 for even n.
unsigned ButtonListAddress(int n) { return (((n - 1) & 2) ? 128u : 0u) + ((n % 2 == 0) ? 256u : 0u); }

// Any other kind gives null, and CreatePSDButtonFunctions then returns jsEmpty without building
// anything.
const char* PSDButtonListKey(int kind) {
    switch (kind) {
        case 1: return "Listen";
        case 2: return "Call";
        case 3: return "Cue";
        default: return nullptr;
    }
}

// The direct child with exactly this key that is not deleted, or null.
jsObject* FindLiveChild(jsObject* parent, const char* key, size_t length) {
    // Comparing length and bytes lets a key be matched inside a longer string, such as "BPZ" in
    // "BPZ/DeviceSettings/Buzzer", and keeps "BP" from matching "BPZ".
    for (jsObject* c = parent->GetFirstChild(); c; c = c->GetNext())
        if (!c->IsDeleted() && c->Key().Length() == length && std::memcmp(c->GetKey(), key, length) == 0) return c;
    return nullptr;
}

jsObject* FindLiveChild(jsObject* parent, const char* key) { return FindLiveChild(parent, key, std::strlen(key)); }

bool IsWithdrawnText(const rapidjson::Value& value) {
    return value.IsString() && std::strcmp(value.GetString(), "--") == 0;
}

// A value with a range reads {"Value":"--", ...} by withdrawing itself and then
// taking the value 0 like any object without a "Value"; a profile's withdrawn
// gains and levels must come back withdrawn, so they are withdrawn again.
void KeepWithdrawnRanges(jsObject* node, const rapidjson::Value& json) {
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) {
        // Only object members, the {"Value":"--",...} form, can need withdrawing again.
        if (!m->value.IsObject()) continue;
        jsObject* child = node->FindChildByKey(m->name.GetString());
        // Missing children come back empty and are skipped, as are nodes that refuse JSON.
        if (child->IsEmpty() || child->GetNoUpdateFromJson()) continue;
        if (child->IsValue()) {
            auto value = m->value.FindMember("Value");
            if (value != m->value.MemberEnd() && IsWithdrawnText(value->value)) child->Unassign();
        } else if (child->IsObject()) {
            KeepWithdrawnRanges(child, m->value);
        }
    }
}
}  // namespace

// ---------------------------------------------------------------------------
// OV5userDeviceProfile

OV5userDeviceProfile::OV5userDeviceProfile(const char* key, const char* typeName) : jsObject(key, nullptr, typeName) {
    OV5setAddressBlock(this, OV5addressMap::kDevice);
}

OV5userDeviceProfile::~OV5userDeviceProfile() = default;

void OV5userDeviceProfile::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    // The base update runs first, because it is the step that turns "--" into 0. The pass after it
    // undoes that.
    jsObject::UpdateFromJson(json);
    KeepWithdrawnRanges(this, json);
}

jsObject* OV5userDeviceProfile::CreateSettings() {
    if (!m_Settings) m_Settings = OV5addBlock(this, "DeviceSettings", OV5addressMap::kDeviceSettings);
    return m_Settings;
}

OV5userDeviceAudioProfile* OV5userDeviceProfile::CreateAudioProfile(const int* fields,
                                                                    const OV5userDeviceAudioProfileSourceRange* ranges,
                                                                    int n) {
    // The "AudioProfile" block is created before the lookup, so AudioProfile(n) has a section to
    // search.
    if (!m_AudioProfile) m_AudioProfile = OV5addBlock(this, "AudioProfile", OV5addressMap::kAudioProfile);
    // A path already made under key n is returned unchanged, and the new fields and ranges are
    // then ignored.
    if (OV5userDeviceAudioProfile* existing = AudioProfile(n)) return existing;
    return m_AudioProfile->AddChild(new OV5userDeviceAudioProfile(n, fields, ranges));
}

OV5userDeviceAudioProfile* OV5userDeviceProfile::AudioProfile(int n) const {
    if (!m_AudioProfile) return nullptr;
    jsObject* child = m_AudioProfile->FindChildByKey(CreateKey(n, 0).c_str());
    return jsCast<OV5userDeviceAudioProfile>(child);
}

OV5userGpioSet* OV5userDeviceProfile::CreateGpio() {
    // True only when typeName is not the user-profile pointer itself, i.e. a device's profile.
    if (!m_Gpio) m_Gpio = AddChild(new OV5userGpioSet(GetTypeName() != _jsTYPE_OV5userDeviceProfile));
    return m_Gpio;
}

OV5userLineInOut* OV5userDeviceProfile::CreateLineInOut() {
    if (!m_LineInOut) m_LineInOut = AddChild(new OV5userLineInOut());
    return m_LineInOut;
}

OV5userScript* OV5userDeviceProfile::CreateScript() {
    if (!m_Script) m_Script = AddChild(new OV5userScript());
    return m_Script;
}

jsObject* OV5userDeviceProfile::CreateDect() {
    if (!m_Dect) m_Dect = OV5addBlock(this, "Dect", OV5addressMap::kDect);
    return m_Dect;
}

jsObject* OV5userDeviceProfile::CreateButtonFunctionsSection() {
    if (!m_ButtonFunctions) m_ButtonFunctions = OV5addBlock(this, "ButtonFunctions", OV5addressMap::kButtonFunctions);
    return m_ButtonFunctions;
}

jsObject* OV5userDeviceProfile::CreateButtonFunctions(int n) {
    jsObject* section = CreateButtonFunctionsSection();
    const std::string key = CreateKey(n, 0);
    // Skips deleted lists, so a deleted list is replaced by a fresh block.
    if (jsObject* existing = FindLiveChild(section, key.c_str())) return existing;
    // Each list spans 256 addresses. n=1 gives 0, n=2 gives 256, n=3 gives 128 (bit 1 of 2 is set)
    // and n=4 gives 384.
    return OV5addBlock(section, key.c_str(), ButtonListAddress(n), 256);
}

jsObject* OV5userDeviceProfile::CreatePSDButtonFunctions(int kind) {
    const char* key = PSDButtonListKey(kind);
    if (!key) return jsEmpty;
    jsObject* section = CreateButtonFunctionsSection();
    jsObject* station = FindLiveChild(section, "PS");
    // The station block starts at 0 and spans the whole button-functions range.
    if (!station) station = OV5addBlock(section, "PS", 0, OV5addressMap::kButtonFunctions.range);
    if (jsObject* existing = FindLiveChild(station, key)) return existing;
    // With kind numbers, "Listen" sits at 0, "Call" at 256 and "Cue" at 128, each spanning 32.
    return OV5addBlock(station, key, ButtonListAddress(kind), kPSDButtonListRange);
}

// Values are withdrawn so that a device keeps its own until the profile sets
// one. Live nodes without an address (audio levels) are no settings and stay.
void OV5userDeviceProfile::UnassignAll(jsObject* node) {
    for (jsObject* c = node->GetFirstChild(); c; c = c->GetNext()) {
        // Audio paths are tested before plain objects because they are objects too. WithdrawAll
        // keeps the gain's range, which recursing into the path would not.
        if (auto* audio = jsCast<OV5userDeviceAudioProfile>(c))
            audio->WithdrawAll();
        else if (c->IsObject())
            UnassignAll(c);
        else if (c->HasPropertyAddress())
            c->Unassign();
    }
}

jsObject* OV5userDeviceProfile::getDevice() {
    // A profile counts as a device's only when its direct parent carries the device type-name
    // pointer.
    return m_Parent && m_Parent->GetTypeName() == _jsTYPE_OV5device ? m_Parent : nullptr;
}

jsValue* OV5userDeviceProfile::AddSetting(const char* key, unsigned address, int minimum) {
    // The upper bound is INT_MAX, so only the minimum limits the value.
    jsValue* value = CreateSettings()->AddChild(new jsValue(key, nullptr, nullptr, minimum, INT_MAX));
    value->SetPropertyAddress(address, 0);
    return value;
}

void OV5userDeviceProfile::AddNumberedValues(jsObject* node, int count) {
    for (int i = 1; i <= count; ++i) {
        // Key i sits at address i - 1, e.g. key "18" at 17.
        jsValue* value = node->AddChild(new jsValue(CreateKey(i, 0).c_str(), nullptr, nullptr, -100, INT_MAX));
        value->SetPropertyAddress(static_cast<unsigned>(i - 1), 0);
    }
}

// ---------------------------------------------------------------------------
// OV5userDeviceProfiles

OV5userDeviceProfiles::OV5userDeviceProfiles() : jsObject("DeviceProfiles", nullptr, _jsTYPE_OV5userDeviceProfiles) {}

OV5userDeviceProfiles::~OV5userDeviceProfiles() = default;

OV5userDeviceProfile* OV5userDeviceProfiles::CreateProfileForKey(const char* key) {
    if (!key) return nullptr;
    // A "BPZ" made from JSON is always the wireless variant, and "WP" always takes device type 0,
    // i.e. the headset range.
    if (std::strcmp(key, "BPZ") == 0) return new OV5userDeviceProfileBPZ(true, false);
    if (std::strcmp(key, "BPY") == 0) return new OV5userDeviceProfileBPY();
    if (std::strcmp(key, "PSZ") == 0) return new OV5userDeviceProfilePSZ();
    if (std::strcmp(key, "PS") == 0) return new OV5userDeviceProfilePSD();
    if (std::strcmp(key, "2WR") == 0) return new OV5userDeviceProfile2WR();
    if (std::strcmp(key, "4WR") == 0) return new OV5userDeviceProfile4WR(false);
    if (std::strcmp(key, "MRK") == 0) return new OV5userDeviceProfileMRK();
    if (std::strcmp(key, "WP") == 0) return new OV5userDeviceProfileWP(0);
    if (std::strcmp(key, "WPZ") == 0) return new OV5userDeviceProfileWPZ();
    if (std::strcmp(key, "RDZ") == 0) return new OV5userDeviceProfileRDZ();
    if (std::strcmp(key, "TWC") == 0) return new OV5userDeviceProfileTWC();
    return nullptr;
}

void OV5userDeviceProfiles::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) {
        const char* name = m->name.GetString();
        const size_t length = m->name.GetStringLength();
        // memchr is bounded by the name's length, because only the text before the first slash
        // names the profile.
        const char* slash = static_cast<const char*>(std::memchr(name, '/', length));
        if (slash) {
            UpdatePath(name, static_cast<size_t>(slash - name), m->value);
            continue;
        }
        jsObject* profile = FindLiveChild(this, name, length);
        if (m->value.IsObject()) {
            // Unknown tokens are skipped without error, and the new profile is linked before it is
            // updated.
            if (!profile) {
                profile = CreateProfileForKey(name);
                if (!profile) continue;
                AddChild(profile);
            }
            if (!profile->GetNoUpdateFromJson()) profile->UpdateFromJson(m->value);
        } else if (m->value.IsNull() && profile && !profile->GetNoUpdateFromJson()) {
            // A profile that refuses JSON (a line in/out user's) is kept by its user.
            profile->Delete();
        }
    }
}

// A member named by a path ("BPZ/DeviceSettings/Buzzer") reaches into an
// existing profile, unless that profile refuses JSON updates.
void OV5userDeviceProfiles::UpdatePath(const char* path, size_t profileKeyLength, const rapidjson::Value& value) {
    jsObject* profile = FindLiveChild(this, path, profileKeyLength);
    if (!profile || profile->GetNoUpdateFromJson()) return;
    // The text after the slash is looked up within the profile, e.g. "DeviceSettings/Buzzer" for
    // "BPZ/DeviceSettings/Buzzer". Nothing is created when that lookup comes back empty.
    jsObject* target = profile->FindChildByKey(path + profileKeyLength + 1);
    if (!target->IsEmpty()) ApplyJsonValue(target, value, false);
}

void OV5userDeviceProfiles::CreateOrUpdateFromJson(const rapidjson::Value& json) {
    // Profiles have a fixed shape: nothing beyond what UpdateFromJson builds.
    UpdateFromJson(json);
}

jsObject* OV5userDeviceProfiles::FindDeviceProfile(int deviceType) {
    for (jsObject* c = GetFirstChild(); c; c = c->GetNext()) {
        // jsCast gives null for children that are not profiles, and deleted profiles are passed
        // over.
        const OV5userDeviceProfile* profile = jsCast<OV5userDeviceProfile>(c);
        if (profile != nullptr && !profile->IsDeleted() && profile->Type() == deviceType) return c;
    }
    return nullptr;
}

jsObject* OV5userDeviceProfiles::FindOrCreateLineInOut() {
    if (jsObject* existing = FindDeviceProfile(kProfileLineInOut)) return existing;
    // This is the only place that builds the line in/out profile, because CreateProfileForKey
    // never makes one.
    return AddChild(new OV5userDeviceProfileLineInOut());
}

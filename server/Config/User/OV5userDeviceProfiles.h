#pragma once
// Device profiles of a user: for each kind of device the user can log in on,
// the settings that only make sense there (screen, LEDs, encoders, buttons,
// audio paths, GPIO, line in/out, radio, script). They hang under the user's
// "DeviceProfiles" node keyed by model token ("BPZ", "PSZ", ...); device users
// carry profiles of the same classes.
//
// Every value of a freshly built profile is unassigned, so that a device
// keeps its own value until the profile sets one.
#include <rapidjson/fwd.h>

#include <cstddef>

#include "OV5userLineInOut.h"
#include "jsObject.h"

class jsValue;
class OV5binaryStore;
class OVtlv;
class OV5userDeviceAudioProfile;
struct OV5userDeviceAudioProfileSourceRange;
class OV5userGpioSet;
class OV5userScript;

extern const char* const _jsTYPE_OV5userDeviceProfiles;
extern const char* const _jsTYPE_OV5userDeviceProfile;
extern const char* const _jsTYPE_OV5device;

// Profile type numbers (Type()); also the tags of the profiles in the binary image.
enum OV5deviceProfileType {
    kProfileBPZ = 1,
    kProfileBPY = 2,
    kProfilePSZ = 3,
    kProfilePSD = 4,
    kProfile2WR = 5,
    kProfile4WR = 6,
    kProfileMRK = 7,
    kProfileWP = 8,
    kProfileWPZ = 9,
    kProfileRDZ = 10,
    kProfileTWC = 11,
    kProfileLineInOut = 12,
};

class OV5userDeviceProfile : public jsObject {
public:
    // typeName: "OV5userDeviceProfile" for a user's profile; profiles that
    // belong to devices pass their own (their GPIO inputs and outputs then
    // get the device-only values).
    OV5userDeviceProfile(const char* key, const char* typeName = _jsTYPE_OV5userDeviceProfile);
    ~OV5userDeviceProfile() override;

    // The profile type number (OV5deviceProfileType).
    virtual int Type() const = 0;

    // Binary image: a record tagged Type() in `container` (record 7 of the
    // user record) that holds, for each section with assigned values, the
    // section's tag (8 DeviceSettings, 9 AudioProfile, 10 Gpio, 11 LineInOut,
    // 12 ButtonFunctions, 14 ScriptSettings) = the index of its property
    // record in the store's destination of the same number. False when
    // something did not fit.
    virtual bool AddToBinary(OVtlv* container, OV5binaryStore* store);
    // Reads the profile's own record back: every section of the image is
    // withdrawn and then takes exactly the values of its property record.
    virtual bool LoadFromBinary(OVtlv* record, OV5binaryStore* store);
    // Pools the assigned values of `section` (capacity 512 bytes) in
    // destination `tag` and writes the index under `tag`; nothing when no
    // value is assigned.
    static bool StoreToBinary(OVtlv* container, jsObject* section, unsigned tag, OV5binaryStore* store);

    // Values written withdrawn with their range ({"Value":"--","min":..,"max":..})
    // stay withdrawn when read back.
    void UpdateFromJson(const rapidjson::Value& json) override;

    // Each section is created on first use and then reused.
    jsObject* CreateSettings();
    // Audio profile n (1 or 2) with the given field numbers (ending with -1)
    // and source ranges (ending with source 255; null for the headset range).
    OV5userDeviceAudioProfile* CreateAudioProfile(const int* fields, const OV5userDeviceAudioProfileSourceRange* ranges,
                                                  int n);
    OV5userGpioSet* CreateGpio();
    OV5userLineInOut* CreateLineInOut();
    OV5userScript* CreateScript();
    jsObject* CreateDect();
    // Button list n: keyed n, at (128 when bit 1 of n - 1 is set) + (256 when n is even).
    jsObject* CreateButtonFunctions(int n);
    // "ButtonFunctions"/"PS" and in it "Listen" (kind 1), "Call" (2) or "Cue" (3).
    jsObject* CreatePSDButtonFunctions(int kind);

    // Unassigns every value below `node`, descending through plain nodes.
    static void UnassignAll(jsObject* node);
    // The device that owns the profile, or null for a user's profile.
    jsObject* getDevice();

    jsObject* Settings() const { return m_Settings; }
    jsObject* AudioProfiles() const { return m_AudioProfile; }
    OV5userDeviceAudioProfile* AudioProfile(int n) const;
    OV5userGpioSet* Gpio() const { return m_Gpio; }
    OV5userLineInOut* LineInOut() const { return m_LineInOut; }
    jsObject* ButtonFunctions() const { return m_ButtonFunctions; }
    OV5userScript* Script() const { return m_Script; }
    jsObject* Dect() const { return m_Dect; }

protected:
    // Adds a DeviceSettings value at `address` (relative to the section), min..2147483647.
    jsValue* AddSetting(const char* key, unsigned address, int minimum = 0);
    // Adds `count` values keyed 1..count at addresses 0..count-1 (min -100).
    static void AddNumberedValues(jsObject* node, int count);

private:
    jsObject* CreateButtonFunctionsSection();

    jsObject* m_Settings = nullptr;
    jsObject* m_AudioProfile = nullptr;
    OV5userGpioSet* m_Gpio = nullptr;
    OV5userLineInOut* m_LineInOut = nullptr;
    jsObject* m_ButtonFunctions = nullptr;
    OV5userScript* m_Script = nullptr;
    jsObject* m_Dect = nullptr;
};

// The user's "DeviceProfiles": profiles keyed by model token.
class OV5userDeviceProfiles : public jsObject {
public:
    OV5userDeviceProfiles();
    ~OV5userDeviceProfiles() override;

    // Object members create (when missing) and update the profile of their
    // key; null members delete it. Unknown keys, "LineInOut" included, create nothing.
    void UpdateFromJson(const rapidjson::Value& json) override;
    void CreateOrUpdateFromJson(const rapidjson::Value& json) override;

    // The first profile whose Type() is `deviceType`, or null.
    jsObject* FindDeviceProfile(int deviceType);
    // The "LineInOut" profile of a line in/out user, created when missing.
    jsObject* FindOrCreateLineInOut();

    // A new, unlinked profile for a model token as JSON creates it; null for
    // tokens that JSON does not create.
    static OV5userDeviceProfile* CreateProfileForKey(const char* key);
    // The same for a profile type number; null for the line in/out profile,
    // which only a line in/out user's Mode makes.
    static OV5userDeviceProfile* CreateProfileForType(int type);

    // Binary image: record 7 of the user record, one record per profile in
    // the order of their type numbers. Loading finds or creates the profiles
    // it names.
    bool AddToBinary(OVtlv* container, OV5binaryStore* store);
    bool LoadFromBinary(OVtlv* container, OV5binaryStore* store);

private:
    void UpdatePath(const char* path, size_t profileKeyLength, const rapidjson::Value& value);
};

jsDECLARE_TYPE(OV5userDeviceProfile);

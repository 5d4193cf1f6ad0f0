/*
 * Builds the device profile of each device family. Each constructor calls the base class's section
 * builders (CreateSettings, CreateAudioProfile, CreateScript and others), which create a block on
 * first use, and fills them from static setting tables through AddValues and OV5addValue. It then
 * calls UnassignAll so that every addressed value starts withdrawn; "buttonStatus" is added only
 * after that, so its values stay assigned. The two-wire and radio ports, and the Dect values, are
 * built by local helpers, and TwoWirePort reads JSON through its own rules.
 */
#include "OV5userDeviceProfileTypes.h"

#include <rapidjson/document.h>

#include <climits>
#include <cstring>

#include "OV5audioLevels.h"
#include "OV5dectId.h"
#include "OV5userDeviceAudioProfile.h"
#include "OV5userAddressedNodes.h"
#include "jsValues.h"

namespace {
// Audio field lists, in creation order.
constexpr int kBeltpackFields[] = {1, 14, 2, 3, 4, 5, 6, 7, 15, kAudioFieldsEnd};
// Children are created in list order. Next to the beltpack list, the station list adds Active (0),
// MicPower (8) and the four level fields (10 to 13), and the line list drops HeadsetBias (7).
constexpr int kStationFields[] = {1, 0, 14, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 15, kAudioFieldsEnd};
constexpr int kWallpanelZFields[] = {1, 14, 2, 3, 4, 5, 6, 7, 15, 13, 12, 10, kAudioFieldsEnd};
constexpr int kLineFields[] = {1, 14, 2, 3, 4, 5, 6, 15, kAudioFieldsEnd};

// Source ranges {source, minimum gain, maximum gain}.
constexpr OV5userDeviceAudioProfileSourceRange kSpeakerRanges[] = {{0, 15, 45}, {kSourceRangeEnd, 0, 0}};
// Lists no source, so every source falls through to generator_range.
constexpr OV5userDeviceAudioProfileSourceRange kNoAudioRanges[] = {{kSourceRangeEnd, 0, 0}};
// One entry per selectable source. For example, choosing source 1 on a station moves Gain into
// 10..50, and sources 3 and up get generator_range.
constexpr OV5userDeviceAudioProfileSourceRange kStationRanges[] = {
    {0, 30, 60}, {1, 10, 50}, {2, -6, 24}, {kSourceRangeEnd, 0, 0}};
constexpr OV5userDeviceAudioProfileSourceRange kFourWireRanges[] = {
    {0, -6, 24}, {1, -6, 24}, {2, -6, 24}, {kSourceRangeEnd, 0, 0}};
constexpr OV5userDeviceAudioProfileSourceRange kLineRanges[] = {{0, -6, 24}, {kSourceRangeEnd, 0, 0}};

// One value of a settings table: its key, its address relative to the section it is added to, and
// the lowest value it accepts.
struct Setting {
    const char* key;
    unsigned address;
    int minimum;
};

template <size_t N>
void AddValues(jsObject* parent, const Setting (&values)[N]) {
    // Values are added in table order, so a table's order is also the order of the children.
    for (const Setting& s : values) OV5addValue(parent, s.key, s.address, s.minimum);
}

// Dect radio values of a wireless beltpack and of the radio variant.
void AddWirelessDect(jsObject* dect) {
    static constexpr Setting kDect[] = {{"Codec", 15, 0}, {"ForceReconnect", 14, 0}, {"RoamingThreshold", 13, 0}};
    AddValues(dect, kDect);
}

void AddRadioDect(jsObject* dect) {
    OV5addValue(dect, "operationMode", 0);
    OV5addValue(dect, "region", 1);
    // The two ids and the pool name are added as their own node types with SetPropertyAddress,
    // rather than as plain values through OV5addValue; addresses 2 and 7 to 12 stay unused here.
    dect->AddChild(new OV5dectId("pari"))->SetPropertyAddress(3, 0);
    dect->AddChild(new jsString("poolname"))->SetPropertyAddress(4, 0);
    dect->AddChild(new OV5dectId("rfid"))->SetPropertyAddress(5, 0);
    OV5addValue(dect, "rpn", 6);
    AddWirelessDect(dect);
}

// The two-wire port. Older files carry its values at 29 and 30 under the key
// "GateHold" too (after the real one): repeated "GateHold" members therefore
// go to those values in order.
class TwoWirePort : public jsObject {
public:
    TwoWirePort() : jsObject("TwoWirePort") {
        static constexpr Setting kLine[] = {
            {"TwoWirePreset", 0, -18}, {"CallMode", 1, 0}, {"AutoNull", 2, 0}, {"AutoNullBoot", 3, 0}};
        static constexpr Setting kProcessing[] = {{"GateThreshold", 6, -100}, {"GateHold", 7, 0},
                                                  {"Compressor", 8, 0},       {"OutputLimiter", 9, -100},
                                                  {"Reserved29", 29, -100},   {"Reserved30", 30, -100}};
        // The port block sits at 992 with a range of 32, as RadioPort sits at 960 with 32.
        SetPropertyAddress(992, 32);
        AddValues(this, kLine);
        OV5addLevelControl(this, "ToTwoWireAdjust", 4, -20, 20);
        OV5addLevelControl(this, "FromTwoWireAdjust", 5, -20, 20);
        AddValues(this, kProcessing);
        // The keys are in the same order as m_GateHolds, so the first "GateHold" member reaches
        // the real value and the second and third reach Reserved29 and Reserved30.
        const char* const gateHolds[] = {"GateHold", "Reserved29", "Reserved30"};
        for (size_t i = 0; i < std::size(m_GateHolds); ++i)
            m_GateHolds[i] = jsCast<jsValue>(FindChildByKey(gateHolds[i]));
    }

    void UpdateFromJson(const rapidjson::Value& json) override {
        // Profiles that refuse JSON, and any non-object, are ignored before anything changes.
        if (GetNoUpdateFromJson() || !json.IsObject()) return;
        size_t gateHolds = 0;
        for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) {
            jsObject* child = nullptr;
            if (std::strcmp(m->name.GetString(), "GateHold") == 0) {
                // A fourth or later "GateHold" member finds no slot and is dropped.
                if (gateHolds < std::size(m_GateHolds)) child = m_GateHolds[gateHolds++];
            } else {
                child = FindChildByKey(m->name.GetString());
            }
            // Missing keys and empty slots are skipped, and known keys take the value in place. No
            // member creates a child.
            if (child && !child->IsEmpty()) ApplyJsonValue(child, m->value, false);
        }
    }

    // The port has a fixed shape, so creating works the same as updating.
    void CreateOrUpdateFromJson(const rapidjson::Value& json) override { UpdateFromJson(json); }

private:
    jsValue* m_GateHolds[3];
};

void AddRadioPort(jsObject* profile) {
    jsObject* port = OV5addBlock(profile, "RadioPort", 960, 32);
    // Each radio-port value gets a default, unlike most profile values, which have none.
    OV5addLevelControl(port, "Gain", 0, -6, 12)->SetDefault(0);
    OV5addValue(port, "Compressor", 1)->SetDefault(2);
    OV5addValue(port, "GateThreshold", 2, -100);
    OV5addValue(port, "GateHold", 3)->SetDefault(1);
    OV5addLevelControl(port, "OutputAdjust", 4, -100, 12)->SetDefault(0);
    OV5addValue(port, "OutputLimiter", 5, -100);
    OV5addValue(port, "TxMode", 6)->SetDefault(1);
}

// "buttonStatus" is built after the values are withdrawn: it reports what the
// buttons show and stays assigned.
void AddButtonStatus(jsObject* profile, int lists, int buttons) {
    // Built as a plain node of plain values, e.g. 2 lists of 18 give keys "1".."2" each holding
    // "1".."18" at addresses 0..17.
    jsObject* status = profile->AddChild(new jsObject("buttonStatus"));
    for (int n = 1; n <= lists; ++n) {
        jsObject* list = status->AddChild(new jsObject(jsObject::CreateKey(n, 0).c_str()));
        for (int i = 1; i <= buttons; ++i)
            OV5addValue(list, jsObject::CreateKey(i, 0).c_str(), static_cast<unsigned>(i - 1), -100);
    }
}
}  // namespace

// ---------------------------------------------------------------------------

OV5userDeviceProfileBPZ::OV5userDeviceProfileBPZ(bool wireless, bool radio, const char* key, const char* typeName)
    : OV5userDeviceProfile(key, typeName) {
    static constexpr Setting kSettings[] = {
        {"UiMode", 1, 0},      {"EncoderLeft", 2, -5},  {"EncoderRight", 3, -5}, {"Extended", 4, 0},
        {"Flip", 5, 0},        {"Buzzer", 6, 0},        {"Vibrate", 7, 0},       {"ScreenIntensity", 12, 0},
        {"ScreenTime", 14, 0}, {"LedIntensity", 16, 0}, {"LedTime", 17, 0},
    };
    // CreateSettings returns the same section on every call, so the table goes into the profile's
    // one "DeviceSettings" block.
    AddValues(CreateSettings(), kSettings);
    CreateScript();
    CreateAudioProfile(kBeltpackFields, headset_range, 1);
    // Exactly one flag must be set to get a "Dect" section. Both set, or neither set (the wired
    // beltpack), leaves it out.
    if (wireless && !radio)
        AddWirelessDect(CreateDect());
    else if (radio && !wireless)
        AddRadioDect(CreateDect());
    // Comes after every section is built, so that nothing built earlier keeps an assigned value.
    UnassignAll(this);
}

OV5userDeviceProfileBPY::OV5userDeviceProfileBPY(const char* key, const char* typeName)
    : OV5userDeviceProfile(key, typeName) {
    static constexpr Setting kSettings[] = {
        {"Extended", 4, 0}, {"Flip", 5, 0}, {"Buzzer", 6, 0}, {"ScreenTime", 14, 0}, {"BacklightColor", 15, 0},
    };
    AddValues(CreateSettings(), kSettings);
    CreateAudioProfile(kBeltpackFields, headset_range, 1);
    UnassignAll(this);
}

OV5userDeviceProfilePSZ::OV5userDeviceProfilePSZ(const char* key, const char* typeName)
    : OV5userDeviceProfile(key, typeName) {
    static constexpr Setting kSettings[] = {
        {"ButtonMode", 81, 0}, {"ScreenMode", 82, 0},      {"ScreenStartup", 83, -1}, {"SecondPage", 84, 0},
        {"Page", 85, 0},       {"ScreenIntensity", 12, 0}, {"ScreenTime", 14, 0},     {"LedIntensity", 16, 0},
        {"LedTime", 17, 0},    {"Buzzer", 6, 0},
    };
    AddValues(CreateSettings(), kSettings);
    CreateScript();
    // Two lists of 18 buttons; CreateButtonFunctions places list 1 at 0 and list 2 at 256.
    AddNumberedValues(CreateButtonFunctions(1), 18);
    AddNumberedValues(CreateButtonFunctions(2), 18);
    // Both audio paths share the station field list and ranges, and the paths are told apart only
    // by n.
    CreateAudioProfile(kStationFields, kStationRanges, 1);
    CreateAudioProfile(kStationFields, kStationRanges, 2);
    CreateGpio();
    CreateLineInOut();
    UnassignAll(this);
    // Must follow UnassignAll, or the status values would be withdrawn too.
    AddButtonStatus(this, 2, 18);
}

OV5userDeviceProfilePSD::OV5userDeviceProfilePSD(const char* key, const char* typeName)
    : OV5userDeviceProfile(key, typeName) {
    static constexpr Setting kSettings[] = {
        {"ScreenMode", 82, 0},   {"ScreenStartup", 83, -1}, {"ScreenIntensity", 12, 0}, {"ScreenTime", 14, 0},
        {"LedIntensity", 16, 0}, {"LedTime", 17, 0},        {"Buzzer", 6, 0},
    };
    AddValues(CreateSettings(), kSettings);
    // Kinds 1 to 3 make the "Listen", "Call" and "Cue" lists under "ButtonFunctions"/"PS", with 3
    // values each.
    for (int kind = 1; kind <= 3; ++kind) AddNumberedValues(CreatePSDButtonFunctions(kind), 3);
    CreateAudioProfile(kStationFields, kStationRanges, 1);
    CreateAudioProfile(kStationFields, kStationRanges, 2);
    CreateGpio();
    CreateLineInOut();
    UnassignAll(this);
}

OV5userDeviceProfile2WR::OV5userDeviceProfile2WR(const char* key, const char* typeName)
    : OV5userDeviceProfile(key, typeName) {
    // An empty settings section is still created, ahead of the port.
    CreateSettings();
    AddChild(new TwoWirePort());
    CreateScript();
    UnassignAll(this);
}

OV5userDeviceProfile4WR::OV5userDeviceProfile4WR(bool noGpio, const char* key, const char* typeName)
    : OV5userDeviceProfile(key, typeName) {
    // This family has no "DeviceSettings" section.
    CreateAudioProfile(kLineFields, kFourWireRanges, 1);
    if (!noGpio) CreateGpio();
    CreateScript();
    UnassignAll(this);
}

OV5userDeviceProfileMRK::OV5userDeviceProfileMRK(const char* key, const char* typeName)
    : OV5userDeviceProfile(key, typeName) {
    static constexpr Setting kSettings[] = {
        {"LedIntensity", 16, 0},
        {"BackLight", 41, 0},
        {"TalkLight", 42, 0},
        {"ChannelColor", 43, 0},
    };
    AddValues(CreateSettings(), kSettings);
    CreateScript();
    UnassignAll(this);
}

OV5userDeviceProfileWP::OV5userDeviceProfileWP(int deviceType, const char* key, const char* typeName)
    : OV5userDeviceProfile(key, typeName) {
    static constexpr Setting kSettings[] = {{"ScreenTime", 14, 0}, {"BacklightColor", 15, 0}};
    AddValues(CreateSettings(), kSettings);
    // The ranges must exist before CreateAudioProfile, which keeps the pointer. Device type 0 (as
    // JSON creates it) and 386 both give the headset range.
    const OV5userDeviceAudioProfileSourceRange* ranges = headset_range;
    if (deviceType == kDeviceTypeSpeaker)
        ranges = kSpeakerRanges;
    else if (deviceType == kDeviceTypeNoAudio)
        ranges = kNoAudioRanges;
    CreateAudioProfile(kBeltpackFields, ranges, 1);
    UnassignAll(this);
}

OV5userDeviceProfileWPZ::OV5userDeviceProfileWPZ(const char* key, const char* typeName)
    : OV5userDeviceProfile(key, typeName) {
    static constexpr Setting kSettings[] = {
        {"Encoder", 2, -5},        {"ButtonMode", 81, -1},     {"ScreenMode", 82, 0},
        {"ScreenStartup", 83, -1}, {"ScreenIntensity", 12, 0}, {"ScreenTime", 14, 0},
        {"LedIntensity", 16, 0},   {"LedTime", 17, 0},         {"Buzzer", 6, 0},
    };
    AddValues(CreateSettings(), kSettings);
    CreateScript();
    AddNumberedValues(CreateButtonFunctions(1), 6);
    CreateAudioProfile(kWallpanelZFields, headset_range, 1);
    UnassignAll(this);
    AddButtonStatus(this, 1, 6);
}

OV5userDeviceProfileRDZ::OV5userDeviceProfileRDZ(const char* key, const char* typeName)
    : OV5userDeviceProfile(key, typeName) {
    CreateSettings();
    AddRadioPort(this);
    CreateScript();
    UnassignAll(this);
}

OV5userDeviceProfileTWC::OV5userDeviceProfileTWC(const char* key, const char* typeName)
    : OV5userDeviceProfile(key, typeName) {
    static constexpr Setting kSettings[] = {
        {"Encoder", 2, -5},
        {"ButtonMode", 81, -1},
        {"ScreenMode", 82, 0},
        {"ScreenStartup", 83, -1},
    };
    AddValues(CreateSettings(), kSettings);
    CreateScript();
    AddNumberedValues(CreateButtonFunctions(1), 6);
    CreateAudioProfile(kBeltpackFields, headset_range, 1);
    UnassignAll(this);
    AddButtonStatus(this, 1, 6);
}

OV5userDeviceProfileLineInOut::OV5userDeviceProfileLineInOut(const char* key, const char* typeName)
    : OV5userDeviceProfile(key, typeName) {
    // The side tone is muted on the new path before UnassignAll withdraws the path's values.
    CreateAudioProfile(kLineFields, kLineRanges, 1)->MuteSidetone();
    UnassignAll(this);
    // Set last, so that the steps above are not blocked by it. After this, UpdateFromJson and the
    // profiles' null-delete both leave the profile alone.
    SetNoUpdateFromJson(true);
}

#pragma once
// The audio settings of one audio path of a device profile ("AudioProfile"
// children "1" and "2"). Which settings a path offers depends on the device
// (a list of field numbers); the gain range depends on the selected input
// source (a table of source ranges).
#include <cstdint>

#include "jsObject.h"

class jsValue;
class OV5audioLevelControl;

extern const char* const _jsTYPE_OV5userDeviceAudioProfile;

// One entry {source, minimum gain, maximum gain}; a table ends with source 255.
struct OV5userDeviceAudioProfileSourceRange {
    int32_t source;
    int32_t minimum;
    int32_t maximum;
};

constexpr int32_t kSourceRangeEnd = 255;

// The range of a headset input; the table of a profile created without one.
extern const OV5userDeviceAudioProfileSourceRange headset_range[];
// The range of every source that a table does not list.
extern const OV5userDeviceAudioProfileSourceRange generator_range;

// Field numbers; each child's property address is its field number.
enum OV5audioField {
    kAudioActive = 0,
    kAudioSource = 1,
    kAudioGain = 2,
    kAudioCompressor = 3,
    kAudioGateThreshold = 4,
    kAudioGateHold = 5,
    kAudioOutputLimiter = 6,
    kAudioHeadsetBias = 7,
    kAudioMicPower = 8,
    kAudioSpeakerDim = 10,
    kAudioLineOutLevel = 11,
    kAudioSpeakerLevel = 12,
    kAudioHeadsetLevel = 13,
    kAudioSideTone = 14,
    kAudioMainLevel = 15,
    kAudioFieldCount = 16,
};
constexpr int kAudioFieldsEnd = -1;

class OV5userDeviceAudioProfile : public jsObject {
public:
    static constexpr int kPropertyRange = 32;

    // n: the path number (key and address (n - 1) * 32); fields: field numbers
    // ending with -1 (unknown numbers are skipped); ranges: source-range table
    // ending with source 255, or null for the headset range. The table is not
    // copied: it must outlive the profile (the tables are static).
    OV5userDeviceAudioProfile(int n, const int* fields, const OV5userDeviceAudioProfileSourceRange* ranges);
    ~OV5userDeviceAudioProfile() override;

    // A new "Source" moves "Gain" into that source's range.
    void OnChanged(jsObject* origin) override;

    // The table entry for `source`, or generator_range.
    const OV5userDeviceAudioProfileSourceRange& GetSourceRange(int source) const;
    // Turns "SideTone" off (when the path has one).
    void MuteSidetone();
    // Withdraws every value, as a new or reloaded device profile does. The
    // gain keeps its range: no source was chosen, the device's own applies.
    void WithdrawAll();

    // The value of a field number, null when the path does not offer it.
    jsValue* Field(int field) const;
    jsValue* Source() const { return m_Source; }
    OV5audioLevelControl* Gain() const { return m_Gain; }
    const OV5userDeviceAudioProfileSourceRange* Ranges() const { return m_Ranges; }

    // Key of a field number, null for numbers that do not exist.
    static const char* FieldKey(int field);

private:
    void MoveGainToSource(bool moveValue);

    const OV5userDeviceAudioProfileSourceRange* m_Ranges;
    jsValue* m_Source = nullptr;
    OV5audioLevelControl* m_Gain = nullptr;
    jsValue* m_SideTone = nullptr;
    bool m_Withdrawing = false;
};

jsDECLARE_TYPE(OV5userDeviceAudioProfile);

#include "OV5userDeviceAudioProfile.h"

#include <climits>

#include "OV5audioLevels.h"
#include "OV5configContext.h"
#include "OV5numberedCollection.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5userDeviceAudioProfile = "OV5userDeviceAudioProfile";

const OV5userDeviceAudioProfileSourceRange headset_range[] = {{0, 30, 60}, {kSourceRangeEnd, 0, 0}};
const OV5userDeviceAudioProfileSourceRange generator_range = {-1, -24, 12};

namespace {
enum class FieldKind { Value, LevelControl };

struct FieldSpec {
    const char* key;  // null: the number does not exist
    FieldKind kind;
    int minimum;
    int maximum;
    int initial;
};

// Indexed by field number.
constexpr FieldSpec kFields[kAudioFieldCount] = {
    {"Active", FieldKind::Value, 0, INT_MAX, 0},           {"Source", FieldKind::Value, -100, INT_MAX, -100},
    {"Gain", FieldKind::LevelControl, 30, 60, 0},          {"Compressor", FieldKind::Value, 0, INT_MAX, 0},
    {"GateThreshold", FieldKind::Value, -100, INT_MAX, 0}, {"GateHold", FieldKind::Value, 0, INT_MAX, 0},
    {"OutputLimiter", FieldKind::Value, -100, INT_MAX, 0}, {"HeadsetBias", FieldKind::Value, 0, INT_MAX, 0},
    {"MicPower", FieldKind::Value, 0, INT_MAX, 0},         {nullptr, FieldKind::Value, 0, 0, 0},
    {"SpeakerDim", FieldKind::Value, -99, INT_MAX, 0},     {"LineOutLevel", FieldKind::LevelControl, -40, 0, 0},
    {"SpeakerLevel", FieldKind::LevelControl, -40, 0, 0},  {"HeadsetLevel", FieldKind::LevelControl, -40, 0, 0},
    {"SideTone", FieldKind::LevelControl, -40, 0, 0},      {"MainLevel", FieldKind::LevelControl, -40, 12, 0},
};

const FieldSpec* SpecOf(int field) {
    if (field < 0 || field >= kAudioFieldCount || !kFields[field].key) return nullptr;
    return &kFields[field];
}

const OV5userDeviceAudioProfileSourceRange* FindEntry(const OV5userDeviceAudioProfileSourceRange* table, int source) {
    for (; table && table->source != kSourceRangeEnd; ++table)
        if (table->source == source) return table;
    return nullptr;
}

int Middle(const OV5userDeviceAudioProfileSourceRange& range) {
    return range.minimum + (range.maximum - range.minimum) / 2;
}
}  // namespace

OV5userDeviceAudioProfile::OV5userDeviceAudioProfile(int n, const int* fields,
                                                     const OV5userDeviceAudioProfileSourceRange* ranges)
    : jsObject(CreateKey(n, 0).c_str(), nullptr, _jsTYPE_OV5userDeviceAudioProfile),
      m_Ranges(ranges ? ranges : headset_range) {
    SetPropertyAddress(static_cast<unsigned>((n - 1) * kPropertyRange), kPropertyRange);
    for (const int* f = fields; f && *f != kAudioFieldsEnd; ++f) {
        const FieldSpec* spec = SpecOf(*f);
        if (!spec) continue;
        jsValue* value = nullptr;
        if (spec->kind == FieldKind::LevelControl) {
            int minimum = spec->minimum;
            int maximum = spec->maximum;
            // The gain starts in the range of source 0, the path's usual input:
            // a line input's gain must not start at a headset's 30..60.
            if (*f == kAudioGain) {
                if (const auto* base = FindEntry(m_Ranges, 0)) {
                    minimum = base->minimum;
                    maximum = base->maximum;
                }
            }
            value = new OV5audioLevelControl(spec->key, nullptr, minimum, maximum, true);
        } else {
            value = new jsValue(spec->key, nullptr, nullptr, spec->minimum, spec->maximum);
            if (spec->initial != 0) value->SetDefault(spec->initial);
        }
        AddChild(value)->SetPropertyAddress(static_cast<unsigned>(*f), 0);
        if (*f == kAudioSource)
            m_Source = value;
        else if (*f == kAudioGain)
            m_Gain = static_cast<OV5audioLevelControl*>(value);
        else if (*f == kAudioSideTone)
            m_SideTone = value;
    }
}

OV5userDeviceAudioProfile::~OV5userDeviceAudioProfile() = default;

const char* OV5userDeviceAudioProfile::FieldKey(int field) {
    const FieldSpec* spec = SpecOf(field);
    return spec ? spec->key : nullptr;
}

jsValue* OV5userDeviceAudioProfile::Field(int field) const {
    const char* key = FieldKey(field);
    if (!key) return nullptr;
    jsObject* child = const_cast<OV5userDeviceAudioProfile*>(this)->FindChildByKey(key);
    return child->IsEmpty() ? nullptr : static_cast<jsValue*>(child);
}

const OV5userDeviceAudioProfileSourceRange& OV5userDeviceAudioProfile::GetSourceRange(int source) const {
    const auto* entry = FindEntry(m_Ranges, source);
    return entry ? *entry : generator_range;
}

void OV5userDeviceAudioProfile::MuteSidetone() {
    if (m_SideTone) m_SideTone->SetInt(OV5audioLevelControl::kOffAlias);
}

void OV5userDeviceAudioProfile::WithdrawAll() {
    m_Withdrawing = true;
    for (jsObject* c = GetFirstChild(); c; c = c->GetNext())
        if (c->HasPropertyAddress()) c->Unassign();
    m_Withdrawing = false;
}

void OV5userDeviceAudioProfile::OnChanged(jsObject* origin) {
    if (origin == m_Source && m_Source && m_Gain && !m_Withdrawing) {
        OV5configContext* root = ConfigRootOf(this);
        MoveGainToSource(root == nullptr || !root->IsLoading());
    }
}

// The gain keeps its distance from the bottom of source 0's range, moved into
// the new source's range; a gain that does not fit goes to the middle. While a
// configuration is being loaded the stored gain is kept as it was saved, but
// the range still follows the source: a profile that is not loaded from JSON
// itself (a line in/out user's) gets its range from nowhere else.
void OV5userDeviceAudioProfile::MoveGainToSource(bool moveValue) {
    if (m_Source->IsUnassigned()) {
        m_Gain->SetMin(0);
        m_Gain->SetMax(0);
        m_Gain->Changed(m_Gain, 0);
        return;
    }
    const auto& range = GetSourceRange(m_Source->Get());
    const auto& base = GetSourceRange(0);
    const long long gain = m_Gain->Get();
    long long moved = gain - base.minimum + range.minimum;
    if (gain < base.minimum || moved > range.maximum) moved = Middle(range);

    const bool rangeChanged = m_Gain->GetMin() != range.minimum || m_Gain->GetMax() != range.maximum;
    m_Gain->SetMin(range.minimum);
    m_Gain->SetMax(range.maximum);
    // The range is part of the gain's JSON text: a new range alone is a change.
    const bool valueChanged = moveValue && m_Gain->SetInt(static_cast<int>(moved));
    if (rangeChanged && !valueChanged) m_Gain->Changed(m_Gain, 0);
}

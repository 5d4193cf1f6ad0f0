/*
 * Builds the line input and output node of a device profile and the mode node of a line in/out
 * user. The base node lays out an "Input" block at address 0 and an "Output" block at 8, and keeps
 * a member record in the group its input's Assign names, passing the input's level to it. The mode
 * node also references the user's channels and the "LineInOut" device profile. Its OnChanged
 * copies the assigns to channels 1 and 2 and every other value to audio profile 1, and
 * TakeFromChannelsAndProfile copies the other way. m_Guard keeps the change notices these copies
 * raise from starting further copies.
 */
#include "OV5userLineInOut.h"

#include <climits>

#include "OV5addressMap.h"
#include "OV5audioLevels.h"
#include "OV5configContext.h"
#include "OV5groups.h"
#include "OV5id.h"
#include "OV5members.h"
#include "OV5numberedCollection.h"
#include "OV5userDeviceAudioProfile.h"
#include "OV5userAddressedNodes.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5userLineInOut = "OV5userLineInOut";
const char* const _jsTYPE_OV5userLineInOutMode = "OV5userLineInOutMode";

namespace {
// Each block's Assign id takes address 0 of that block, ahead of the values at 1 and up.
OV5id* AddAssign(jsObject* parent) {
    OV5id* assign = parent->AddChild(new OV5id("Assign", nullptr, kIdNoneGroup));
    assign->SetPropertyAddress(0, 0);
    return assign;
}

// Copies a value, or withdraws the target when the source is withdrawn.
void CopyValue(jsValue* target, jsValue* source) {
    // A null side, such as a field the audio profile lacks, leaves the target untouched.
    if (!target || !source) return;
    if (source->IsUnassigned())
        target->Unassign();
    else
        target->SetInt(source->Get());
}

// The channel must have a child with this key; the lookup result is used unchecked.
void SetChannelValue(jsObject* channel, const char* key, int value) { channel->FindChildByKey(key)->SetInt(value); }
}  // namespace

// ---------------------------------------------------------------------------
// OV5userLineInOut

OV5userLineInOut::OV5userLineInOut(const char* typeName, int memberType, const char* parentId)
    : jsObject("LineInOut", nullptr, typeName),
      m_Member(this),
      m_MemberType(memberType),
      m_ParentId(parentId ? parentId : "") {
    OV5setAddressBlock(this, OV5addressMap::kLineInOut);

    m_Input = OV5addBlock(this, "Input", 0, 8);
    m_InputAssign = AddAssign(m_Input);
    // The -6..24 range lasts only until CopyToAudioProfile puts the profile's gain range in its
    // place.
    m_InputGain = OV5addValue(m_Input, "Gain", 1, -6, 24);
    m_InputGain->AddRangeOutput(true);
    m_InputCompressor = OV5addValue(m_Input, "Compressor", 2);
    m_InputGateThreshold = OV5addValue(m_Input, "GateThreshold", 3, -100);
    m_InputGateHold = OV5addValue(m_Input, "GateHold", 4);
    m_InputSource = OV5addValue(m_Input, "Source", 5, -100);
    m_InputAudioLevel = m_Input->AddChild(new OV5audioLevel("audioLevel", nullptr, nullptr));

    m_Output = OV5addBlock(this, "Output", 8, 8);
    m_OutputAssign = AddAssign(m_Output);
    m_OutputLevel = OV5addLevelControl(m_Output, "Level", 1, -36, 12);
    m_OutputLoopback = OV5addLevelControl(m_Output, "Loopback", 2, -62, 0);
    m_OutputLimiter = OV5addValue(m_Output, "Limiter", 3, -62);
    m_OutputAudioLevel = m_Output->AddChild(new OV5audioLevel("audioLevel", nullptr, nullptr));
}

OV5userLineInOut::~OV5userLineInOut() = default;

// Only the next UpdateInputMember, run on the next change of the input's Assign, uses the new
// identity; an existing record is left as it is.
void OV5userLineInOut::SetMemberIdentity(int memberType, const char* parentId) {
    m_MemberType = memberType;
    m_ParentId = parentId ? parentId : "";
}

void OV5userLineInOut::OnChanged(jsObject* origin) {
    // Only the input has a member record; the output's Assign plays no part here.
    if (origin == m_InputAssign) UpdateInputMember();
}

// The input's group gets a member record for this line input, so that the
// group shows who feeds it. A record left in a group the input no longer
// feeds would show a member that is gone: it is deleted.
void OV5userLineInOut::UpdateInputMember() {
    OV5group* group = jsCast<OV5group>(m_InputAssign->NamedObject(IsGroupId));
    OV5members* target = group != nullptr ? group->Members() : nullptr;
    jsObject* current = m_Member.Get();
    // A record that lives anywhere but the target's members, including when there is no target, is
    // deleted before the new one is looked up.
    if (current && current->GetParent() != target && !current->IsDeleted()) current->Delete();
    if (!target || m_ParentId.empty()) {
        m_Member.Assign(nullptr);
        return;
    }
    m_Member.Assign(target->FindMember(m_MemberType, m_ParentId.c_str(), 0, this, true));
}

void OV5userLineInOut::OnAudioLevel(int level) {
    // The value goes on to the member record only when the input's level reports a change.
    if (!m_InputAudioLevel->SetLevel(level)) return;
    if (OV5member* member = jsCast<OV5member>(m_Member.Get())) member->AudioLevel()->SetLevel(level);
}

// ---------------------------------------------------------------------------
// OV5userLineInOutMode

OV5userLineInOutMode::OV5userLineInOutMode()
    : OV5userLineInOut(_jsTYPE_OV5userLineInOutMode), m_Channels(this), m_DeviceProfile(this) {}

OV5userLineInOutMode::~OV5userLineInOutMode() = default;

void OV5userLineInOutMode::AddChannelsRef(jsObject* channels) {
    // A null channels object clears the reference and sets no modes.
    m_Channels.Assign(channels);
    if (!channels) return;
    for (jsObject* channel = channels->GetFirstChild(); channel; channel = channel->GetNext()) {
        SetChannelValue(channel, "ChannelMode", 0);
        SetChannelValue(channel, "ListenMode", 3);
        SetChannelValue(channel, "CallMode", 0);
        SetChannelValue(channel, "CueMode", 1);
    }
    // Channel 1 carries the line input into its group, channel 2 the group to the line output.
    SetChannelValue(channels->FindChildByKey("1"), "ChannelMode", 4);
    SetChannelValue(channels->FindChildByKey("2"), "TalkMode", 0);
}

void OV5userLineInOutMode::AddDeviceProfileRef(jsObject* profile) {
    // When the check fails, the error is reported only inside a configuration, and m_DeviceProfile
    // keeps whatever it referenced before.
    if (!profile || profile->FindChildByKey("AudioProfile")->IsEmpty()) {
        if (OV5configContext* root = ConfigRootOf(this))
            root->ThrowError(OV5errorCode::kNoAudioProfile, this, "No audio profile");
        return;
    }
    m_DeviceProfile.Assign(profile);
    CopyToAudioProfile();
}

void OV5userLineInOutMode::OnChanged(jsObject* origin) {
    // Set while a copy runs, so that notices raised by writes into the channels or the profile do
    // not start another copy.
    if (m_Guard) return;
    // The live levels change many times a second and concern neither the
    // channels nor the profile.
    if (origin == m_InputAudioLevel || origin == m_OutputAudioLevel) return;
    m_Guard = true;
    OV5userLineInOut::OnChanged(origin);
    // Any other value change copies the whole set to the audio profile, not just the value that
    // changed.
    if (origin == m_InputAssign || origin == m_OutputAssign)
        CopyAssignsToChannels();
    else
        CopyToAudioProfile();
    m_Guard = false;
}

void OV5userLineInOutMode::CopyAssignsToChannels() {
    jsObject* channels = m_Channels.Get();
    if (!channels) return;
    channels->FindChildByKey("1/Assign")->SetInt(m_InputAssign->Get());
    channels->FindChildByKey("2/Assign")->SetInt(m_OutputAssign->Get());
}

OV5userDeviceAudioProfile* OV5userLineInOutMode::AudioProfile() const {
    jsObject* profile = m_DeviceProfile.Get();
    if (!profile) return nullptr;
    // Null when the profile has no audio profile "1" or it is of another type.
    jsObject* audio = profile->FindChildByKey("AudioProfile/1");
    return jsCast<OV5userDeviceAudioProfile>(audio);
}

void OV5userLineInOutMode::CopyToAudioProfile() {
    auto* audio = AudioProfile();
    if (!audio) return;
    // The caller's flag is restored, so a call from inside OnChanged leaves the guard set until
    // OnChanged clears it.
    const bool guarded = m_Guard;
    m_Guard = true;

    CopyValue(audio->Field(kAudioSource), m_InputSource);
    CopyValue(audio->Field(kAudioCompressor), m_InputCompressor);
    CopyValue(audio->Field(kAudioGain), m_InputGain);
    CopyValue(audio->Field(kAudioGateHold), m_InputGateHold);
    CopyValue(audio->Field(kAudioGateThreshold), m_InputGateThreshold);
    CopyValue(audio->Field(kAudioMainLevel), m_OutputLevel);
    if (jsValue* limiter = audio->Field(kAudioOutputLimiter)) {
        // The minimum is widened to -62, the lower end of the output's Limiter range, so the
        // copied value is not clamped.
        limiter->SetMin(-62);
        CopyValue(limiter, m_OutputLimiter);
    }
    if (jsValue* sideTone = audio->Field(kAudioSideTone)) {
        // Set to -62..0, the Loopback range, before the value is copied.
        sideTone->SetMin(-62);
        sideTone->SetMax(0);
        CopyValue(sideTone, m_OutputLoopback);
    }
    // The input shows the gain the device gets: the profile's range, and the
    // value after the profile clamped it. The range goes first so that the
    // value is not clamped by the input's previous range.
    if (jsValue* gain = audio->Field(kAudioGain)) {
        const bool rangeChanged = m_InputGain->GetMin() != gain->GetMin() || m_InputGain->GetMax() != gain->GetMax();
        m_InputGain->SetMin(gain->GetMin());
        m_InputGain->SetMax(gain->GetMax());
        const bool valueChanged = gain->IsUnassigned() ? false : m_InputGain->SetInt(gain->Get());
        // A range change with an unchanged value still raises a notice. For example, with a value
        // of 5 and a new range of -12..12 replacing -6..24, SetInt reports no change, so Changed
        // tells watchers about the new range.
        if (rangeChanged && !valueChanged) m_InputGain->Changed(m_InputGain, 0);
    }
    m_Guard = guarded;
}

void OV5userLineInOutMode::TakeFromChannelsAndProfile() {
    const bool guarded = m_Guard;
    // Without the guard, setting the input's Assign would copy the still stale output Assign over
    // channel 2 before it is read. Setting Source would likewise write stale values into the
    // profile.
    m_Guard = true;
    if (jsObject* channels = m_Channels.Get()) {
        m_InputAssign->SetInt(channels->FindChildByKey("1/Assign")->GetInt(0));
        m_OutputAssign->SetInt(channels->FindChildByKey("2/Assign")->GetInt(0));
    }
    if (auto* audio = AudioProfile()) {
        CopyValue(m_InputSource, audio->Field(kAudioSource));
        CopyValue(m_InputCompressor, audio->Field(kAudioCompressor));
        CopyValue(m_InputGateHold, audio->Field(kAudioGateHold));
        CopyValue(m_InputGateThreshold, audio->Field(kAudioGateThreshold));
        if (jsValue* gain = audio->Field(kAudioGain)) {
            // The range first, so that the value is not clamped by the old one.
            m_InputGain->SetMin(gain->GetMin());
            m_InputGain->SetMax(gain->GetMax());
            CopyValue(m_InputGain, gain);
        }
        // Unlike CopyToAudioProfile, this copies Limiter and Loopback without touching their
        // ranges.
        CopyValue(m_OutputLevel, audio->Field(kAudioMainLevel));
        CopyValue(m_OutputLimiter, audio->Field(kAudioOutputLimiter));
        CopyValue(m_OutputLoopback, audio->Field(kAudioSideTone));
    }
    m_Guard = guarded;
}

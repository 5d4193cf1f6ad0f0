#pragma once
// Line input and output of a device profile ("LineInOut"), and the line in/out
// mode node that a line in/out user (Mode -1) carries under its user node.
//
// The mode node keeps three places in step: its own "Input"/"Output" values
// (what the front end edits), the user's first two channels (channel 1 talks
// to the input's group, channel 2 listens to the output's group) and audio
// profile 1 of the user's "LineInOut" device profile (what devices receive).
#include <string>

#include "jsObject.h"

class OV5id;
class jsValue;
class OV5audioLevel;
class OV5audioLevelControl;
class OV5userDeviceAudioProfile;

extern const char* const _jsTYPE_OV5userLineInOut;
extern const char* const _jsTYPE_OV5userLineInOutMode;

class OV5userLineInOut : public jsObject {
public:
    // memberType and parentId identify the member record that the input makes
    // in the group it is assigned to; with an empty parentId no record is made
    // (a line in/out user's input reaches its group through channel 1).
    explicit OV5userLineInOut(const char* typeName = _jsTYPE_OV5userLineInOut, int memberType = 0,
                              const char* parentId = "");
    ~OV5userLineInOut() override;

    void OnChanged(jsObject* origin) override;

    // The input's level; a rise is passed to the member record in the input's group.
    void OnAudioLevel(int level);
    const std::string& ParentId() const { return m_ParentId; }
    void SetMemberIdentity(int memberType, const char* parentId);

    jsObject* Input() const { return m_Input; }
    jsObject* Output() const { return m_Output; }
    OV5id* InputAssign() const { return m_InputAssign; }
    jsValue* InputGain() const { return m_InputGain; }
    jsValue* InputCompressor() const { return m_InputCompressor; }
    jsValue* InputGateThreshold() const { return m_InputGateThreshold; }
    jsValue* InputGateHold() const { return m_InputGateHold; }
    jsValue* InputSource() const { return m_InputSource; }
    OV5audioLevel* InputAudioLevel() const { return m_InputAudioLevel; }
    OV5id* OutputAssign() const { return m_OutputAssign; }
    OV5audioLevelControl* OutputLevel() const { return m_OutputLevel; }
    OV5audioLevelControl* OutputLoopback() const { return m_OutputLoopback; }
    jsValue* OutputLimiter() const { return m_OutputLimiter; }
    OV5audioLevel* OutputAudioLevel() const { return m_OutputAudioLevel; }
    // The member record in the input's group, null when there is none.
    jsObject* Member() const { return m_Member.Get(); }

protected:
    void UpdateInputMember();

    jsObjectRef m_Member;
    int m_MemberType;
    std::string m_ParentId;

    jsObject* m_Input = nullptr;
    OV5id* m_InputAssign = nullptr;
    jsValue* m_InputGain = nullptr;
    jsValue* m_InputCompressor = nullptr;
    jsValue* m_InputGateThreshold = nullptr;
    jsValue* m_InputGateHold = nullptr;
    jsValue* m_InputSource = nullptr;
    OV5audioLevel* m_InputAudioLevel = nullptr;
    jsObject* m_Output = nullptr;
    OV5id* m_OutputAssign = nullptr;
    OV5audioLevelControl* m_OutputLevel = nullptr;
    OV5audioLevelControl* m_OutputLoopback = nullptr;
    jsValue* m_OutputLimiter = nullptr;
    OV5audioLevel* m_OutputAudioLevel = nullptr;
};

// The line in/out of a line in/out user. Key "LineInOut", like the profile
// section it mirrors.
//
// Use (by the user when its Mode becomes -1):
//     auto* mode = user->AddChild(new OV5userLineInOutMode());
//     mode->Link(channels, deviceProfiles->FindOrCreateLineInOut());
//     mode->SetMask(1);          // SetMask(0) hides it again when Mode leaves -1
// Link() is AddChannelsRef() followed by AddDeviceProfileRef(); both may also
// be called on their own. The mode node must be linked into the tree (so that
// its path can be reported) before AddDeviceProfileRef(). It holds references
// only: deleting the channels or the profile unlinks them.
class OV5userLineInOutMode : public OV5userLineInOut {
public:
    OV5userLineInOutMode();
    ~OV5userLineInOutMode() override;

    void OnChanged(jsObject* origin) override;

    // Sets every channel to the fixed modes of a line in/out user and remembers
    // the channels: input "Assign" feeds channel 1, output "Assign" channel 2.
    void AddChannelsRef(jsObject* channels);
    // Remembers the "LineInOut" device profile and copies the input and output
    // values into its audio profile 1. A profile without an "AudioProfile"
    // section reports error 5 "No audio profile" and is not linked.
    void AddDeviceProfileRef(jsObject* profile);
    void Link(jsObject* channels, jsObject* profile) {
        AddChannelsRef(channels);
        AddDeviceProfileRef(profile);
    }
    // The reverse of the copying: the input and output take their values
    // from the channels and the profile. A line in/out user loaded from the
    // binary image gets them only there; without this, the next change of
    // the mode node would overwrite them with the node's stale values.
    void TakeFromChannelsAndProfile();

    jsObject* Channels() const { return m_Channels.Get(); }
    jsObject* DeviceProfile() const { return m_DeviceProfile.Get(); }

private:
    void CopyAssignsToChannels();
    void CopyToAudioProfile();
    OV5userDeviceAudioProfile* AudioProfile() const;

    bool m_Guard = false;
    jsObjectRef m_Channels;
    jsObjectRef m_DeviceProfile;
};

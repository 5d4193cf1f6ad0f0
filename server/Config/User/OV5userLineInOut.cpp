#include "OV5userLineInOut.h"

const char* const _jsTYPE_OV5userLineInOut = "OV5userLineInOut";
const char* const _jsTYPE_OV5userLineInOutMode = "OV5userLineInOutMode";

// The input and output nodes are being built; these bodies keep the interface usable meanwhile.
OV5userLineInOut::OV5userLineInOut(const char* typeName, int memberType, const char* parentId)
    : jsObject("LineInOut", nullptr, typeName), m_Member(this), m_Group(this), m_MemberType(memberType),
      m_ParentId(parentId ? parentId : "") {
    SetPropertyAddress(kPropertyAddress, kPropertyRange);
}
OV5userLineInOut::~OV5userLineInOut() = default;
void OV5userLineInOut::OnChanged(jsObject*) {}
void OV5userLineInOut::OnAudioLevel(int) {}
void OV5userLineInOut::SetMemberIdentity(int memberType, const char* parentId) {
    m_MemberType = memberType;
    m_ParentId = parentId ? parentId : "";
}
void OV5userLineInOut::UpdateInputMember() {}

OV5userLineInOutMode::OV5userLineInOutMode()
    : OV5userLineInOut(_jsTYPE_OV5userLineInOutMode), m_Channels(this), m_DeviceProfile(this) {}
OV5userLineInOutMode::~OV5userLineInOutMode() = default;
void OV5userLineInOutMode::OnChanged(jsObject*) {}
void OV5userLineInOutMode::AddChannelsRef(jsObject* channels) { m_Channels.Assign(channels); }
void OV5userLineInOutMode::AddDeviceProfileRef(jsObject* profile) { m_DeviceProfile.Assign(profile); }
void OV5userLineInOutMode::CopyAssignsToChannels() {}
void OV5userLineInOutMode::CopyToAudioProfile() {}
jsObject* OV5userLineInOutMode::AudioProfile() const { return nullptr; }

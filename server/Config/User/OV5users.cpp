/*
 * Builds a user node and keeps its channel count, line in/out node and status in step with its
 * values. The constructor adds the parts and child collections and sets m_Constructed last, so
 * OnChanged ignores changes until all members exist. A Mode change runs ApplyMode, which resizes
 * the channels and enables, links or masks the line in/out node. A change of any descendant keyed
 * "status" recomputes the user's status from the channel statuses. OV5users creates one OV5user
 * per key, up to kLimit members.
 */
#include "OV5users.h"

#include <climits>
#include <string>

#include "OV5audioLevels.h"
#include "OV5flexList.h"
#include "OV5id.h"
#include "OV5statusPriority.h"
#include "OV5userChannels.h"
#include "OV5userDeviceProfiles.h"
#include "OV5userDevices.h"
#include "OV5userLineInOut.h"
#include "OV5userSettings.h"
#include "OV5userSpecialChannels.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5users = "OV5users";
const char* const _jsTYPE_OV5user = "OV5user";

OV5user::OV5user(const char* key) : OV5numberedMember(key, _jsTYPE_OV5user) {
    SetSyncFrom(true);
    SetCheckFrom(true);
    m_MyId = AddPart(new jsString("myId", this));
    m_MyId->SetString(key);
    m_Name = AddPart(new jsString("Name", this), kMaskConfig | kMaskLive);
    // The default name is derived from the key: key "7" gives "User 7".
    m_Name->SetString((std::string("User ") + key).c_str());
    m_DisplayName = AddPart(new jsString("DisplayName", this));
    // Mode runs from kLineInOutMode (-1) to 10.
    m_Mode = AddPart(new jsValue("Mode", this, nullptr, kLineInOutMode, 10), kMaskConfig | kMaskLive);
    m_Badge = AddPart(new jsValue("badge", this, nullptr, 0, INT_MAX), kMaskLive, false);
    m_Status = AddPart(new jsValue("status", this, nullptr, -100, INT_MAX), kMaskConfig, false);
    m_Status->SetNoUpdateFromJson(true);
    m_Description = AddPart(new jsString("Description", this));
    m_Color = AddPart(new jsValue("Color", this, nullptr, 0, INT_MAX));
    m_Devices = AddChild(new OV5userDevices());
    m_AudioLevel = AddChild(new OV5audioLevel("audioLevel", this, nullptr));
    // The channels start at the default count; ApplyMode resizes them later.
    m_Channels = AddChild(new OV5userChannels(OV5userChannels::kDefaultChannels));
    m_SpecialChannels = AddChild(new OV5userSpecialChannels());
    m_DeviceProfiles = AddChild(new OV5userDeviceProfiles());
    m_Settings = AddChild(new OV5userSettings());
    m_Security = AddChild(new OV5userSecuritySettings());
    m_FlexList = AddChild(new OV5flexList(this));
    m_Constructed = true;
}

OV5user::~OV5user() = default;

unsigned OV5user::ChannelCountForMode(int mode) {
    // Mode n from 1 to 9 adds n × 24 channels to the default count; a line in/out user has two.
    constexpr int kLargeModeFirst = 1;
    constexpr int kLargeModeLast = 9;
    constexpr unsigned kChannelsPerMode = 24;
    constexpr unsigned kLineInOutChannels = 2;
    // Examples: mode 2 gives 48 + kDefaultChannels. Modes 0 and 10 fall through to
    // kDefaultChannels.
    if (mode >= kLargeModeFirst && mode <= kLargeModeLast)
        return static_cast<unsigned>(mode) * kChannelsPerMode + OV5userChannels::kDefaultChannels;
    if (mode == kLineInOutMode) return kLineInOutChannels;
    return OV5userChannels::kDefaultChannels;
}

void OV5user::OnChanged(jsObject* origin) {
    if (!m_Constructed) return;
    HandleTextChange(origin, "User");
    if (origin == m_Mode) ApplyMode();
    if (origin == m_Status) return;
    // The key is created once and compared by pointer with the key g_jsKeys returns for "status".
    static const char* const statusKey = g_jsKeys.CreateKey("status");
    if (origin->GetKey() == statusKey) UpdateStatusFromChannels();
}

void OV5user::ApplyMode() {
    const int mode = m_Mode->Get();
    m_Channels->SetChannelCount(ChannelCountForMode(mode));
    if (mode != kLineInOutMode) {
        // On leaving line in/out mode the node is kept with mask 0, so a later return reuses it.
        if (m_LineInOutMode != nullptr) m_LineInOutMode->SetMask(0);
        return;
    }
    if (m_LineInOutMode == nullptr) m_LineInOutMode = AddChild(new OV5userLineInOutMode());
    // Links that went away (a deleted profile) are made again.
    if (m_LineInOutMode->Channels() == nullptr) m_LineInOutMode->AddChannelsRef(m_Channels);
    if (m_LineInOutMode->DeviceProfile() == nullptr)
        m_LineInOutMode->AddDeviceProfileRef(m_DeviceProfiles->FindOrCreateLineInOut());
    m_LineInOutMode->SetMask(kMaskConfig);
}

void OV5user::UpdateStatusFromChannels() {
    int status = 0;
    // Starts from status 0. A channel replaces it only with a strictly higher priority, so among
    // equal priorities the lowest-numbered channel wins. Unlike SetStatus, this can also lower the
    // status.
    int priority = OV5statusPriority(status);
    const unsigned count = m_Channels->GetChannelCount();
    for (unsigned n = 1; n <= count; ++n) {
        const int channelStatus = m_Channels->FindById(static_cast<int>(n))->Status()->Get();
        const int channelPriority = OV5statusPriority(channelStatus);
        if (channelPriority > priority) {
            status = channelStatus;
            priority = channelPriority;
        }
    }
    m_Status->SetInt(status);
}

void OV5user::OnDelete() {
    // Deleting the settings also runs their OnDelete, which releases the room member record.
    m_Channels->Delete();
    m_Settings->Delete();
    if (m_LineInOutMode != nullptr) m_LineInOutMode->Delete();
}

void OV5user::RefSubcribtion(jsObject* owner, bool /*removed*/) {
    // The type is compared by name pointer. A change of the device list is reported so that
    // "devices" is refreshed.
    if (owner != nullptr && owner->GetTypeName() == _jsTYPE_OV5device && m_Devices != nullptr)
        m_Devices->Changed(m_Devices, 0);
}

OV5userChannel* OV5user::FindChannel(int n) const { return m_Channels->FindById(n); }

jsObject* OV5user::FindDeviceProfile(int type) const { return m_DeviceProfiles->FindDeviceProfile(type); }

bool OV5user::CheckPincode(int pincode) const {
    // A stored PIN that GetPincode maps to 0 counts as no PIN, and any input is then accepted.
    const int own = m_Security->GetPincode();
    return own == 0 || own == pincode;
}

void OV5user::SetStatus(int status) {
    // Status only rises here; only UpdateStatusFromChannels can lower it.
    if (OV5statusPriority(status) > OV5statusPriority(m_Status->Get())) m_Status->SetInt(status);
}

void OV5user::OnAudioLevel(int level) { m_AudioLevel->SetLevel(level); }

// Keys are limited by kLimit (3000).
OV5users::OV5users() : OV5numberedCollection("Users", _jsTYPE_OV5users, _jsTYPE_OV5user, kLimit) {
    SetSyncFrom(true);
    SetCheckFrom(true);
}

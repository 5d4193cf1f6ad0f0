#pragma once
// A device operated by one person at a time (a beltpack, a wall panel, a
// station, one port of an interface): it follows a configuration user chosen
// by "UserId", so that the user's channels, special channels, settings,
// security settings and flex list appear in the device's subtree and through
// its property addresses on the device. It answers the device's user logins,
// shows in "badge" whether the device still matches its user, and passes
// audio levels on to its channels, settings and parent device.
#include "OV5device.h"
#include "OV5userChannels.h"
#include "OV5userSettings.h"
#include "OV5userSpecialChannels.h"

class OV5audioLevel;
class OV5flexList;
class OV5id;
class OV5user;
class OV5userLineInOut;

extern const char* const _jsTYPE_OV5deviceUserChannels;
extern const char* const _jsTYPE_OV5deviceUserSpecialChannels;
extern const char* const _jsTYPE_OV5deviceUserSettings;
extern const char* const _jsTYPE_OV5deviceUserSecuritySettings;

// A channel of a device user: follows the user's channel of the same number.
class OV5deviceUserChannel : public OV5userChannel {
public:
    explicit OV5deviceUserChannel(int number);
    ~OV5deviceUserChannel() override;

    void OnChanged(jsObject* origin) override;
    void OnDelete() override;
    void RefChanged(jsObject* source, bool deleted) override;
    void UpdateStatus() override;
    // A channel that assigns what its user channel assigns leaves the member record to it.
    bool AddMember() override { return !m_InSync; }
    int ParentType() const override { return 1; }
    void UpdateMembers() override;
    void OnAudioLevel(int level) override;

    void SetUser(OV5user* user);
    OV5userChannel* UserChannel() const;
    // The channel assigns something: audio levels reach it.
    bool AssignsAudio() const;

private:
    jsObjectRef m_UserChannel;
    bool m_UpdatingMembers = false;
};

class OV5deviceUserChannels : public jsObject {
public:
    explicit OV5deviceUserChannels(unsigned count);

    void OnDelete() override;
    bool CheckFromObject(jsObject* other) override;
    virtual void CreateChannels(unsigned count);

    void SetUser(OV5user* user);
    void OnAudioLevel(int level);
    // A channel's "Assign" changed: the channels that take levels are found anew.
    void AssignmentChanged() { m_AudibleValid = false; }
    OV5deviceUserChannel* FindById(int n) const;
    unsigned Count() const { return static_cast<unsigned>(m_Channels.size()); }
    // Every channel assigns what its user channel assigns, or follows none.
    bool IsInSync() const;

private:
    std::vector<OV5deviceUserChannel*> m_Channels;
    // The channels that assign something, in channel order: a level arrives
    // with every status packet, and most of the channels assign nothing, so
    // their nodes are not visited each time.
    std::vector<OV5deviceUserChannel*> m_Audible;
    bool m_AudibleValid = false;
};

class OV5deviceUserSpecialChannelProgram : public OV5userSpecialChannelProgram {
public:
    explicit OV5deviceUserSpecialChannelProgram(bool programSource);
};
class OV5deviceUserSpecialChannelAnnounce : public OV5userSpecialChannelAnnounce {
public:
    OV5deviceUserSpecialChannelAnnounce();
};
class OV5deviceUserSpecialChannelEmergency : public OV5userSpecialChannelEmergency {
public:
    OV5deviceUserSpecialChannelEmergency();
};
class OV5deviceUserSpecialChannelDirect : public OV5userSpecialChannelDirect {
public:
    OV5deviceUserSpecialChannelDirect();
};

class OV5deviceUserSpecialChannels : public OV5userSpecialChannels {
public:
    explicit OV5deviceUserSpecialChannels(bool programSource);
    jsObject* FindById(int) { return nullptr; }
};

class OV5deviceUserSettings : public OV5userSettings {
public:
    OV5deviceUserSettings();
    ~OV5deviceUserSettings() override;

    void OnDelete() override;
    void RefChanged(jsObject* source, bool deleted) override;
    int ParentType() const override { return 1; }
    // The device's room record hangs below its user's record in the same room.
    void UpdateRoomMembership() override;
    void OnAudioLevel(int level) override;
    void SetUser(OV5user* user);

private:
    jsObjectRef m_User;
};

class OV5deviceUserSecuritySettings : public OV5userSecuritySettings {
public:
    OV5deviceUserSecuritySettings();
};

class OV5deviceUser : public OV5device {
public:
    // The badge is checked this long after the last change that may make the device differ from its user.
    static constexpr unsigned kBadgeCheckMs = 500;
    // Without an audio level for this long the device is no longer heard.
    static constexpr unsigned kAudioHeardMs = 5000;
    // Test devices make up a level this often.
    static constexpr unsigned kTestLevelMs = 100;

    OV5deviceUser(unsigned id, unsigned type, const char* typeName, unsigned channelCount, bool programSource);
    ~OV5deviceUser() override;

    void OnChanged(jsObject* origin) override;
    void OnDelete() override;
    void UpdateFromJson(const rapidjson::Value& json) override;
    void UpdateConnectionStatus() override;
    void LoadUser(unsigned index, OVtlv* request) override;
    void HandleAudioLevel(int level) override;
    bool CheckChangedFlags() override;
    void OnTimer(unsigned elapsedMs) override;
    bool IsDetected() override;
    bool OnPropertyReceived(unsigned address, int value, unsigned char* data) override;
    void DummyDevice(bool on) override;
    void InitializeFlags() override;
    // Follows the user's device profile (families); none when the user is cleared.
    virtual void OnLoadUser(OV5user* user);

    void ClearUser();
    void SyncThisToUser(unsigned) {}

    OV5user* User() const;
    OV5id* UserId() const { return m_UserId; }
    OV5deviceUserChannels* Channels() const { return m_Channels; }
    OV5deviceUserSpecialChannels* SpecialChannels() const { return m_SpecialChannels; }
    OV5deviceUserSettings* Settings() const { return m_Settings; }
    OV5deviceUserSecuritySettings* Security() const { return m_Security; }
    OV5audioLevel* AudioLevel() const { return m_AudioLevel; }
    OV5flexList* FlexList() const { return m_FlexList; }
    bool IsUserChanged() const { return m_UserChanged; }
    bool IsBadgeCheckPending() const { return m_CheckPending; }

protected:
    jsObject* CreateLineInOutMode() override;
    // The saved settings and then the saved user, as an assignment from a front end sends it.
    void SendSavedSettings() override;
    // "Channels" and "DeviceProfile" of the device: families build the profile after the base.
    void MarkReady() { m_Ready = true; }

private:
    void FollowUser();
    void StartBadgeCheck();
    void RecomputeStatus();
    void SendUserCommand(unsigned command, int mode);
    void Answer(unsigned command, const unsigned char* tag4, int tag7, bool withTag5, bool withTag7);

    OV5id* m_UserId;
    OV5deviceUserChannels* m_Channels;
    OV5deviceUserSpecialChannels* m_SpecialChannels;
    OV5deviceUserSettings* m_Settings;
    OV5deviceUserSecuritySettings* m_Security;
    OV5audioLevel* m_AudioLevel;
    jsValue* m_SyncToUser;
    OV5flexList* m_FlexList;

    jsObjectRef m_User;
    bool m_Ready = false;
    bool m_Clearing = false;
    bool m_UserChanged = false;
    bool m_CheckPending = false;
    unsigned m_CheckCountdown = 0;
    unsigned m_AudioCountdown = 0;
    bool m_TestDevice = false;
    unsigned m_TestCountdown = 0;
    unsigned m_Random = 0;
};

// The line input and output of a Polystation station, as a device of its own
// that is never shown: it passes its audio level to the station profile's
// line-in/out section.
class OV5deviceLineInOut : public OV5device {
public:
    OV5deviceLineInOut(unsigned id, OV5deviceUser* owner, OV5userLineInOut* lineInOut);

    void RefChanged(jsObject*, bool) override {}
    void HandleAudioLevel(int level) override;
    unsigned GetDeviceData(OV5_CONFIG_SERVER_DEVICE_PART*, unsigned) override { return 0; }

    OV5audioLevel* AudioLevel() const { return m_AudioLevel; }
    OV5device* Owner() const;

private:
    jsObjectRef m_Owner;
    jsObjectRef m_LineInOut;
    OV5audioLevel* m_AudioLevel;
};

jsDECLARE_TYPE(OV5deviceUserChannel);
jsDECLARE_TYPE(OV5deviceUserChannels);

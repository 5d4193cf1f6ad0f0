#pragma once
// The users of the configuration, keyed by number 1..3000: the people who log
// in on intercom devices, with their channels, special channels, device
// profiles, settings, security settings and favourite identifiers.
#include "OV5binaryImage.h"
#include "OV5id.h"
#include "OV5numberedCollection.h"

class OV5audioLevel;
class OV5binaryStore;
class OV5flexList;
class OV5userChannel;
class OV5userChannels;
class OV5userDevices;
class OV5userDeviceProfiles;
class OV5userLineInOutMode;
class OV5userSecuritySettings;
class OV5userSettings;
class OV5userSpecialChannels;

extern const char* const _jsTYPE_OV5users;
extern const char* const _jsTYPE_OV5user;

class OV5user : public OV5numberedMember {
public:
    static constexpr int kLineInOutMode = -1;

    explicit OV5user(const char* key);
    ~OV5user() override;

    void OnChanged(jsObject* origin) override;
    // Deleting a user takes its membership records in groups and rooms along.
    void OnDelete() override;
    // A device that starts or stops using the user shows up in "devices".
    void RefSubcribtion(jsObject* owner, bool removed) override;
    unsigned ObjectId() const override { return UserIdOf(static_cast<unsigned>(m_Number)); }

    // Channel n, null outside 1..channel count.
    OV5userChannel* FindChannel(int n) const;
    // The first device profile of that type (OV5deviceProfileType), or null.
    jsObject* FindDeviceProfile(int type) const;
    // True when the user has no PIN code or `pincode` is it.
    bool CheckPincode(int pincode) const;
    // Takes `status` only when it ranks above the current status.
    void SetStatus(int status);
    void OnAudioLevel(int level);
    // Channels a user of that Mode has: 32, Mode x 24 + 32 for 1..9, 2 for -1.
    static unsigned ChannelCountForMode(int mode);
    // The smallest Mode (0 or 1..9) whose channels include channel n.
    static int ModeHoldingChannel(unsigned n);

    // Binary image: adds the user's record, tagged with its number, to
    // destination 1 of the users' pool store, its parts pooled in their own
    // destinations. False when a part did not fit.
    bool AddToBinary(OV5binaryStore* store);
    // Reads such a record back; references are resolved through the
    // (read-only) store.
    bool LoadFromBinary(OVtlv* record, OV5binaryStore* store);

    jsString* MyId() const { return m_MyId; }
    jsValue* Mode() const { return m_Mode; }
    jsString* Description() const { return m_Description; }
    OV5userDevices* Devices() const { return m_Devices; }
    OV5audioLevel* AudioLevel() const { return m_AudioLevel; }
    OV5userChannels* Channels() const { return m_Channels; }
    OV5userSpecialChannels* SpecialChannels() const { return m_SpecialChannels; }
    OV5userDeviceProfiles* DeviceProfiles() const { return m_DeviceProfiles; }
    OV5userSettings* Settings() const { return m_Settings; }
    OV5userSecuritySettings* Security() const { return m_Security; }
    OV5flexList* FlexList() const { return m_FlexList; }
    // The line in/out mode node; null until the user first becomes a line in/out user.
    OV5userLineInOutMode* LineInOutMode() const { return m_LineInOutMode; }

private:
    void ApplyMode();
    void LoadModeFromBinary(OVtlv* record);
    void UpdateStatusFromChannels();

    bool m_Constructed = false;
    OV5userLineInOutMode* m_LineInOutMode = nullptr;
    jsString* m_MyId = nullptr;
    jsValue* m_Mode = nullptr;
    jsString* m_Description = nullptr;
    OV5userDevices* m_Devices = nullptr;
    OV5audioLevel* m_AudioLevel = nullptr;
    OV5userChannels* m_Channels = nullptr;
    OV5userSpecialChannels* m_SpecialChannels = nullptr;
    OV5userDeviceProfiles* m_DeviceProfiles = nullptr;
    OV5userSettings* m_Settings = nullptr;
    OV5userSecuritySettings* m_Security = nullptr;
    OV5flexList* m_FlexList = nullptr;
};

class OV5users : public OV5numberedCollection, public OV5binarySection {
public:
    static constexpr unsigned kLimit = 3000;
    OV5users();
    jsObject* NewMember(const char* key) override { return new OV5user(key); }

    // The image's user record: the users' pool store (destination 1 the user
    // records, the others their pooled channels, settings and profile parts).
    bool AddToBinary(OVtlv* section) override;
    bool LoadFromBinary(OVtlv* section) override;
};

jsDECLARE_TYPE(OV5user);

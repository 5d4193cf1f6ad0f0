#pragma once
// The small top-level nodes that describe the configuration as a whole:
// settings, state, status bar, the front end's monitor selection and the
// per-connection access level.
#include <cstdint>
#include <string>

#include "OV5binaryImage.h"
#include "OV5configAccessLevel.h"
#include "OV5configMonitor.h"
#include "OV5configState.h"
#include "OV5configStatusColor.h"
#include "OV5statusPriority.h"
#include "OV5configStatusbar.h"
#include "OV5constants.h"
#include "OV5timeStamp.h"
#include "Uuid.h"
#include "jsObject.h"

class jsString;
class jsUuid;
class jsValue;
class jsIpAddress;
class OV5config;
class OV5configId;
class OVtlv;

extern const char* const _jsTYPE_OV5configSettings;

// "Settings": name, identity, password hashes, sample rate, multicast group,
// status colours and time stamps of the configuration.
class OV5configSettings : public jsObject, public OV5binarySection {
public:
    // Text numbers devices ask for (relative to 4032).
    static constexpr unsigned kStatusColorText = 1;
    // Command that carries the configuration information to every device.
    static constexpr unsigned kConfigInformationCommand = 0xF0FE;

    // `root` is the configuration that makes this node; it answers while the node hangs in its tree.
    explicit OV5configSettings(OV5config* root = nullptr);
    ~OV5configSettings() override;

    void OnChanged(jsObject* origin) override;
    // Members name children; only those that accept JSON change. The identity
    // and the password hashes change only while a whole configuration is
    // loaded. While a master's message is applied, "savedAtTimestamp" stays
    // as it is.
    void UpdateFromJson(const rapidjson::Value& json) override;

    // Gives a new configuration its identity, a random multicast group, its
    // sample rate (8000, 16000, 32000 or 48000, else 32000) and password hashes.
    void UpdateConfig(const std::string& configId, unsigned sampleRate, const std::string& configPassword,
                      const std::string& adminPassword);
    void SetCreatedAtTimeStamp(OV_TIMESTAMP stamp);
    void SetSavedAtTimeStamp(OV_TIMESTAMP stamp);
    void SetBinaryTimeStamp(OV_TIMESTAMP stamp);

    // ---- password hashes ----
    // MD5 of the key's first half, the identity (16 bytes), the password and the key's second half.
    static Uuid CalculatePasswordHash(const std::string& password, uint64_t configId,
                                      const ov5constants::HashInfo& info);
    // The configuration-password hash for another configuration (joining it).
    static Uuid CalculateJoinPasswordHash(const std::string& password, uint64_t configId);
    bool CheckConfigPassword(const std::string& password);
    bool CheckAdminPassword(const std::string& password);
    // The given text equals the stored hash text exactly.
    bool CheckConfigPasswordHash(const std::string& hashText);
    bool CheckAdminPasswordHash(const std::string& hashText);
    // No password of that kind is set: the stored hash is the empty password's.
    bool CheckDefaultConfigPassword();
    bool CheckDefaultAdminPassword();
    // Payload {"oldPassword":..., "newPassword":...}. A missing or wrong old
    // password reports error 2 with the password's path and changes nothing.
    bool ChangeConfigPassword(const rapidjson::Value& payload);
    bool ChangeAdminPassword(const rapidjson::Value& payload);
    // The 16 hash bytes; false and zeros when no configuration password is set.
    bool GetConfigPasswordHash(unsigned char* hash16);
    std::string GetConfigPasswordHashString();

    // ---- what devices get ----
    // The configuration information block, closed with its end byte; false when it does not fit.
    bool GetConfigInformationTlv(OVtlv& container);
    void SendConfigInformatrionToDevices();
    // Writes the settings record as the record with tag 1 of `section` (the
    // image's first section); false when it does not fit.
    bool AddToBinary(OVtlv& section);
    // Reads the record with tag 1 of `section`; the identity only when asked.
    // False when the section holds no settings record.
    bool LoadFromBinary(OVtlv& section, bool takeIdentifier);
    // The image's part: the settings record of the first section. Loading
    // takes the identity along, so that the image compiles back unchanged.
    bool AddToBinary(OVtlv* section) override;
    bool LoadFromBinary(OVtlv* section) override;
    // Text `id` for devices; only 1, the status colour record, has data.
    int GetTextAtId(unsigned id, unsigned char* buffer, unsigned size);

    jsString* Name() const { return m_Name; }
    jsString* Description() const { return m_Description; }
    OV5configId* ConfigId() const { return m_ConfigId; }
    jsUuid* ConfigPassword() const { return m_ConfigPassword; }
    jsValue* ConfigPasswordSet() const { return m_ConfigPasswordSet; }
    jsUuid* AdminPassword() const { return m_AdminPassword; }
    jsValue* AdminPasswordSet() const { return m_AdminPasswordSet; }
    jsValue* SampleRate() const { return m_SampleRate; }
    jsIpAddress* MulticastAddress() const { return m_MulticastAddress; }
    OV5configStatusColor* Colors() const { return m_Colors; }
    jsString* TechPincode() const { return m_TechPincode; }
    OV5timeStamp* CreatedAt() const { return m_CreatedAt; }
    OV5timeStamp* SavedAt() const { return m_SavedAt; }
    OV5timeStamp* BinaryTimestamp() const { return m_BinaryTimestamp; }

    // The "...PasswordSet" flags as the stored hashes say (a slave held its
    // master's while it followed it).
    void RefreshPasswordSetFlags();

private:
    OV5config* Root();
    // "configId", the two password hashes and their "...PasswordSet" flags.
    bool IsIdentityOrPassword(const jsObject* child) const;
    Uuid HashOf(const std::string& password, const ov5constants::HashInfo& info);
    bool IsDefault(jsUuid* stored, const ov5constants::HashInfo& info);
    bool ChangePassword(const rapidjson::Value& payload, jsUuid* stored, const ov5constants::HashInfo& info);
    // A new identity after a change of the sample rate or multicast group.
    void RenewIdentity(OV5config& root);
    void LoadPasswordHash(OVtlv& record, unsigned tag, jsUuid* stored, const ov5constants::HashInfo& info);

    bool m_Updating = false;  // the settings change themselves: OnChanged leaves those changes alone
    jsString* m_Name;
    jsString* m_Description;
    OV5configId* m_ConfigId;
    jsUuid* m_ConfigPassword;
    jsValue* m_ConfigPasswordSet;
    jsUuid* m_AdminPassword;
    jsValue* m_AdminPasswordSet;
    jsValue* m_SampleRate;
    jsIpAddress* m_MulticastAddress;
    OV5configStatusColor* m_Colors;
    jsString* m_TechPincode;
    OV5timeStamp* m_CreatedAt;
    OV5timeStamp* m_SavedAt;
    OV5timeStamp* m_BinaryTimestamp;
    OV5config* m_Root;
};

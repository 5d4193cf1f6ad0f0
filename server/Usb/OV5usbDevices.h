#pragma once
// "UsbDevices": the beltpacks attached over USB as the front end sees them.
// The hardware side reports each device in TLV messages keyed by the device
// key (serial number x 65536 + device type); a node per key shows its
// identity and status and programs the device's name, key and radio settings.
// Every operation here runs with the configuration mutex held.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OV5collection.h"
#include "OV5usbPackets.h"

class OVtlv;
class OV5configContext;
class OV5usbHardwareSink;
class OV5usbWirelessClients;
class jsIpAddress;
class jsString;
class jsValue;

extern const char* const _jsTYPE_OV5usbDevices;
extern const char* const _jsTYPE_OV5usbDevice;

using OV5usbKeyId = std::array<unsigned char, 16>;

// What the nodes reach outside the tree: the hardware side that sends their
// programming data, the wireless clients of the DECT beltpacks, and the test
// for the server's own address (a device reports the address of the server it
// is attached to). Owned by whoever joins model and manager; set before the
// threads run.
struct OV5usbLinks {
    OV5usbHardwareSink* hardware = nullptr;
    OV5usbWirelessClients* clients = nullptr;
    std::function<bool(uint32_t)> isOwnAddress;
};

// The device types that have a model here.
enum OV5usbDeviceType : int {
    kOV5usbTypeWBPZ = 321,
    kOV5usbTypeWBPZF = 322,
    kOV5usbTypeWBPNCBRS = 325,
    kOV5usbTypeWBPNCBRSF = 326
};

// Status values shared with the hardware side.
enum OV5usbStatus : int {
    kUsbConnected = 12,
    kUsbUpdating = 20,
    kUsbBootMode = 21,
    kUsbDisconnected = -1,
    kUsbRestarting = -6,
};

class OV5usbDevices;

// One device. Its class follows the device type; all share the type name
// "OV5usbDevice" so that "keys" lists them.
class OV5usbDevice : public jsObject {
public:
    // Programming data is sent this many times at most ...
    static constexpr int kProgramTries = 10;
    // ... the first time this long after the change, then at this interval.
    static constexpr unsigned kProgramFirstMs = 500;
    static constexpr unsigned kProgramRetryMs = 100;

    OV5usbDevice(unsigned deviceKey, int deviceType, const char* deviceName);
    ~OV5usbDevice() override;

    void OnChanged(jsObject* origin) override;

    // ---- what a device family adds ----
    // Records of its own in the programming TLV.
    virtual void InfoExtra(OVtlv& programming);
    // The family's countdowns.
    virtual void OnUsbDeviceTimer(unsigned elapsedMs);
    // The device's information TLV (what its type-1 packet carries).
    virtual void HandleInfoTLV(OVtlv& info);
    // The device reported a change of its status.
    virtual void OnDisconnect();
    virtual bool IsBootMode() const { return false; }

    // One record of a message from the hardware side (the data under this
    // device's key): 1 information, 2 acknowledgement, 18 status, 19 the
    // outcome of the last firmware update.
    void HandleTLV(OVtlv& record);
    void HandleStatusTLV(OVtlv& status);
    // "lastUpdate": cleared while an update runs, then its result ("done" or
    // "failed"), why it failed, and when it ended (seconds since 1970).
    void HandleUpdateTLV(OVtlv& update);
    // Takes over the last update's outcome of the node this one replaces.
    void TakeLastUpdate(OV5usbDevice& other);
    // Arms the programming retries.
    void InfoProgram();
    // Sends the programming data once.
    void InfoProgramSend();
    // False over kOV5usbMaxKey bytes and for the models that take no key; an empty
    // key tells the device to drop its own. `keyName`: the server's name of
    // the key, to which the identifier the device reports once it took the
    // key is traced.
    bool ProgramEncryptionKey(const unsigned char* key, unsigned length, const OV5usbKeyId* keyName = nullptr);
    // The device reported this key identifier; whether the keys were compared.
    bool EncryptionUpdate(const OV5usbKeyId& keyId);
    // The identifier the device reported for the key it was last given, and
    // that key's name; once.
    std::optional<std::pair<OV5usbKeyId, OV5usbKeyId>> TakeLearnedKeyName();
    void SetStatus(int status);
    void SetEncryptionStatus(int status);
    void OnTimer(unsigned elapsedMs);

    unsigned DeviceKey() const { return m_DeviceKey; }
    unsigned DeviceId() const { return m_DeviceId; }
    int Status();
    int DeviceType();
    std::string Name();
    // The model's name ("deviceName").
    std::string DeviceNameText();
    const OV5usbKeyId& KeyId() const { return m_KeyId; }
    bool HasKeyId() const;
    // Sends left of the armed programming (0: none armed).
    int ProgramTriesLeft() const { return m_ProgramTries; }
    unsigned ChangeCount() const { return m_ChangeCount; }

protected:
    OV5usbDevices* Devices();
    OV5usbLinks* Links();
    OV5configContext* Root();
    jsString* NameNode() const { return m_Name; }

private:
    // Texts from the device: the first `limit` characters, cut at a zero byte.
    void SetFirmwareName(const std::string& text);
    // A name the device reported; an empty one keeps the model name.
    void SetDeviceName(const std::string& name);

    unsigned m_DeviceKey;
    unsigned m_DeviceId = 0;
    jsString* m_MyId;
    jsString* m_Name;
    jsValue* m_Status;
    jsString* m_DeviceName;
    jsValue* m_DeviceType;
    jsString* m_DeviceIdText;
    jsValue* m_FirmwarePlatform;
    jsString* m_Hostname;
    jsIpAddress* m_HostIpAddress;
    jsValue* m_SerialNumber;
    jsString* m_FirmwareName;
    jsValue* m_EncryptionStatus;
    jsString* m_EncryptionTimestamp;
    jsString* m_UpdateResult;
    jsString* m_UpdateReason;
    jsValue* m_UpdateTime;

    // The key to program: none pending (0), "none" (-1: drop the device's
    // key) or its bytes.
    int m_KeyLength = 0;
    std::array<unsigned char, kOV5usbMaxKey> m_Key = {};
    OV5usbKeyId m_KeyId = {};
    unsigned m_ChangeCount = 0;
    int m_ProgramTries = 0;
    unsigned m_ProgramCountdown = 0;
    // The name of the key being programmed; once the device took it, the
    // identifier it reports next is traced to that name. Once it took the
    // removal of its key, its next report without a key identifier means it
    // holds none.
    std::optional<OV5usbKeyId> m_KeyName;
    enum class KeyTaken { None, Key, Removal } m_KeyTaken = KeyTaken::None;
    std::optional<std::pair<OV5usbKeyId, OV5usbKeyId>> m_LearnedKeyName;
};

// The beltpack Z field (322).
class OV5usbDeviceWBPZF : public OV5usbDevice {
public:
    static constexpr int kType = kOV5usbTypeWBPZF;
    explicit OV5usbDeviceWBPZF(unsigned deviceKey);
};

// A device in its boot loader, or one of unknown type.
class OV5usbDeviceBootmode : public OV5usbDevice {
public:
    explicit OV5usbDeviceBootmode(unsigned deviceKey);
    bool IsBootMode() const override { return true; }
};

class OV5usbDevices : public OV5collection {
public:
    OV5usbDevices();

    void SetLinks(OV5usbLinks* links) { m_Links = links; }
    OV5usbLinks* Links() const { return m_Links; }

    // A message of the hardware side: one record per device key.
    void HandleTLV(OVtlv& tlv);
    // The node for that key, made and attached; null for types without a model.
    OV5usbDevice* CreateDevice(unsigned deviceKey, bool bootMode);
    OV5usbDevice* FindDeviceById(unsigned deviceId);
    OV5usbDevice* FindDeviceByTypeAndSerialKey(unsigned deviceKey);
    void OnTimer(unsigned elapsedMs);
    void RemoveOffline();
    void SetAllEncryptionStatus(int status);
    // For the status bar: the devices connected or lost, and those lost.
    void GetCount(int& total, int& lost);
    // The key identifiers of the devices that count in the network-wide key
    // comparison: running devices of the models that take keys.
    std::vector<OV5usbKeyId> KeyIdsForCheck();
    // Programs a key into the device named by its key text; false when there
    // is none or it refuses.
    bool ProgramKey(const std::string& address, const unsigned char* key, unsigned length,
                    const OV5usbKeyId* keyName = nullptr);
    // What devices reported for the keys they were given, with the keys' names.
    std::vector<std::pair<OV5usbKeyId, OV5usbKeyId>> TakeLearnedKeyNames();
    // Test devices of each model, for front-end work without beltpacks.
    int CreateDummyDevices();

    std::vector<OV5usbDevice*> Members();

private:
    OV5usbLinks* m_Links = nullptr;
};

jsDECLARE_TYPE(OV5usbDevices);

#pragma once
// The device families: what each model adds to the device base and to the
// device user. Single-user models and port devices are one table-driven class
// (which device profile they carry, which profile of their user they follow,
// which extra nodes they have); multi-port devices and bridges another. The
// few models with behaviour of their own (wireless beltpacks, stations with a
// line-in/out companion, the antenna) derive from these.
#include <memory>
#include <string>
#include <vector>

#include "OV5deviceUser.h"

class OV5userDeviceProfile;
class OV5wirelessPeer;

extern const char* const _jsTYPE_OV5deviceWireless;

// ---- single-user models and ports ----

// The profile class a device carries as its "DeviceProfile".
enum class OV5profileKind : uint8_t {
    BPY,
    BPZ,
    BPZRadio,  // the variant whose "Dect" section holds the radio identity
    WPHeadset,
    WPSpeaker,
    WPNoAudio,
    WPZ,
    PSD,
    PSZ,
    MRK,
    RDZ,
    FourWire,
    FourWireNoGpio,
    TwoWire,
    TWC,
};

// Which profile of its user a device follows.
enum class OV5profileFollow : uint8_t {
    None,              // keeps its own
    Fixed,             // the row's profile type
    FourWireOrLineIn,  // the four-wire profile, or the line-in/out profile for a line-in/out user
};

// Extra nodes and traits, or-ed together.
enum OV5userFamilyTrait : unsigned {
    kTraitBatteryZ = 1u << 0,          // "Battery", variant 0
    kTraitBatteryCBRS = 1u << 1,       // "Battery", variant 1
    kTraitWireless = 1u << 2,          // "Wireless"
    kTraitMicroSettings = 1u << 3,     // "ScreenTime", "LedIntensity", "LedTime" in the profile's settings
    kTraitLineInOut = 1u << 4,         // a line-in/out device
    kTraitExtendable = 1u << 5,        // may have channels its user lacks
    kTraitCompanionChild = 1u << 6,    // Polystation desk and rack stations
    kTraitCompanionSibling = 1u << 7,  // Polystation Z
    kTraitWirelessClient = 1u << 8,    // wireless beltpack Z
};

struct OV5userFamilyRow {
    const char* className;
    unsigned type;         // ports only: the registry gives the others
    const char* typeName;  // ports only
    unsigned channels;
    bool programSource;
    OV5profileKind profile;
    OV5profileFollow follow;
    int profileType;  // followed with OV5profileFollow::Fixed
    unsigned traits;
};

// The row of a single-user model or port class; null when it has none.
const OV5userFamilyRow* FindUserFamily(const char* className);

class OV5deviceUserFamily : public OV5deviceUser {
public:
    OV5deviceUserFamily(const OV5userFamilyRow& row, unsigned id, unsigned type, const char* typeName, OVtlv* nameData);

    void OnLoadUser(OV5user* user) override;
    bool IsLineInOutDevice() override { return (m_Row.traits & kTraitLineInOut) != 0; }
    bool IsExtendable() override { return (m_Row.traits & kTraitExtendable) != 0; }

    const OV5userFamilyRow& Row() const { return m_Row; }
    OV5userDeviceProfile* Profile() const { return m_Profile; }

protected:
    const OV5userFamilyRow& m_Row;
    OV5userDeviceProfile* m_Profile;
};

// What beltpacks and antennas tell the wireless client or access point that
// stands for them in the configuration's wireless pools.
class OV5wirelessPeer {
public:
    virtual ~OV5wirelessPeer() = default;
    virtual void OnConnect(bool connected, OV5device* device) = 0;
    virtual void SetName(const char* name) = 0;
    virtual void UpdateConnectedAntenna(unsigned rpn) = 0;
    virtual void UpdateConnectedPool(const char* pool) = 0;
    virtual void SetDectRegion(int region) = 0;
    virtual bool OnDeviceData(unsigned command, const unsigned char* data, unsigned length) = 0;
    // The peer's node, which a device holds its reference on.
    virtual jsObject* PeerNode() = 0;
};

// The configuration's "WirelessClients" and "WirelessAccessPoints": they find
// or create the peer of a device.
class OV5wirelessDirectory {
public:
    virtual ~OV5wirelessDirectory() = default;
    virtual OV5wirelessPeer* CreatePeer(unsigned id, unsigned type, const char* typeName, const char* name) = 0;
};

// The wireless client of a beltpack or the access point of an antenna, from
// the configuration the device is in; null while it is in none.
OV5wirelessPeer* CreateWirelessClient(jsObject* device, unsigned id, unsigned type, const char* typeName,
                                      const char* name);
OV5wirelessPeer* CreateWirelessAccessPoint(jsObject* device, unsigned id, unsigned type, const char* typeName,
                                           const char* name);

// "Wireless": the radio link of a wireless beltpack.
class OV5deviceWireless : public jsObject {
public:
    OV5deviceWireless();
    void OnDisconnect() {}
};

class OV5deviceWBPZbase : public OV5deviceUserFamily {
public:
    OV5deviceWBPZbase(const OV5userFamilyRow& row, unsigned id, unsigned type, const char* typeName, OVtlv* nameData);
    void OnChanged(jsObject* origin) override;
    void OnConnect(bool connected) override;
    void OnDisconnect() override;
    // Its client is found or made once the beltpack is in a configuration.
    void OnParentChanged() override;
    // Null when it has none (any more).
    OV5wirelessPeer* Client() const;

private:
    void OnClientRef(jsObject*, bool) {}
    jsObjectRef m_Client;
};

// Polystation desk and rack stations own their line-in/out companion as a
// child; a Polystation Z places it beside itself in the device list and takes
// it along when it goes.
class OV5devicePolystation : public OV5deviceUserFamily {
public:
    OV5devicePolystation(const OV5userFamilyRow& row, unsigned id, unsigned type, const char* typeName,
                         OVtlv* nameData);
    ~OV5devicePolystation() override;
    void OnParentChanged() override;
    void OnDelete() override;
    // Null when there is none (any more).
    OV5deviceLineInOut* Companion() const;

private:
    // A companion waiting for the station's place in the device list is owned
    // here; once attached it is only referred to, for it may go on its own.
    OV5deviceLineInOut* m_Pending = nullptr;
    jsObjectRef m_Companion;
};

// ---- multi-port devices and bridges ----

enum class OV5multiSettings : uint8_t { TFT, Mi, TWC };

struct OV5multiFamilyRow {
    const char* className;
    OV5multiSettings settings;
    std::vector<const char*> ports;  // port classes in port order
    bool combinedBadge;
    unsigned bridgePorts;  // non-zero: a bridge with that many ports and no port devices
};

const OV5multiFamilyRow* FindMultiFamily(const char* className);

class OV5deviceMulti : public OV5device {
public:
    OV5deviceMulti(const OV5multiFamilyRow& row, unsigned id, unsigned type, const char* typeName, OVtlv* nameData);

    void OnDelete() override;
    void HandleAudioLevel(int level) override;
    void SetName(const char* text) override;
    void OnTimer(unsigned elapsedMs) override;
    bool IsMultiDevice() override { return m_Row.bridgePorts == 0; }
    bool IsBridgeDevice() override { return m_Row.bridgePorts != 0; }
    void AddChildren() override;
    void CheckChildBadges() override;
    void AddChild(int port, OV5device* device);
    using jsObject::AddChild;

    // The id port n (1-based) gets.
    unsigned PortId(unsigned n) const { return n >= 1 && n <= m_PortIds.size() ? m_PortIds[n - 1] : 0; }
    // Port n's device, null when it is gone.
    OV5device* Port(unsigned n);

private:
    const OV5multiFamilyRow& m_Row;
    jsObject* m_Children;
    OV5audioLevel* m_AudioLevel;
    std::vector<unsigned> m_PortIds;
};

class OV5deviceBridgePort : public jsObject {
public:
    explicit OV5deviceBridgePort(unsigned index);
    void OnChanged(jsObject* origin) override;
    // Binds the device that "deviceId" names to the bridge.
    void LinkToDevice();
    jsValue* DeviceId() const { return m_DeviceId; }
    unsigned Number() const { return m_Number; }

private:
    unsigned m_Number;
    jsValue* m_DeviceId;
};

class OV5deviceBridgePorts : public jsObject {
public:
    // Links that failed because the device did not exist yet are tried again this often.
    static constexpr unsigned kRetryMs = 2000;

    explicit OV5deviceBridgePorts(unsigned count);
    void ForceOffline();
    void OnTimer(unsigned elapsedMs);
    OV5deviceBridgePort* Port(unsigned n) const { return n >= 1 && n <= m_Ports.size() ? m_Ports[n - 1] : nullptr; }

private:
    unsigned m_Countdown = kRetryMs;
    std::vector<OV5deviceBridgePort*> m_Ports;
};

// ---- antenna ----

class OV5deviceAntZ : public OV5device {
public:
    static constexpr unsigned kType = 898;
    OV5deviceAntZ(unsigned id, OVtlv* nameData);
    void OnChanged(jsObject* origin) override;
    void OnConnect(bool connected) override;
    bool OnCommandReceived(unsigned command, unsigned char* data, unsigned length) override;
    // The antenna stays when its network item goes: the access point shows it.
    void RefChanged(jsObject*, bool) override {}
    // Its access point is found or made once the antenna is in a configuration.
    void OnParentChanged() override;
    // Null when it has none (any more).
    OV5wirelessPeer* AccessPoint() const;

private:
    void OnAccessPointRef(jsObject*, bool) {}
    jsObjectRef m_AccessPoint;
    jsValue* m_Country;
};

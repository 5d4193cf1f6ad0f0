#pragma once
// How a device itself reaches a cloud service: its cloud settings and its
// remote connection ports. They are configuration data the device holds; the
// server shows them and exchanges them with the device as TLV containers.
#include "OV5numberedSettings.h"

class OVtlv;
class jsIpAddress;
class jsString;
class jsValue;

extern const char* const _jsTYPE_OV5cloudSettings;
extern const char* const _jsTYPE_OV5remoteConnectionSettings;
extern const char* const _jsTYPE_OV5cloudPorts;

// "CloudSettings": the device's cloud mode, the service's name and addresses.
class OV5cloudSettings : public jsObject {
public:
    static constexpr unsigned kPropertyAddress = 496;
    // A device keeps names of at most this many bytes.
    static constexpr unsigned kDnsNameLimit = 63;

    explicit OV5cloudSettings(jsObject* parent = nullptr);

    // A container of `tag` in `out`: 1 Mode, 2 DnsName, 3 Primary, 4 Secondary.
    bool ToTlv(OVtlv& out, unsigned tag);
    // The same tags back from a container's records; absent tags keep their values.
    void FromTlv(OVtlv& in);
    // A change inside is one change of the whole settings at the owner.
    void OnChanged(jsObject* origin) override;

    jsValue* Mode() const { return m_Mode; }
    jsString* DnsName() const { return m_DnsName; }

private:
    jsValue* m_Mode;
    jsString* m_DnsName;
    jsIpAddress* m_Primary;
    jsIpAddress* m_Secondary;
};

// One remote connection port of a device, keyed by its port number.
class OV5remoteConnectionSettings : public jsObject {
public:
    static constexpr unsigned kPropertyAddress = 480;
    static constexpr int kCloudMode = 3;
    // Cloud identifiers and passwords travel as their first 8 bytes.
    static constexpr unsigned kShortTextLimit = 8;

    explicit OV5remoteConnectionSettings(const char* key, jsObject* parent = nullptr);

    // A container of `tag` (the port number when -1): 1 ConnectionMode; in
    // cloud mode 4 CloudId, otherwise 2 IpAddress and 3 UdpPort; then 5
    // Password, 6 SendBufferSize, 7 ReceiveBufferSize.
    bool ToTlv(OVtlv& out, int tag);
    void FromTlv(OVtlv& in);
    void OnChanged(jsObject* origin) override;

private:
    jsValue* m_ConnectionMode;
    jsIpAddress* m_IpAddress;
    jsValue* m_UdpPort;
    jsString* m_CloudId;
    jsString* m_Password;
    jsValue* m_SendBufferSize;
    jsValue* m_ReceiveBufferSize;
};
jsDECLARE_TYPE(OV5remoteConnectionSettings);

// "Ports": the remote connection ports of a device.
class OV5cloudPorts : public OV5numberedSettings<OV5remoteConnectionSettings> {
public:
    // A device has few ports; what a datagram can create stays within this.
    static constexpr int kMaxPorts = 32;
    static constexpr unsigned kMaxPortNumber = 65535;

    explicit OV5cloudPorts(jsObject* parent = nullptr);

    OV5remoteConnectionSettings* FindPort(unsigned number, bool create) { return Find(number, create); }
    int PortCount() { return Count(); }

private:
    OV5remoteConnectionSettings* NewSettings(const char* key) override;
};

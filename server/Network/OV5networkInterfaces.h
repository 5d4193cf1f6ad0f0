#pragma once
// The network interfaces of a device as its network information reports them
// and as the server sends them back: per interface whether it takes its
// address automatically, and otherwise its address, netmask and gateway.
#include "OV5numberedSettings.h"

class OVtlv;
class jsIpAddress;
class jsValue;

extern const char* const _jsTYPE_OV5networkInterfaces;
extern const char* const _jsTYPE_OV5networkInterfaceSettings;

class OV5networkInterfaceSettings : public jsObject {
public:
    static constexpr unsigned kPropertyAddress = 256;

    explicit OV5networkInterfaceSettings(const char* key, jsObject* parent = nullptr);

    // Ordered by interface number.
    int Index() override;
    // Tags 1 Dynamic, 2 IpAddress, 3 Netmask, 4 Gateway (addresses in host order).
    void FromTlv(OVtlv& in);
    // A container of `tag` (the interface number when -1): 1 Dynamic, then
    // for an automatic address 2 as a single zero byte, else 2, 3 and 4.
    bool ToTlv(OVtlv& out, int tag);

private:
    jsValue* m_Dynamic;
    jsIpAddress* m_IpAddress;
    jsIpAddress* m_Gateway;
    jsIpAddress* m_Netmask;
};
jsDECLARE_TYPE(OV5networkInterfaceSettings);

class OV5networkInterfaces : public OV5numberedSettings<OV5networkInterfaceSettings> {
public:
    // A device has few interfaces; what a datagram can create stays within this.
    static constexpr int kMaxInterfaces = 16;
    static constexpr unsigned kMaxInterfaceNumber = 255;

    explicit OV5networkInterfaces(jsObject* parent = nullptr);
};

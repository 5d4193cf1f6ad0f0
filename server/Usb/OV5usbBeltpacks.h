#pragma once
// The wireless beltpacks on USB with radio settings of their own: the DECT
// beltpack takes the pool data of its wireless client, the CBRS beltpacks
// their cloud and port settings.
#include "OV5usbDevices.h"
#include "OV5usbSeams.h"

class OV5cloudSettings;
class OV5usbWirelessClient;

// A DECT beltpack. Its client is looked up by the device id each time: the
// tree may delete it meanwhile.
class OV5usbDeviceWBPbase : public OV5usbDevice, public OV5usbDectBeltpack {
public:
    // Programming starts this long after the request ...
    static constexpr unsigned kProgramDelayMs = 1000;
    // ... and is tried this many times, this far apart, until the beltpack
    // reports the client's pool data.
    static constexpr int kProgramAttempts = 3;
    static constexpr unsigned kProgramAttemptMs = 10000;

    OV5usbDeviceWBPbase(unsigned deviceKey, int deviceType, const char* deviceName);

    void OnChanged(jsObject* origin) override;
    void RefChanged(jsObject* source, bool deleted) override;
    void InfoExtra(OVtlv& programming) override;
    void OnUsbDeviceTimer(unsigned elapsedMs) override;
    void HandleInfoTLV(OVtlv& info) override;
    void OnDisconnect() override;
    void StartProgramming() override;
    bool ProgrammingPending() override { return m_ProgramCountdown != 0; }

    jsValue* DectRegion() const { return m_DectRegion; }
    // Milliseconds to the next attempt, 0 when no programming is pending.
    unsigned ProgramCountdown() const { return m_ProgramCountdown; }
    int ProgramAttempts() const { return m_ProgramAttempts; }

private:
    OV5usbWirelessClient* Client();
    void ArmProgramming();

    jsValue* m_DectRegion;
    unsigned m_ProgramCountdown = 0;
    int m_ProgramAttempts = 0;
    // The client was told that this beltpack is connected.
    bool m_ClientConnected = false;
};

class OV5usbDeviceWBPZ : public OV5usbDeviceWBPbase {
public:
    static constexpr int kType = kOV5usbTypeWBPZ;
    explicit OV5usbDeviceWBPZ(unsigned deviceKey);
};

// The CBRS beltpacks (325, and its field variant 326).
class OV5usbDeviceCBRS : public OV5usbDevice {
public:
    // Records of the information and programming TLVs.
    static constexpr unsigned kPortRecord = 12;
    static constexpr unsigned kCloudRecord = 13;

    OV5usbDeviceCBRS(unsigned deviceKey, int deviceType, const char* deviceName);

    void OnChanged(jsObject* origin) override;
    void InfoExtra(OVtlv& programming) override;
    void HandleInfoTLV(OVtlv& info) override;

    OV5cloudSettings* CloudSettings() const { return m_CloudSettings; }
    jsObject* Ports() const { return m_Ports; }

private:
    OV5cloudSettings* m_CloudSettings;
    jsObject* m_Ports;
};

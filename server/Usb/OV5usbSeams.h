#pragma once
// The seams between the halves of the USB devices and what they work with:
// the manager (hardware side, on its own thread) and the model "UsbDevices"
// (configuration side) exchange TLV messages whose top-level tags are device
// keys (serial number x 65536 + device type); a DECT beltpack on USB works
// with the wireless client that stands for it. Each side is written and
// tested against these interfaces alone, and whoever builds the server joins
// them.
#include <string>

class OVtlv;

// What the manager hands to the model. Called on the manager thread.
class OV5usbModelSink {
public:
    virtual ~OV5usbModelSink() = default;
    // True while the configuration runs a command or a reset: the manager
    // skips its tick.
    virtual bool Busy() = 0;
    // Runs the model's timers (programming retries, radio settings).
    virtual void OnTimer(unsigned elapsedMs) = 0;
    // Information, acknowledgements and status records from the devices.
    virtual void HandleTLV(OVtlv& tlv) = 0;
    // Raises an error for the front ends on the device with that key (0 when
    // there is none yet, as for a device that never reported its id).
    virtual void ReportError(unsigned deviceKey, int code, const std::string& text) = 0;
    // Raises an error about a front end's USB command as a whole (a firmware
    // file that holds no image). Called on the command's thread, which does
    // not hold the configuration mutex.
    virtual void ReportCommandError(int code, const std::string& text) = 0;
};

// What the model hands to the manager: programming data for the devices
// named by the message's top-level tags. Called on the manager thread (the
// model sends from its timers).
class OV5usbHardwareSink {
public:
    virtual ~OV5usbHardwareSink() = default;
    virtual void HandleTLVForUSBDevice(OVtlv& tlv) = 0;
};

class OV5usbDectBeltpack;

// The wireless client that stands for a DECT beltpack, as that beltpack
// needs it. Called under the configuration mutex.
class OV5usbWirelessClient {
public:
    virtual ~OV5usbWirelessClient() = default;
    // The beltpack's information TLV (its current radio settings).
    virtual void Setup(OVtlv& info) = 0;
    virtual void OnConnectUsbDevice(bool connected, OV5usbDectBeltpack* beltpack) = 0;
    virtual void OnDisconnectUsbDevice(OV5usbDectBeltpack* beltpack) = 0;
    virtual void SetName(const std::string& name) = 0;
    virtual void UpdateStatus() = 0;
    // The pool data writes itself into a programming TLV.
    virtual void GetBlob(OVtlv& tlv) = 0;
    // Whether the beltpack's information TLV holds the same pool data.
    virtual bool CompareBlob(OVtlv& info) = 0;
    virtual int DectRegion() = 0;
    virtual void SetDectRegion(int region) = 0;
};

// The configuration's wireless clients, as a DECT beltpack finds or creates
// its own. A client is named by the beltpack's device id; a beltpack looks it
// up again by id rather than keeping a pointer, since the tree may delete it.
class OV5usbWirelessClients {
public:
    virtual ~OV5usbWirelessClients() = default;
    virtual OV5usbWirelessClient* FindClient(unsigned deviceId) = 0;
    virtual OV5usbWirelessClient* CreateClient(unsigned deviceId, int type, const std::string& typeName,
                                               const std::string& name, OVtlv& info) = 0;
};

// What a wireless client calls back on its DECT beltpack.
class OV5usbDectBeltpack {
public:
    virtual ~OV5usbDectBeltpack() = default;
    // Programs the client's pool data into the beltpack (only while connected).
    virtual void StartProgramming() = 0;
    // True while a programming started that way has not completed or failed.
    virtual bool ProgrammingPending() { return false; }
};

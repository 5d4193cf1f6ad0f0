#pragma once
// What the configuration's settings, state and status bar need from the
// components built on top of them (binary image, device model, device network,
// USB, wireless, web server). Each component derives from its interface and
// installs itself with OV5hook<Interface>::Install; until then the defaults
// below answer: they do nothing and report nothing.
#include <atomic>
#include <vector>

class OV5config;

// A process-wide hook slot. Install(nullptr) brings the defaults back.
template <class Hooks>
class OV5hook {
public:
    static Hooks& Get() {
        Hooks* installed = s_Installed.load();
        return installed != nullptr ? *installed : s_Default;
    }
    // Returns the hooks installed before, so a temporary install can put them back.
    static Hooks* Install(Hooks* hooks) { return s_Installed.exchange(hooks); }

private:
    static inline std::atomic<Hooks*> s_Installed{nullptr};
    static inline Hooks s_Default;
};

// The binary configuration image.
class OV5imageHooks {
public:
    virtual ~OV5imageHooks() = default;
    // Compiles the configuration's own image anew.
    virtual void UpdateBinary(OV5config& /*config*/) {}
    // Compiles the image and makes it the one the devices fetch.
    virtual void CreateBinary(OV5config& /*config*/) {}
    // The image last sent to the devices; false when none was sent yet.
    virtual bool GetSentImage(OV5config& /*config*/, std::vector<unsigned char>& /*image*/) { return false; }
    // Compiles an image of the current configuration without keeping or sending it.
    virtual bool CompileImage(OV5config& /*config*/, std::vector<unsigned char>& /*image*/) { return false; }
};

// The device list.
class OV5deviceHooks {
public:
    virtual ~OV5deviceHooks() = default;
    virtual int DeviceCount(OV5config& /*config*/) { return 0; }
    // Forgets every device of the configuration (it got a new identity).
    virtual void ClearDevices(OV5config& /*config*/) {}
    virtual void SendCommandToAllDevices(OV5config& /*config*/, unsigned /*command*/, const unsigned char* /*data*/,
                                         unsigned /*length*/) {}
};

// The device network registry.
class OV5networkHooks {
public:
    virtual ~OV5networkHooks() = default;
    // False while this server follows a master and the hold-off is not running:
    // then the configuration's identity belongs to the master.
    virtual bool IdentityChangeAllowed(OV5config& /*config*/) { return true; }
    virtual void GetCount(OV5config& /*config*/, int& /*total*/, int& /*lost*/, int& /*notAdopted*/) {}
};

// Devices attached over USB.
class OV5usbHooks {
public:
    virtual ~OV5usbHooks() = default;
    virtual void GetCount(OV5config& /*config*/, int& /*total*/, int& /*lost*/) {}
};

// Wireless clients.
class OV5wirelessHooks {
public:
    virtual ~OV5wirelessHooks() = default;
    virtual void GetCount(OV5config& /*config*/, int& /*total*/, int& /*lost*/) {}
};

// The web server's connections.
class OV5accessHooks {
public:
    virtual ~OV5accessHooks() = default;
    // Gives (or takes) admin access on every authenticated connection and tells each client.
    virtual void SetAllAdminAccess(bool /*on*/) {}
};

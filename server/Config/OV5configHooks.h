#pragma once
// What the configuration's settings, state and status bar need from the
// components built on top of them (device model, device network, USB,
// wireless, web server), and the image they compile. Whoever builds those
// components installs them in the root's hook slots (OV5config::Hooks()); until
// then the defaults below answer: they do nothing and report nothing, except
// the image, whose defaults compile the root's own.
#include <rapidjson/fwd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

class OV5config;
struct OV5keyMaterial;

// The hook slots of one owner. Each slot answers with the hooks installed in
// it or, while none are (Install(nullptr) brings them back), with defaults.
template <class... Hooks>
class OV5hookSlots {
public:
    template <class H>
    H& Get() {
        H* installed = std::get<std::atomic<H*>>(m_Installed).load();
        return installed != nullptr ? *installed : std::get<H>(m_Defaults);
    }
    // Returns the hooks installed before, so a temporary install can put them back.
    template <class H>
    H* Install(H* hooks) {
        return std::get<std::atomic<H*>>(m_Installed).exchange(hooks);
    }

private:
    std::tuple<std::atomic<Hooks*>...> m_Installed{};
    std::tuple<Hooks...> m_Defaults;
};

// The binary configuration image.
class OV5imageHooks {
public:
    virtual ~OV5imageHooks() = default;
    // Compiles the configuration's own image anew.
    virtual void UpdateBinary(OV5config& config);
    // Compiles the image and makes it the one the devices fetch.
    virtual void CreateBinary(OV5config& config);
    // The image last sent to the devices; false when none was sent yet.
    virtual bool GetSentImage(OV5config& config, std::vector<unsigned char>& image);
    // Compiles an image of the current configuration without keeping or sending it.
    virtual bool CompileImage(OV5config& config, std::vector<unsigned char>& image);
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

// The device network registry. Installed by the device network; until then
// no master is followed and nothing is counted or told to devices.
class OV5networkHooks {
public:
    virtual ~OV5networkHooks() = default;
    // False while this server follows a master and the hold-off is not running:
    // then the configuration's identity belongs to the master.
    virtual bool IdentityChangeAllowed(OV5config& /*config*/) { return true; }
    // True while this server follows a master server (the registry's master-link flag).
    virtual bool FollowsMaster(OV5config& /*config*/) { return false; }
    // The status bar's counts of network devices: connected and offline
    // items, and foreign ones.
    virtual void GetCount(OV5config& /*config*/, int& /*total*/, int& /*lost*/, int& /*notAdopted*/) {}
    // The devices hear of a new name or colour of a group, room or user.
    virtual void SendTextUpdate(OV5config& /*config*/, unsigned /*objectId*/, const unsigned char* /*text*/,
                                unsigned /*length*/) {}
    // The image got a new time stamp: the other servers and the devices hear of it soon.
    virtual void ImageStamped(OV5config& /*config*/, uint32_t /*stamp*/) {}
    // A configuration was created or loaded: it is announced at the next tick.
    virtual void AnnounceAtNextTick(OV5config& /*config*/) {}
    // Compares the keys the network items report; the first disagreement
    // after they agreed raises error 1003 against the root.
    virtual void CheckEncryption(OV5config& /*config*/) {}
};

// Devices attached over USB.
class OV5usbHooks {
public:
    virtual ~OV5usbHooks() = default;
    // The status bar's counts of USB devices: connected and lost devices, and lost ones.
    virtual void GetCount(OV5config& /*config*/, int& /*total*/, int& /*lost*/) {}
};

// Wireless clients.
class OV5wirelessHooks {
public:
    virtual ~OV5wirelessHooks() = default;
    // The status bar's counts of wireless clients: all, and those connected neither way.
    virtual void GetCount(OV5config& /*config*/, int& /*total*/, int& /*lost*/) {}
};

// The web server's connections.
class OV5accessHooks {
public:
    virtual ~OV5accessHooks() = default;
    // Gives (or takes) admin access on every authenticated connection and tells each client.
    virtual void SetAllAdminAccess(bool /*on*/) {}
};

// What takes a network encryption key: the registry's network items and the
// USB devices. Called with the configuration mutex held; the device network
// installs the one that programs its items.
class OV5keyHooks {
public:
    enum Kind { kNetworkDevices = 1, kUsbDevices = 2 };
    virtual ~OV5keyHooks() = default;
    // Programs the key material into the device of that kind named by
    // `address` (a network item's key, a USB device's), or, without material,
    // tells it to drop its key. False when the device refuses. Until the
    // device network and USB take keys, no device can.
    virtual bool ProgramKey(OV5config& /*config*/, int /*kind*/, const std::string& /*address*/,
                            const OV5keyMaterial* /*material*/) {
        return false;
    }
};

// The links between servers of one configuration: the master this server
// follows (its slave side) and the slaves that follow it. Installed by the web
// service, which carries both; the defaults have no links.
class OV5federationHooks {
public:
    virtual ~OV5federationHooks() = default;
    // Starts following the master at `masterIp` (first octet in the top byte)
    // with this configuration's password hash text; nothing when a link
    // already runs. Any thread, also with the configuration mutex held.
    virtual void StartMasterLink(OV5config& /*config*/, unsigned /*masterIp*/, const std::string& /*passwordHash*/) {}
    // Ends the link to the master, if any. Any thread, also with the configuration mutex held.
    virtual void StopMasterLink(OV5config& /*config*/) {}
    // True while the link to a master runs and the master has logged in.
    virtual bool MasterLinked(OV5config& /*config*/) { return false; }
    // Sends one compact JSON message (an object with "type" and "payload") to
    // the master; false when no link runs.
    virtual bool SendToMaster(OV5config& /*config*/, const std::string& /*message*/) { return false; }
    // Ends the connections of every slave.
    virtual void DisconnectSlaves(OV5config& /*config*/) {}
    virtual bool HasSlaves(OV5config& /*config*/) { return false; }
    // The configuration password may have changed: once one is set, slaves
    // that proved none are let go (soon after, on the web thread), to prove
    // it should they come back. Any thread, also with the configuration mutex held.
    virtual void ConfigPasswordChanged(OV5config& /*config*/) {}
};

// What the network registry hears from the link to its master. Called on the
// web thread without the configuration mutex; the device network installs the
// hooks that pass it on to its registry.
class OV5masterLinkEvents {
public:
    virtual ~OV5masterLinkEvents() = default;
    // The master accepted the login.
    virtual void JoinClientSuccess(OV5config& /*config*/) {}
    // The master at `masterIp` refused the login (a wrong password hash).
    virtual void JoinClientFailed(OV5config& /*config*/, unsigned /*masterIp*/) {}
    // The link ended, by either side.
    virtual void MasterClosed(OV5config& /*config*/) {}
};

// Whoever keeps the history of the configuration's changes. Told on the
// thread that changes the tree, with the configuration mutex held, just before
// an edit, merge, delete or load is applied (`payload` is what it applies,
// null for a file read piece by piece) and just after.
class OV5changeHooks {
public:
    enum class Kind { kEdit, kMerge, kDelete, kLoad, kNew, kMaster, kMasterWhole };
    virtual ~OV5changeHooks() = default;
    virtual void Changing(OV5config& /*config*/, Kind /*kind*/, const rapidjson::Value* /*payload*/) {}
    virtual void Changed(OV5config& /*config*/, Kind /*kind*/) {}
};

// The hook slots of a configuration root.
using OV5configHookSlots =
    OV5hookSlots<OV5imageHooks, OV5deviceHooks, OV5networkHooks, OV5usbHooks, OV5wirelessHooks, OV5accessHooks,
                 OV5keyHooks, OV5federationHooks, OV5masterLinkEvents, OV5changeHooks>;

#pragma once
// The model's side of the seam to the USB manager: it applies what the
// devices report to "UsbDevices" and runs the model's timers, each under the
// configuration mutex, and raises the errors the manager reports.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "OV5usbDevices.h"
#include "OV5usbSeams.h"

class OV5configContext;

class OV5usbModel : public OV5usbModelSink {
public:
    // `root`: the configuration whose "UsbDevices" this model keeps (looked
    // up each time: a cleared configuration makes it anew); `configMutex`
    // its mutex; `busy` true while it runs a command or a reset.
    OV5usbModel(OV5configContext& root, std::mutex& configMutex, std::function<bool()> busy);

    // Where programming data goes; set before the manager runs.
    void SetHardware(OV5usbHardwareSink* hardware) { m_Links.hardware = hardware; }
    // The configuration's wireless clients, which the DECT beltpacks join.
    void SetWirelessClients(OV5usbWirelessClients* clients) { m_Links.clients = clients; }
    // Whether an address (first octet in the top byte) is one of this
    // server's own; by default the machine's interfaces are asked.
    void SetOwnAddressTest(std::function<bool(uint32_t)> isOwnAddress) {
        m_Links.isOwnAddress = std::move(isOwnAddress);
    }

    bool Busy() override;
    void OnTimer(unsigned elapsedMs) override;
    void HandleTLV(OVtlv& tlv) override;
    void ReportError(unsigned deviceKey, int code, const std::string& text) override;
    void ReportCommandError(int code, const std::string& text) override;

    // "[USBDEVICES] remove offline". Takes the configuration mutex.
    void RemoveOffline();

    // "UsbDevices" of the configuration, joined to this model's links; null
    // when there is none. The caller holds the configuration mutex.
    OV5usbDevices* Devices();

    // At most this many attached devices are remembered for a new "UsbDevices".
    static constexpr unsigned kMaxRemembered = 64;

private:
    // What an attached device last reported. A new or loaded configuration
    // makes "UsbDevices" anew, while the devices report again only when
    // something changes (a device in boot mode never does): the new node
    // hears it from here.
    struct LastReport {
        std::vector<unsigned char> status;
        std::vector<unsigned char> info;
    };
    // What each device's last update came to (its latest update record),
    // kept while the server runs: across the device's restart (which it went
    // into when the update ended), and for the node a new or loaded
    // configuration, or the device's return after its node was removed, makes.
    void Remember(OVtlv& tlv);
    void Replay(OV5usbDevices& devices);
    void ReplayLastUpdate(OV5usbDevices& devices, unsigned deviceKey);

    OV5configContext& m_Root;
    std::mutex& m_ConfigMutex;
    std::function<bool()> m_Busy;
    OV5usbLinks m_Links;
    std::map<unsigned, LastReport> m_LastReports;
    std::map<unsigned, std::vector<unsigned char>> m_LastUpdates;
};

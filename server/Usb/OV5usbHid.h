#pragma once
// The open HID devices of the USB manager: which devices of a vendor and
// product have just appeared, and one connection per opened device whose
// mutex every report exchange with that device holds. Watching needs no
// thread of its own: the owner polls the HID service with the elapsed time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "OV5hidService.h"

// One device handle and its feature reports (report number 0 unless given).
class UsbHid {
public:
    UsbHid(OV5hidService& service, OV5hidHandle handle) : m_Service(service), m_Handle(handle) {}

    bool WriteFeature(const OV5hidReport& data, uint8_t id) { return m_Service.SetFeatureReport(m_Handle, id, data); }
    bool ReadFeature(OV5hidReport& data, uint8_t id) { return m_Service.GetFeatureReport(m_Handle, id, data); }
    // Writes in order up to the first failure; how many were written.
    size_t WriteFeatures(std::span<const OV5hidReport> data, uint8_t id) {
        return m_Service.SetFeatureReports(m_Handle, id, data);
    }
    OV5hidHandle Handle() const { return m_Handle; }

private:
    OV5hidService& m_Service;
    OV5hidHandle m_Handle;
};

// A connection: the handle, its UsbHid while the device is there, and the
// mutex of its exchanges. `detached` is set when the device went away while
// an exchange held the mutex: the connection then counts as closed.
struct t_HandleWithConnection {
    OV5hidHandle handle = 0;
    std::unique_ptr<UsbHid> hid;
    std::mutex mutex;
    std::atomic<bool> detached{false};
};

class UsbHidManager {
public:
    explicit UsbHidManager(OV5hidService& service) : m_Service(service) {}
    ~UsbHidManager() { Close(); }

    UsbHidManager(const UsbHidManager&) = delete;
    UsbHidManager& operator=(const UsbHidManager&) = delete;

    // Starts watching a vendor and product (at most once each).
    void Watch(uint16_t vendor, uint16_t product);
    // Takes in what the service saw in elapsedMs: attached devices join the
    // list of their product, detached ones leave it and lose their connection.
    void Poll(unsigned elapsedMs);

    // The most recently attached device of that vendor and product, opened
    // and given a connection; 0 when none is waiting or it cannot be opened.
    OV5hidHandle Open(uint16_t vendor, uint16_t product);
    bool IsOpen(OV5hidHandle handle);
    std::shared_ptr<t_HandleWithConnection> FindByHandle(OV5hidHandle handle);
    // The device went away: drops its connection, or marks it detached when
    // an exchange holds it ("COULD NOT GET LOCK"), so its owner notices.
    void DetachedHandle(OV5hidHandle handle);
    // Drops every connection and forgets the attached devices.
    void Close();

    // Runs `exchange` on the device under its connection's mutex; false when
    // the connection is gone, else what the exchange returns.
    bool Exchange(OV5hidHandle handle, const std::function<bool(UsbHid&)>& exchange);
    // One report exchange under the connection's mutex.
    bool ReadFeature(OV5hidHandle handle, OV5hidReport& report, uint8_t id = 0);
    bool WriteFeature(OV5hidHandle handle, const OV5hidReport& report, uint8_t id = 0);

private:
    void Release(t_HandleWithConnection& connection);

    OV5hidService& m_Service;
    std::mutex m_Mutex;  // the lists and the connection map, not the exchanges
    std::map<std::pair<uint16_t, uint16_t>, std::vector<OV5hidHandle>> m_Attached;
    std::map<OV5hidHandle, std::shared_ptr<t_HandleWithConnection>> m_Connections;
};

/*
 * Simulates a HID service in memory, with one mutex guarding every device, event queue and write
 * record. Attach and Detach queue events only for vendor/product pairs that Watch has registered,
 * while Input needs only an open device. Poll hands over the queued events and empties the queue.
 * Watch also queues an Attached event for each matching device already present, so a late watcher
 * still learns of it. Feature reads and writes need an opened device, and a device's Reader or
 * Writer callback runs after the lock is released.
 */
#pragma once
// A HID service that the test plays: it attaches and detaches devices, sets
// what each device answers to a feature report read, and looks at every
// report written. Safe to drive from the test thread while the code under
// test polls it.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "OV5hidService.h"

class FakeHidService final : public OV5hidService {
public:
    struct Written {
        OV5hidHandle handle;
        uint8_t reportId;
        OV5hidReport report;
    };
    // Answers a read of reportId into report; false fails the read. Without
    // one, queued reports are handed out and reads fail when none is left.
    using Reader = std::function<bool(uint8_t reportId, OV5hidReport& report)>;
    // Sees every write; false fails it.
    using Writer = std::function<bool(uint8_t reportId, const OV5hidReport& report)>;

    // Handles count up from 1 and are never reused, even after Detach. A new device starts closed,
    // with no queued reads and no callbacks.
    OV5hidHandle Attach(uint16_t vendor, uint16_t product, std::map<std::string, std::string> properties = {}) {
        std::lock_guard lock(m_Mutex);
        const OV5hidHandle handle = m_Next++;
        m_Devices[handle] = Device{vendor, product, false, std::move(properties), {}, {}, {}};
        if (Watched(vendor, product)) m_Events.push_back({OV5hidEventKind::Attached, handle, vendor, product, {}});
        return handle;
    }
    void Detach(OV5hidHandle handle) {
        std::lock_guard lock(m_Mutex);
        auto it = m_Devices.find(handle);
        if (it == m_Devices.end()) return;
        if (Watched(it->second.vendor, it->second.product))
            m_Events.push_back({OV5hidEventKind::Detached, handle, it->second.vendor, it->second.product, {}});
        m_Devices.erase(it);
    }
    // Reports for an unknown or closed device are dropped without any sign.
    void Input(OV5hidHandle handle, std::vector<unsigned char> report) {
        std::lock_guard lock(m_Mutex);
        auto it = m_Devices.find(handle);
        if (it != m_Devices.end() && it->second.open)
            m_Events.push_back(
                {OV5hidEventKind::InputReport, handle, it->second.vendor, it->second.product, std::move(report)});
    }
    // For an unknown handle, operator[] creates a closed Device with vendor and product 0 that no
    // event ever announces. SetReader and SetWriter behave the same way.
    void QueueRead(OV5hidHandle handle, const OV5hidReport& report) {
        std::lock_guard lock(m_Mutex);
        m_Devices[handle].reads.push_back(report);
    }
    void SetReader(OV5hidHandle handle, Reader reader) {
        std::lock_guard lock(m_Mutex);
        m_Devices[handle].reader = std::move(reader);
    }
    void SetWriter(OV5hidHandle handle, Writer writer) {
        std::lock_guard lock(m_Mutex);
        m_Devices[handle].writer = std::move(writer);
    }
    // Returns every write since the last call, including writes the Writer then failed, and
    // empties the record.
    std::vector<Written> TakeWritten() {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Written, {});
    }
    bool IsOpen(OV5hidHandle handle) {
        std::lock_guard lock(m_Mutex);
        auto it = m_Devices.find(handle);
        return it != m_Devices.end() && it->second.open;
    }

    void Watch(uint16_t vendor, uint16_t product) override {
        std::lock_guard lock(m_Mutex);
        // A repeated Watch of the same pair returns early, so devices already present are not
        // announced twice.
        if (Watched(vendor, product)) return;
        m_Watched.emplace_back(vendor, product);
        for (const auto& [handle, device] : m_Devices)
            if (device.vendor == vendor && device.product == product)
                m_Events.push_back({OV5hidEventKind::Attached, handle, vendor, product, {}});
    }
    // The timeout is ignored: this never waits, and it returns an empty list when nothing is
    // queued.
    std::vector<OV5hidEvent> Poll(unsigned) override {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Events, {});
    }
    // There is no open count, so opening twice succeeds and a single Close closes the device.
    bool Open(OV5hidHandle handle) override {
        std::lock_guard lock(m_Mutex);
        auto it = m_Devices.find(handle);
        if (it == m_Devices.end()) return false;
        it->second.open = true;
        return true;
    }
    void Close(OV5hidHandle handle) override {
        std::lock_guard lock(m_Mutex);
        auto it = m_Devices.find(handle);
        if (it != m_Devices.end()) it->second.open = false;
    }
    bool GetProperty(OV5hidHandle handle, const std::string& name, std::string& value) override {
        std::lock_guard lock(m_Mutex);
        auto it = m_Devices.find(handle);
        if (it == m_Devices.end() || it->second.properties.count(name) == 0) return false;
        value = it->second.properties.at(name);
        return true;
    }
    bool GetFeatureReport(OV5hidHandle handle, uint8_t reportId, OV5hidReport& report) override {
        std::unique_lock lock(m_Mutex);
        auto it = m_Devices.find(handle);
        if (it == m_Devices.end() || !it->second.open) return false;
        // The Reader is copied before unlocking, so a concurrent SetReader cannot destroy it
        // mid-call. A Reader takes precedence over queued reads, which stay untouched.
        if (it->second.reader) {
            Reader reader = it->second.reader;
            lock.unlock();
            return reader(reportId, report);
        }
        if (it->second.reads.empty()) return false;
        report = it->second.reads.front();
        it->second.reads.pop_front();
        return true;
    }
    bool SetFeatureReport(OV5hidHandle handle, uint8_t reportId, const OV5hidReport& report) override {
        std::unique_lock lock(m_Mutex);
        auto it = m_Devices.find(handle);
        if (it == m_Devices.end() || !it->second.open) return false;
        // The write is recorded before the Writer runs, so TakeWritten sees it even when the
        // Writer returns false.
        m_Written.push_back({handle, reportId, report});
        if (!it->second.writer) return true;
        Writer writer = it->second.writer;
        lock.unlock();
        return writer(reportId, report);
    }

private:
    struct Device {
        uint16_t vendor = 0;
        uint16_t product = 0;
        bool open = false;
        std::map<std::string, std::string> properties;
        std::deque<OV5hidReport> reads;
        Reader reader;
        Writer writer;
    };
    bool Watched(uint16_t vendor, uint16_t product) const {
        for (const auto& [v, p] : m_Watched)
            if (v == vendor && p == product) return true;
        return false;
    }

    std::mutex m_Mutex;
    OV5hidHandle m_Next = 1;
    std::map<OV5hidHandle, Device> m_Devices;
    std::vector<std::pair<uint16_t, uint16_t>> m_Watched;
    std::vector<OV5hidEvent> m_Events;
    std::vector<Written> m_Written;
};

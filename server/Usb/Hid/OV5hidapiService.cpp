/*
 * Serves HID devices through hidapi. OV5hidEnumeration keeps the devices it has seen, keyed by
 * path, hands out handles and turns each fresh enumeration into Attached and Detached events. Poll
 * enumerates only when the countdown is due, closes the devices that went away, then reads a
 * bounded number of input reports from each open device without blocking. Properties come from the
 * enumeration and need no open device; feature reports need Open first.
 */
#include "OV5hidapiService.h"

#include <hidapi/hidapi.h>

#include <cstring>

namespace {

std::string Narrow(const wchar_t* text) {
    std::string out;
    // A missing string reads as empty.
    if (text == nullptr) return out;
    // Properties are shown, never parsed: anything outside ASCII becomes '?'.
    for (; *text != 0; ++text) out.push_back(*text > 0 && *text < 0x80 ? static_cast<char>(*text) : '?');
    return out;
}

// Input reports read per device and poll, so that a chatty device cannot hold
// the caller.
constexpr int kMaxInputReportsPerPoll = 16;

}  // namespace

// Counts elapsed time down and reports due once it runs out, then restarts at
// kOV5hidEnumerationMs: from 500 with polls of 300, the first leaves 200 and the second is due.
bool OV5hidEnumeration::Due(unsigned elapsedMs) {
    if (m_Countdown > elapsedMs) {
        m_Countdown -= elapsedMs;
        return false;
    }
    m_Countdown = kOV5hidEnumerationMs;
    return true;
}

// Devices are matched by path, so two of the same vendor and product stay apart, and a device
// missing from one enumeration gets a new handle when it comes back. Detached events come before
// Attached ones.
std::vector<OV5hidEvent> OV5hidEnumeration::Update(const std::vector<OV5hidFound>& present) {
    std::vector<OV5hidEvent> events;
    for (auto it = m_Devices.begin(); it != m_Devices.end();) {
        bool still = false;
        for (const OV5hidFound& found : present) still = still || found.path == it->second.path;
        if (still) {
            ++it;
            continue;
        }
        events.push_back({OV5hidEventKind::Detached, it->first, it->second.vendor, it->second.product, {}});
        it = m_Devices.erase(it);
    }
    for (const OV5hidFound& found : present) {
        bool known = false;
        for (const auto& [handle, device] : m_Devices) known = known || device.path == found.path;
        if (known) continue;
        const OV5hidHandle handle = m_Next++;
        m_Devices.emplace(handle, found);
        events.push_back({OV5hidEventKind::Attached, handle, found.vendor, found.product, {}});
    }
    return events;
}

const OV5hidFound* OV5hidEnumeration::Find(OV5hidHandle handle) const {
    auto it = m_Devices.find(handle);
    return it == m_Devices.end() ? nullptr : &it->second;
}

// If hid_init fails, Poll returns nothing, so no device ever appears and none can be opened.
OV5hidapiService::OV5hidapiService() : m_Initialized(hid_init() == 0) {}

OV5hidapiService::~OV5hidapiService() {
    // Open devices are closed before hid_exit shuts the library down.
    for (auto& [handle, device] : m_Open) hid_close(device);
    if (m_Initialized) hid_exit();
}

void OV5hidapiService::Watch(uint16_t vendor, uint16_t product) {
    m_Watched.emplace(vendor, product);
    // The next poll enumerates at once, so devices already present show up.
    m_Enumeration.Hurry();
}

std::vector<OV5hidFound> OV5hidapiService::Enumerate() const {
    std::vector<OV5hidFound> present;
    for (const auto& [vendor, product] : m_Watched) {
        // hid_enumerate is called once per watched pair, so only watched devices are listed.
        hid_device_info* list = hid_enumerate(vendor, product);
        for (hid_device_info* info = list; info != nullptr; info = info->next) {
            OV5hidFound found;
            found.path = info->path != nullptr ? info->path : "";
            found.vendor = info->vendor_id;
            found.product = info->product_id;
            found.properties["VendorID"] = std::to_string(info->vendor_id);
            found.properties["ProductID"] = std::to_string(info->product_id);
            found.properties["SerialNumber"] = Narrow(info->serial_number);
            found.properties["Product"] = Narrow(info->product_string);
            found.properties["Manufacturer"] = Narrow(info->manufacturer_string);
            // Entries without a path are left out, because Update and Open find a device by its
            // path.
            if (!found.path.empty()) present.push_back(std::move(found));
        }
        hid_free_enumeration(list);
    }
    return present;
}

std::vector<OV5hidEvent> OV5hidapiService::Poll(unsigned elapsedMs) {
    std::vector<OV5hidEvent> events;
    if (!m_Initialized) return events;
    if (m_Enumeration.Due(elapsedMs)) {
        events = m_Enumeration.Update(Enumerate());
        // Closing on detach keeps m_Open to devices that are still present.
        for (const OV5hidEvent& event : events)
            if (event.kind == OV5hidEventKind::Detached) Close(event.handle);
    }
    for (const auto& [handle, device] : m_Open) {
        const OV5hidFound* found = m_Enumeration.Find(handle);
        for (int i = 0; i < kMaxInputReportsPerPoll; ++i) {
            unsigned char buffer[kOV5hidMaxInputReport];
            // A timeout of 0 never waits; the loop stops at the first call that gives no data or
            // an error.
            const int got = hid_read_timeout(device, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            // Vendor and product fall back to 0 when the handle is no longer in the enumeration.
            events.push_back({OV5hidEventKind::InputReport, handle, found ? found->vendor : uint16_t{0},
                              found ? found->product : uint16_t{0}, std::vector<unsigned char>(buffer, buffer + got)});
        }
    }
    return events;
}

bool OV5hidapiService::Open(OV5hidHandle handle) {
    // Opening an open handle again returns true and keeps the one hid_device.
    if (m_Open.count(handle) != 0) return true;
    const OV5hidFound* found = m_Enumeration.Find(handle);
    if (found == nullptr) return false;
    hid_device* device = hid_open_path(found->path.c_str());
    if (device == nullptr) return false;
    m_Open.emplace(handle, device);
    return true;
}

void OV5hidapiService::Close(OV5hidHandle handle) {
    auto it = m_Open.find(handle);
    if (it == m_Open.end()) return;
    hid_close(it->second);
    m_Open.erase(it);
}

bool OV5hidapiService::GetProperty(OV5hidHandle handle, const std::string& name, std::string& value) {
    // Properties were taken at enumeration time, so this works without Open.
    const OV5hidFound* found = m_Enumeration.Find(handle);
    if (found == nullptr) return false;
    auto it = found->properties.find(name);
    if (it == found->properties.end()) return false;
    value = it->second;
    return true;
}

// hidapi puts the report number in front of the report's bytes in both
// directions, for unnumbered reports (number 0) too.
bool OV5hidapiService::GetFeatureReport(OV5hidHandle handle, uint8_t reportId, OV5hidReport& report) {
    auto it = m_Open.find(handle);
    if (it == m_Open.end()) return false;
    // Byte 0 carries the report number and the rest starts zeroed.
    unsigned char buffer[kOV5hidFeatureReportSize + 1] = {reportId};
    const int got = hid_get_feature_report(it->second, buffer, sizeof buffer);
    // got includes the number byte, so 63 gives the full 62 report bytes, and anything shorter
    // leaves the tail zero-filled.
    if (got < 1) return false;
    report.fill(0);
    std::memcpy(report.data(), buffer + 1, static_cast<size_t>(got) - 1);
    return true;
}

bool OV5hidapiService::SetFeatureReport(OV5hidHandle handle, uint8_t reportId, const OV5hidReport& report) {
    auto it = m_Open.find(handle);
    if (it == m_Open.end()) return false;
    unsigned char buffer[kOV5hidFeatureReportSize + 1] = {reportId};
    std::memcpy(buffer + 1, report.data(), report.size());
    // Success needs all 63 bytes, number included, to have gone out.
    return hid_send_feature_report(it->second, buffer, sizeof buffer) == static_cast<int>(sizeof buffer);
}

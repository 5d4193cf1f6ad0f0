#pragma once
// hidapi on hidraw. This hidapi has no hot-plug call, so the devices of the
// watched vendors and products are enumerated every kOV5hidEnumerationMs,
// counted down by the elapsed time the owner passes to Poll.
#include <map>
#include <set>
#include <string>
#include <utility>

#include "OV5hidService.h"

// What one enumeration found of a device.
struct OV5hidFound {
    std::string path;  // the hidraw node; names the device between enumerations
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::map<std::string, std::string> properties;
};

// Turns successive enumerations into attach and detach events. Handles are
// given out in order and never reused, so a device that comes back is a new
// device.
class OV5hidEnumeration {
public:
    // Whether an enumeration is due after elapsedMs more milliseconds; the
    // first call always is.
    bool Due(unsigned elapsedMs);
    // Makes the next Due true, for a newly watched product.
    void Hurry() { m_Countdown = 0; }
    std::vector<OV5hidEvent> Update(const std::vector<OV5hidFound>& present);
    const OV5hidFound* Find(OV5hidHandle handle) const;

private:
    unsigned m_Countdown = 0;
    OV5hidHandle m_Next = 1;
    std::map<OV5hidHandle, OV5hidFound> m_Devices;
};

struct hid_device_;

class OV5hidapiService final : public OV5hidService {
public:
    OV5hidapiService();
    ~OV5hidapiService() override;

    void Watch(uint16_t vendor, uint16_t product) override;
    std::vector<OV5hidEvent> Poll(unsigned elapsedMs) override;
    bool Open(OV5hidHandle handle) override;
    void Close(OV5hidHandle handle) override;
    bool GetProperty(OV5hidHandle handle, const std::string& name, std::string& value) override;
    bool GetFeatureReport(OV5hidHandle handle, uint8_t reportId, OV5hidReport& report) override;
    bool SetFeatureReport(OV5hidHandle handle, uint8_t reportId, const OV5hidReport& report) override;

private:
    std::vector<OV5hidFound> Enumerate() const;

    bool m_Initialized = false;
    std::set<std::pair<uint16_t, uint16_t>> m_Watched;
    OV5hidEnumeration m_Enumeration;
    std::map<OV5hidHandle, hid_device_*> m_Open;
};

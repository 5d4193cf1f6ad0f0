#pragma once
// The one seam between the USB devices and the machine's HID service: devices
// of one vendor and product appear and go away, are opened, show properties,
// exchange feature reports of 62 bytes and send input reports. Nothing here
// sleeps or runs a thread: the owner calls Poll with the time that passed, and
// attach, detach and input reports come back as events.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// A device as long as it stays attached; 0 names none.
using OV5hidHandle = uint32_t;

constexpr unsigned kOV5hidFeatureReportSize = 62;
using OV5hidReport = std::array<unsigned char, kOV5hidFeatureReportSize>;
// Input reports longer than this are cut to it.
constexpr unsigned kOV5hidMaxInputReport = 64;
// How often a service that cannot be told of changes looks for them.
constexpr unsigned kOV5hidEnumerationMs = 500;

enum class OV5hidEventKind { Attached, Detached, InputReport };

struct OV5hidEvent {
    OV5hidEventKind kind = OV5hidEventKind::Attached;
    OV5hidHandle handle = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::vector<unsigned char> report;  // input reports only

    bool operator==(const OV5hidEvent&) const = default;
};

class OV5hidService {
public:
    virtual ~OV5hidService() = default;

    // Adds a vendor and product to watch; devices already present are
    // reported as attached by the next Poll.
    virtual void Watch(uint16_t vendor, uint16_t product) = 0;
    // Looks for changes as due after elapsedMs more milliseconds and returns
    // what happened since the last call, in order.
    virtual std::vector<OV5hidEvent> Poll(unsigned elapsedMs) = 0;

    virtual bool Open(OV5hidHandle handle) = 0;
    virtual void Close(OV5hidHandle handle) = 0;
    // Properties by name: "VendorID", "ProductID", "SerialNumber", "Product",
    // "Manufacturer" (numbers as decimal text).
    virtual bool GetProperty(OV5hidHandle handle, const std::string& name, std::string& value) = 0;
    // Feature reports of one report number; false when the device is gone or
    // the exchange failed.
    virtual bool GetFeatureReport(OV5hidHandle handle, uint8_t reportId, OV5hidReport& report) = 0;
    virtual bool SetFeatureReport(OV5hidHandle handle, uint8_t reportId, const OV5hidReport& report) = 0;
    // Writes the reports in order up to the first that fails; how many were
    // written. A service that can have several writes under way at once
    // overrides it (the writes after a failed one may then have gone too).
    virtual size_t SetFeatureReports(OV5hidHandle handle, uint8_t reportId, std::span<const OV5hidReport> reports);
};

// The setting that selects the simulated service: the path of its Unix socket.
extern const char* const kOV5hidSimulatorVariable;

// The service this process uses: the simulated one when OV5_HID_SIMULATOR
// names a socket, else hidapi on hidraw.
std::unique_ptr<OV5hidService> OV5createHidService();

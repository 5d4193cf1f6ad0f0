/*
 * Picks the HID service for the process and supplies the default batch write of feature reports,
 * which calls SetFeatureReport once per report.
 */
#include "OV5hidService.h"

#include <cstdlib>

#include "OV5hidSimulatorClient.h"
#include "OV5hidapiService.h"

const char* const kOV5hidSimulatorVariable = "OV5_HID_SIMULATOR";

std::unique_ptr<OV5hidService> OV5createHidService() {
    const char* path = std::getenv(kOV5hidSimulatorVariable);
    // An unset variable and an empty one both fall back to hidapi.
    if (path != nullptr && *path != '\0') return std::make_unique<OV5hidSimulatorClient>(path);
    return std::make_unique<OV5hidapiService>();
}

size_t OV5hidService::SetFeatureReports(OV5hidHandle handle, uint8_t reportId, std::span<const OV5hidReport> reports) {
    size_t written = 0;
    while (written < reports.size() && SetFeatureReport(handle, reportId, reports[written])) ++written;
    return written;
}

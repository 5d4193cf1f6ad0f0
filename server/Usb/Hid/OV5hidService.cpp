#include "OV5hidService.h"

#include <cstdlib>

#include "OV5hidSimulatorClient.h"
#include "OV5hidapiService.h"

const char* const kOV5hidSimulatorVariable = "OV5_HID_SIMULATOR";

std::unique_ptr<OV5hidService> OV5createHidService() {
    const char* path = std::getenv(kOV5hidSimulatorVariable);
    if (path != nullptr && *path != '\0') return std::make_unique<OV5hidSimulatorClient>(path);
    return std::make_unique<OV5hidapiService>();
}

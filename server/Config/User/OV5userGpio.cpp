#include "OV5userGpio.h"

#include <climits>

#include "OV5addressMap.h"
#include "OV5userAddressedNodes.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5userGpioSet = "OV5userGpioSet";
const char* const _jsTYPE_OV5userGpio = "OV5userGpio";

namespace {
// The device-only value sits right after "Nc" in inputs and outputs alike, so
// each stays inside its own 8-address block: an output's "Test" at the set's
// offset 11 would leave its block and land on the second input's "status".
constexpr unsigned kDeviceValueAddress = 3;
}  // namespace

OV5userGpio::OV5userGpio(const char* key, unsigned address, bool output, bool deviceValues)
    : jsObject(key, nullptr, _jsTYPE_OV5userGpio) {
    SetPropertyAddress(address, kPropertyRange);
    m_Function = OV5addValue(this, "Function", 0, -99);
    m_Value = OV5addValue(this, "Value", 1);
    m_Nc = OV5addValue(this, "Nc", 2);
    if (deviceValues) m_DeviceValue = OV5addValue(this, output ? "Test" : "status", kDeviceValueAddress);
}

OV5userGpio::~OV5userGpio() = default;

OV5userGpioSet::OV5userGpioSet(bool deviceValues) : jsObject("Gpio", nullptr, _jsTYPE_OV5userGpioSet) {
    OV5setAddressBlock(this, OV5addressMap::kGpio);
    m_Input1 = AddChild(new OV5userGpio("Input1", 0, false, deviceValues));
    m_Input2 = AddChild(new OV5userGpio("Input2", 16, false, deviceValues));
    m_Output1 = AddChild(new OV5userGpio("Output1", 8, true, deviceValues));
    m_Output2 = AddChild(new OV5userGpio("Output2", 24, true, deviceValues));
}

OV5userGpioSet::~OV5userGpioSet() = default;

#include "OV5devices.h"

const char* const _jsTYPE_OV5devices = "OV5devices";

OV5devices::OV5devices() : OV5collection("Devices", _jsTYPE_OV5devices, _jsTYPE_OV5device, true) {}

void OV5devices::SendScriptUpdate(unsigned /*number*/, const unsigned char* /*image*/, unsigned /*length*/) {}

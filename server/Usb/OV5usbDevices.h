#pragma once
// Devices attached over USB.
#include "OV5collection.h"

extern const char* const _jsTYPE_OV5usbDevices;
extern const char* const _jsTYPE_OV5usbDevice;

class OV5usbDevices : public OV5collection {
public:
    OV5usbDevices();
};

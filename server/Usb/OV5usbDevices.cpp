#include "OV5usbDevices.h"

const char* const _jsTYPE_OV5usbDevices = "OV5usbDevices";
const char* const _jsTYPE_OV5usbDevice = "OV5usbDevice";

OV5usbDevices::OV5usbDevices() : OV5collection("UsbDevices", _jsTYPE_OV5usbDevices, _jsTYPE_OV5usbDevice, false) {}

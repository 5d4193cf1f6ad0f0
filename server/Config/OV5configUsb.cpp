// What the configuration root asks of its USB devices.
#include "OV5config.h"
#include "OV5configHooks.h"
#include "OV5usbDevices.h"

void OV5usbHooks::GetCount(OV5config& config, int& total, int& lost) {
    if (OV5usbDevices* devices = config.UsbDevices()) devices->GetCount(total, lost);
}

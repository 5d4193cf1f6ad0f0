// The devices a network item carries, and those it cannot take.
#include "OV5networkItem.h"

#include <algorithm>

#include "OV5device.h"
#include "jsValues.h"

// ---- devices ----

void OV5networkItem::LinkDevice(OV5device* device, bool asMain) {
    device->SetCarrier(this);
    if (asMain) m_MainDevice.Assign(device);
}

OV5device* OV5networkItem::MainDevice() const {
    return m_MainDevice.IsValid() && !m_MainDevice.Get()->IsDeleted() ? dynamic_cast<OV5device*>(m_MainDevice.Get())
                                                                      : nullptr;
}

std::vector<OV5device*> OV5networkItem::LinkedDevices() {
    // Each device holds a reference on its carrier's node.
    std::vector<OV5device*> devices;
    for (jsObjectRef* ref = GetFirstRef(); ref != nullptr; ref = ref->GetNext()) {
        auto* device = dynamic_cast<OV5device*>(ref->GetOwner());
        if (device == nullptr || device->IsDeleted() || device->Carrier() != this) continue;
        if (std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
    }
    std::sort(devices.begin(), devices.end(), [](OV5device* a, OV5device* b) { return a->Id() < b->Id(); });
    return devices;
}

bool OV5networkItem::IsUnsupported(uint32_t id) { return m_UnsupportedList.IsListed(id); }

void OV5networkItem::ListUnsupported(uint32_t id, unsigned type) { m_UnsupportedList.List(id, type); }

OV5device* OV5networkItem::FindDeviceByDeviceId(uint32_t id) {
    for (OV5device* device : LinkedDevices())
        if (device->Id() == id) return device;
    return nullptr;
}

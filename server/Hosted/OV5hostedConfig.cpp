#include "OV5hostedConfig.h"

#include <cstring>

#include "OV5scripts.h"
#include "OV5usbDevices.h"

jsObject* OV5hostedConfigParts::Make(const char* key) {
    if (std::strcmp(key, "Scripts") == 0) return new OV5scripts();
    if (std::strcmp(key, "UsbDevices") == 0) return new OV5usbDevices();
    return m_NetworkAttachment.Make(key);
}

OV5hostedConfig::OV5hostedConfig() : OV5config(static_cast<OV5hostCollections*>(this)) {
    m_NetworkAttachment.Attach(*this);
    Hooks().Install<OV5usbHooks>(&m_UsbCounts);
}

// The root's slots go back to their defaults before the tree goes: the root
// asks nothing of the network while it is taken down. The registry's runtime
// outlives the tree.
OV5hostedConfig::~OV5hostedConfig() {
    if (&Hooks().Get<OV5usbHooks>() == &m_UsbCounts) Hooks().Install<OV5usbHooks>(nullptr);
    m_NetworkAttachment.Detach();
}

OV5scripts* OV5hostedConfig::Scripts() { return jsCast<OV5scripts>(FindChildByKey("Scripts")); }

OV5usbDevices* OV5hostedConfig::UsbDevices() { return jsCast<OV5usbDevices>(FindChildByKey("UsbDevices")); }

void OV5usbCounts::GetCount(OV5config& config, int& total, int& lost) {
    if (auto* devices = jsCast<OV5usbDevices>(config.FindChildByKey("UsbDevices"))) devices->GetCount(total, lost);
}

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
}

// The root's slots go back to their defaults before the tree goes: the root
// asks nothing of the network while it is taken down. The registry's runtime
// outlives the tree.
OV5hostedConfig::~OV5hostedConfig() { m_NetworkAttachment.Detach(); }

OV5scripts* OV5hostedConfig::Scripts() { return jsCast<OV5scripts>(FindChildByKey("Scripts")); }

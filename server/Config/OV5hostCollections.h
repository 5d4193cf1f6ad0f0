#pragma once
// The top-level collections the configuration root holds but does not make:
// they belong to the folders built on top of the configuration (the scripts,
// the device network and its wireless lists, the USB devices), which the
// configuration does not include. Whoever builds the server hands the root
// one maker for them.
class jsObject;

class OV5hostCollections {
public:
    virtual ~OV5hostCollections() = default;
    // A new, empty node for the top-level member `key` ("Network", "Scripts",
    // "UsbDevices", "WirelessPools", "WirelessAccessPoints",
    // "WirelessClients"); null when this maker makes none. Called each time
    // the root makes its top-level nodes anew, with the configuration mutex
    // held where the root holds it.
    virtual jsObject* Make(const char* key) = 0;
};

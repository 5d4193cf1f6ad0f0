#pragma once
// The configuration root as the server builds it: with the top-level
// collections of the folders built on top of the configuration (the scripts,
// the device network with its wireless lists, the USB devices) and the device
// network attached to it. The root itself knows none of these folders.
#include <rapidjson/fwd.h>

#include <string>
#include <vector>

#include "OV5config.h"
#include "OV5hostCollections.h"
#include "OV5networkAttachment.h"

class OV5network;
class OV5networkSocket;
class OV5scripts;
class OV5usbDevices;

// The status bar's counts of the root's "UsbDevices".
class OV5usbCounts : public OV5usbHooks {
public:
    void GetCount(OV5config& config, int& total, int& lost) override;
};

// Made before the root and taken down after it: the root makes its nodes with
// these during its construction, and its tree still reaches them while it goes.
class OV5hostedConfigParts : public OV5hostCollections {
public:
    jsObject* Make(const char* key) override;

protected:
    OV5networkAttachment m_NetworkAttachment;
    OV5usbCounts m_UsbCounts;
};

class OV5hostedConfig : private OV5hostedConfigParts, public OV5config {
public:
    OV5hostedConfig();
    ~OV5hostedConfig() override;

    OV5networkAttachment& NetworkAttachment() { return m_NetworkAttachment; }
    // The "Scripts" collection; null when there is none.
    OV5scripts* Scripts();
    // The "UsbDevices" collection; null when there is none.
    OV5usbDevices* UsbDevices();

    // ---- the device network, as the attachment offers it ----
    OV5network* Network() { return m_NetworkAttachment.Registry(); }
    OV5networkRuntime& NetworkRuntime() { return m_NetworkAttachment.Runtime(); }
    void SetNetworkSocket(OV5networkSocket* socket) { m_NetworkAttachment.SetSocket(socket); }
    OV5networkPacketHandler& NetworkPackets() { return m_NetworkAttachment.Packets(); }
    OV5discoveryHandler& DiscoveryClients() { return m_NetworkAttachment.DiscoveryClients(); }
    void Join(const rapidjson::Value& payload) { m_NetworkAttachment.Commands().Join(payload); }
    bool LoadJoinedImage(const std::vector<unsigned char>& image) {
        return m_NetworkAttachment.Commands().LoadJoinedImage(image);
    }
    void NetworkAdopt(const std::string& key) { m_NetworkAttachment.Commands().Adopt(key); }
    void ProgramEncryptionKey(const rapidjson::Value& payload, int action, int target) {
        m_NetworkAttachment.Keys().ProgramEncryptionKey(payload, action, target);
    }
};

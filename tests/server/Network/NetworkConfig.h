#pragma once
// A configuration root with the device network attached as the server
// attaches it, without the scripts and USB devices of the other folders.
#include <rapidjson/fwd.h>

#include <string>

#include "OV5config.h"
#include "OV5hostCollections.h"
#include "OV5networkAttachment.h"

// Made before the root and taken down after it, as the server's are.
class NetworkConfigParts : public OV5hostCollections {
public:
    jsObject* Make(const char* key) override { return m_NetworkAttachment.Make(key); }

protected:
    OV5networkAttachment m_NetworkAttachment;
};

class NetworkConfig : private NetworkConfigParts, public OV5config {
public:
    NetworkConfig() : OV5config(static_cast<OV5hostCollections*>(this)) { m_NetworkAttachment.Attach(*this); }
    ~NetworkConfig() override { m_NetworkAttachment.Detach(); }

    OV5networkAttachment& NetworkAttachment() { return m_NetworkAttachment; }
    OV5network* Network() { return m_NetworkAttachment.Registry(); }
    OV5networkRuntime& NetworkRuntime() { return m_NetworkAttachment.Runtime(); }
    void SetNetworkSocket(OV5networkSocket* socket) { m_NetworkAttachment.SetSocket(socket); }
    OV5networkPacketHandler& NetworkPackets() { return m_NetworkAttachment.Packets(); }
    OV5discoveryHandler& DiscoveryClients() { return m_NetworkAttachment.DiscoveryClients(); }
    void NetworkAdopt(const std::string& key) { m_NetworkAttachment.Commands().Adopt(key); }
    void ProgramEncryptionKey(const rapidjson::Value& payload, int action, int target) {
        m_NetworkAttachment.Keys().ProgramEncryptionKey(payload, action, target);
    }
};

// The network socket's packets, handed to the registry the root holds now.
#include "OV5config.h"
#include "OV5network.h"
#include "OV5networkHostParts.h"

OV5network* OV5networkPacketForwarder::Registry() {
    if (m_Config == nullptr || m_Config->TearingDown()) return nullptr;
    // A node is destroyed only once unlinked, which changes its parent's list:
    // while the root's list is unchanged, the registry found last is still the
    // first of its key, and a lookup would find it unless it was deleted.
    if (m_Registry != nullptr && m_RegistryVersion == m_Config->GetChildListVersion() && !m_Registry->IsDeleted())
        return m_Registry;
    m_Registry = NetworkRegistryOf(*m_Config);
    m_RegistryVersion = m_Config->GetChildListVersion();
    return m_Registry;
}

void OV5networkPacketForwarder::HandleConfigInformation(const OV5_RECEIVED_PACKET& packet, uint32_t sender) {
    if (OV5network* network = Registry()) network->HandleConfigInformation(packet, sender);
}

void OV5networkPacketForwarder::HandleStatusPacket(const OV5_STATUS_PACKET& status, uint32_t sender) {
    if (OV5network* network = Registry()) network->HandleStatusPacket(status, sender);
}

void OV5networkPacketForwarder::HandleDevicePacket(const OV5_RECEIVED_PACKET& packet, uint32_t sender) {
    if (OV5network* network = Registry()) network->HandleDevicePacket(packet, sender);
}

void OV5networkPacketForwarder::HandleFirmwarePacket(std::span<const unsigned char> datagram, uint32_t sender) {
    if (OV5network* network = Registry()) network->HandleFirmwarePacket(datagram, sender);
}

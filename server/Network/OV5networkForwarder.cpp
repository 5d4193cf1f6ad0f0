// The network socket's packets, handed to the registry the root holds now.
#include "OV5config.h"
#include "OV5network.h"
#include "OV5networkHostParts.h"

OV5network* OV5networkPacketForwarder::Registry() {
    return m_Config != nullptr ? NetworkRegistryOf(*m_Config) : nullptr;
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

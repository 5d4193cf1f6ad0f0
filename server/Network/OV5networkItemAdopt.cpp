// Adoption of a foreign network item and the configuration image pieces it
// fetches, as the item's adoption part sees the item.
#include "OV5networkItem.h"

#include "OV5configContext.h"
#include "OV5device.h"
#include "OV5network.h"

void OV5networkItem::Adopt() { m_Adoption.Adopt(); }

void OV5networkItem::SendAdopt() { m_Adoption.SendAdopt(); }

void OV5networkItem::OnConfigurationDataRequest(const OV5_RECEIVED_PACKET& packet) {
    m_Adoption.OnDataRequest(packet.payload);
}

bool OV5networkItem::ConfigPasswordHash(unsigned char* digest) {
    OV5configContext* root = Root();
    return root != nullptr && root->GetConfigPasswordHash(digest);
}

uint64_t OV5networkItem::OwnConfigIdNetwork() {
    OV5network* registry = Registry();
    return registry != nullptr ? registry->OwnConfigIdNetwork() : 0;
}

bool OV5networkItem::ConfigImagePiece(unsigned offset, unsigned char* buffer, unsigned size) {
    OV5configContext* root = Root();
    return root != nullptr && root->GetConfigBinaryData(offset, buffer, size) == 1;
}

void OV5networkItem::DropMainDevice() {
    if (OV5device* main = MainDevice()) main->Delete();
    m_MainDevice.Assign(nullptr);
}

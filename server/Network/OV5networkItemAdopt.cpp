// Adoption of a foreign network item and the configuration image pieces it fetches.
#include "OV5networkItem.h"

#include <algorithm>
#include <array>

#include "OV5configContext.h"
#include "OV5device.h"
#include "OV5network.h"
#include "Random.h"

// ---- adoption and configuration data ----

void OV5networkItem::Adopt() {
    if (Status() != OV5networkItemStatus::Foreign) return;
    m_AdoptRepeats = kAdoptRepeats;
    SendAdopt();
    if (OV5device* main = MainDevice()) main->Delete();
    m_MainDevice.Assign(nullptr);
}

void OV5networkItem::SendAdopt() {
    SetStatus(OV5networkItemStatus::Adopting, kAdoptFirstRepeatMs);
    OV5_ADOPT adopt;
    if (OV5configContext* root = Root()) root->GetConfigPasswordHash(adopt.digest.data());
    if (OV5network* registry = Registry()) adopt.configId = registry->OwnConfigIdNetwork();
    for (uint32_t& value : adopt.random) value = static_cast<uint32_t>(getRandomInt());
    std::array<unsigned char, OV5_ADOPT::kSize> payload;
    OV5encodeAdopt(adopt, payload);
    Send(OV5packetType::Adopt, OV5packetSub::Request, payload);
}

void OV5networkItem::OnConfigurationDataRequest(const OV5_RECEIVED_PACKET& packet) {
    OV5_CONFIG_DATA_REQUEST request;
    if (!OV5decodeConfigDataRequest(packet.payload, request)) return;
    OV5configContext* root = Root();
    std::array<unsigned char, OV5_CONFIG_DATA_REQUEST::kEchoSize + kPieceSize> answer = {};
    std::copy_n(packet.payload.begin(), OV5_CONFIG_DATA_REQUEST::kEchoSize, answer.begin());

    std::array<unsigned char, 16> digest = {};
    const bool protectedConfig = root != nullptr && root->GetConfigPasswordHash(digest.data());
    if (protectedConfig && Status() != OV5networkItemStatus::Connected && request.digest != digest) {
        Send(OV5packetType::ConfigData, OV5packetSub::Refusal,
             std::span<const unsigned char>(answer.data(), OV5_CONFIG_DATA_REQUEST::kEchoSize));
        return;
    }
    // Past the end, without an image or with one too long to serve: the echo alone ends the image.
    const bool piece =
        root != nullptr &&
        root->GetConfigBinaryData(request.offset, answer.data() + OV5_CONFIG_DATA_REQUEST::kEchoSize, kPieceSize) == 1;
    const size_t length = OV5_CONFIG_DATA_REQUEST::kEchoSize + (piece ? kPieceSize : 0);
    Send(OV5packetType::ConfigData, OV5packetSub::Answer, std::span<const unsigned char>(answer.data(), length));
}

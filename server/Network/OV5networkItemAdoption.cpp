/*
 * Adopt arms the repeat count and sends the first adopt; Repeat, the adopting status's action,
 * resends until the count is spent and then marks the item lost; OnAnswer moves an adopting item
 * to verifying. OnDataRequest serves configuration image pieces, refusing a protected
 * configuration to an unconnected item whose digest differs.
 */
#include "OV5networkItemAdoption.h"

#include <algorithm>
#include <array>

#include "OV5packets.h"
#include "Random.h"

void OV5networkItemAdoption::Adopt() {
    // Any other status leaves the count and the main device untouched.
    if (m_Host.Status() != OV5networkItemStatus::Foreign) return;
    m_Repeats = kRepeats;
    SendAdopt();
    m_Host.DropMainDevice();
}

void OV5networkItemAdoption::SendAdopt() {
    // Every send, repeats included, restarts the adopting countdown at kFirstRepeatMs.
    m_Host.SetStatus(OV5networkItemStatus::Adopting, kFirstRepeatMs);
    OV5_ADOPT adopt;
    m_Host.ConfigPasswordHash(adopt.digest.data());
    adopt.configId = m_Host.OwnConfigIdNetwork();
    // Fresh random words on each send, so no two adopts carry the same payload.
    for (uint32_t& value : adopt.random) value = static_cast<uint32_t>(getRandomInt());
    std::array<unsigned char, OV5_ADOPT::kSize> payload;
    OV5encodeAdopt(adopt, payload);
    m_Host.Send(OV5packetType::Adopt, OV5packetSub::Request, payload);
}

void OV5networkItemAdoption::Repeat() {
    // With kRepeats 5 the item sends six adopts in all before it is lost.
    if (m_Repeats == 0) {
        m_Host.SetStatus(OV5networkItemStatus::Lost, kLostHoldMs);
    } else {
        --m_Repeats;
        SendAdopt();
    }
}

void OV5networkItemAdoption::OnAnswer() {
    if (m_Host.Status() == OV5networkItemStatus::Adopting)
        m_Host.SetStatus(OV5networkItemStatus::Verifying, kAnsweredMs);
}

void OV5networkItemAdoption::OnDataRequest(std::span<const unsigned char> payload) {
    OV5_CONFIG_DATA_REQUEST request;
    if (!OV5decodeConfigDataRequest(payload, request)) return;
    constexpr unsigned kPieceSize = OV5_CONFIG_DATA_ANSWER::kPieceSize;
    std::array<unsigned char, OV5_CONFIG_DATA_REQUEST::kEchoSize + kPieceSize> answer = {};
    // Both the refusal and the answer begin with the echoed request bytes.
    std::copy_n(payload.begin(), OV5_CONFIG_DATA_REQUEST::kEchoSize, answer.begin());

    std::array<unsigned char, 16> digest = {};
    const bool protectedConfig = m_Host.ConfigPasswordHash(digest.data());
    if (protectedConfig && m_Host.Status() != OV5networkItemStatus::Connected && request.digest != digest) {
        m_Host.Send(OV5packetType::ConfigData, OV5packetSub::Refusal,
                    std::span<const unsigned char>(answer.data(), OV5_CONFIG_DATA_REQUEST::kEchoSize));
        return;
    }
    // Past the end, without an image or with one too long to serve: the echo alone ends the image.
    const bool piece =
        m_Host.ConfigImagePiece(request.offset, answer.data() + OV5_CONFIG_DATA_REQUEST::kEchoSize, kPieceSize);
    // A missing piece leaves only the echo, telling the device the image has ended.
    const size_t length = OV5_CONFIG_DATA_REQUEST::kEchoSize + (piece ? kPieceSize : 0);
    m_Host.Send(OV5packetType::ConfigData, OV5packetSub::Answer, std::span<const unsigned char>(answer.data(), length));
}

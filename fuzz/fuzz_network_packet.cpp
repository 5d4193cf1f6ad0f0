// Fuzz target for received device packets: the datagram framing, the header,
// the unscrambling and every payload decoder (the configuration information
// too), walked the way the network socket and the registry walk a datagram.
//  1. No decoder reads past the bytes it is given (the sanitizers watch), and
//     the payload handed on lies within the datagram.
//  2. Whatever a decoder accepts encodes back to the bytes it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "OV5networkCrypt.h"
#include "OV5networkTags.h"
#include "OV5packets.h"

namespace {

using fuzzinput::Check;

using Bytes = std::vector<unsigned char>;

// Encodes with `encode` and compares with the first bytes of `in`.
template <class Encode>
void CheckReencodes(std::span<const unsigned char> in, unsigned size, Encode encode) {
    Bytes out(size);
    Check(encode(std::span<unsigned char>(out)) == size);
    Check(std::memcmp(out.data(), in.data(), size) == 0);
}

Bytes Written(const OV5configInfo& info) {
    Bytes out(kOV5tlvPayloadArea);
    out.resize(OV5encodeConfigInfo(info, out));
    return out;
}

// The configuration information read from `bytes` (which must read whole) and written again.
Bytes Rewritten(const Bytes& bytes) {
    OV5configInfo info;
    Check(OV5decodeConfigInfo(bytes, info).complete);
    return Written(info);
}

void DecodePayload(const OV5_RECEIVED_PACKET& packet) {
    const auto payload = packet.payload;
    const uint8_t sub = packet.header.SubCode();
    const bool longEnough = payload.size() >= OV5minimumPayload(packet.header.type, sub);
    switch (static_cast<OV5packetType>(packet.header.type)) {
        case OV5packetType::ConfigData:
            if (sub == 0) {
                OV5_CONFIG_DATA_REQUEST request;
                Check(OV5decodeConfigDataRequest(payload, request) == longEnough);
                if (longEnough)
                    CheckReencodes(payload, OV5_CONFIG_DATA_REQUEST::kSize,
                                   [&](auto out) { return OV5encodeConfigDataRequest(request, out); });
            } else {
                OV5_CONFIG_DATA_ANSWER answer;
                Check(OV5decodeConfigDataAnswer(payload, answer) == longEnough);
                if (longEnough)
                    CheckReencodes(payload, static_cast<unsigned>(payload.size()),
                                   [&](auto out) { return OV5encodeConfigDataAnswer(answer, out); });
            }
            break;
        case OV5packetType::Adopt: {
            OV5_ADOPT adopt;
            if (OV5decodeAdopt(payload, adopt))
                CheckReencodes(payload, OV5_ADOPT::kSize, [&](auto out) { return OV5encodeAdopt(adopt, out); });
            break;
        }
        case OV5packetType::Verify:
        case OV5packetType::IdVerify:
            if (sub == 0) {
                OV5_VERIFY verify;
                Check(OV5decodeVerify(payload, verify) == longEnough);
                if (longEnough)
                    CheckReencodes(payload, OV5_VERIFY::kSize, [&](auto out) { return OV5encodeVerify(verify, out); });
            } else {
                OV5_VERIFY_ANSWER answer;
                Check(OV5decodeVerifyAnswer(payload, answer) == longEnough);
                if (longEnough) {
                    Check(answer.tlv.data() + answer.tlv.size() == payload.data() + payload.size());
                    CheckReencodes(payload, static_cast<unsigned>(payload.size()),
                                   [&](auto out) { return OV5encodeVerifyAnswer(answer.token, answer.tlv, out); });
                }
            }
            break;
        case OV5packetType::ConfigInformation: {
            // The stop lies within the payload, and what was read writes out
            // as records that read back to the same once written twice: the
            // first writing may widen a number (numbers are written in the
            // shortest signed form and read unsigned).
            OV5configInfo info;
            Check(OV5decodeConfigInfo(payload, info).offset <= payload.size());
            Bytes once = Rewritten(Written(info));
            Bytes twice = Rewritten(once);
            Check(twice == once);
            break;
        }
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The receive buffer holds exactly the datagram, so reads past it are caught.
    Bytes datagram(data, data + size);
    std::span<const unsigned char> framed;
    if (!OV5unframeDatagram(datagram, framed)) return 0;
    Bytes packet(framed.begin(), framed.end());

    OV5_STATUS_PACKET status;
    if (OV5decodeStatus(packet, status)) {
        Check(packet.size() >= OV5_STATUS_PACKET::kSize);
        CheckReencodes(packet, OV5_STATUS_PACKET::kSize, [&](auto out) { return OV5encodeStatus(status, out); });
    }

    OV5_PROTOCOL_HDR header;
    if (!OV5decodeHeader(packet, header)) {
        Check(packet.size() < OV5_PROTOCOL_HDR::kSize);
        return 0;
    }
    CheckReencodes(packet, OV5_PROTOCOL_HDR::kSize, [&](auto out) { return OV5encodeHeader(header, out); });

    unsigned payloadLength = 0;
    if (!OV5networkDecryptPacket(packet, payloadLength)) return 0;
    Check(payloadLength + OV5_PROTOCOL_HDR::kSize == packet.size());
    OV5_RECEIVED_PACKET received;
    Check(OV5splitPacket(std::span<const unsigned char>(packet).first(OV5_PROTOCOL_HDR::kSize + payloadLength),
                         received));
    Check(!received.header.IsScrambled());
    Check(received.payload.size() == payloadLength);
    DecodePayload(received);

    // Scrambling what was received and unscrambling it again gives it back,
    // zero-padded to whole blocks.
    Bytes again(packet.size() + 16);
    std::memcpy(again.data(), packet.data(), packet.size());
    const unsigned sent = OV5networkEncryptPacket(again, static_cast<unsigned>(packet.size()), header.seed);
    if (sent != 0) {
        again.resize(sent);
        unsigned length = 0;
        Check(OV5networkDecryptPacket(again, length));
        Check(length == sent - OV5_PROTOCOL_HDR::kSize);
        Check(std::memcmp(again.data() + OV5_PROTOCOL_HDR::kSize, packet.data() + OV5_PROTOCOL_HDR::kSize,
                          payloadLength) == 0);
        for (size_t i = packet.size(); i < sent; ++i) Check(again[i] == 0);
    }
    return 0;
}

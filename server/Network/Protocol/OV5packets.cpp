/*
 * Encodes and decodes the fixed fields of device packets and of their payloads. A datagram begins
 * with the network magic; OV5unframeDatagram strips it. OV5decodeHeader and OV5splitPacket then
 * read the 12-byte header and leave the rest as the payload. Each payload kind has a decode that
 * needs at least its fixed size and an encode that returns the bytes written, or 0 when `out` is
 * too small. OV5minimumPayload gives the length a payload must have, by type and whether it is a
 * request.
 */
#include "OV5packets.h"

#include <algorithm>
#include <cstring>

#include "OV5wireBytes.h"

using namespace ov5wire;

bool OV5decodeHeader(std::span<const unsigned char> packet, OV5_PROTOCOL_HDR& header) {
    // Header layout: type (byte 0), flags (byte 1), length (bytes 2-3, big-endian), seed (bytes
    // 4-7, little-endian) and check (bytes 8-11, little-endian).
    if (packet.size() < OV5_PROTOCOL_HDR::kSize) return false;
    header.type = packet[0];
    header.flags = packet[1];
    header.length = GetBE16(&packet[2]);
    header.seed = GetLE32(&packet[4]);
    header.check = GetLE32(&packet[8]);
    return true;
}

unsigned OV5encodeHeader(const OV5_PROTOCOL_HDR& header, std::span<unsigned char> out) {
    if (out.size() < OV5_PROTOCOL_HDR::kSize) return 0;
    out[0] = header.type;
    out[1] = header.flags;
    PutBE16(&out[2], header.length);
    PutLE32(&out[4], header.seed);
    PutLE32(&out[8], header.check);
    return OV5_PROTOCOL_HDR::kSize;
}

bool OV5unframeDatagram(std::span<const unsigned char> datagram, std::span<const unsigned char>& packet) {
    // Only the first two magic bytes are compared; the packet is the view past the magic.
    if (datagram.size() < kOV5networkMagic.size() || datagram[0] != kOV5networkMagic[0] ||
        datagram[1] != kOV5networkMagic[1])
        return false;
    packet = datagram.subspan(kOV5networkMagic.size());
    return true;
}

unsigned OV5encodePacket(uint8_t type, uint8_t subCode, std::span<const unsigned char> payload,
                         std::span<unsigned char> out) {
    const size_t total = OV5_PROTOCOL_HDR::kSize + payload.size();
    // The length field has 16 bits, so a packet over 65535 bytes is refused together with one that
    // does not fit `out`.
    if (total > out.size() || total > 0xFFFF) return 0;
    OV5_PROTOCOL_HDR header;
    header.type = type;
    // Only the low seven bits of subCode go into the flags. Seed and check keep their default
    // values in the header.
    header.flags = subCode & 0x7F;
    header.length = static_cast<uint16_t>(total);
    OV5encodeHeader(header, out);
    if (!payload.empty()) std::memcpy(&out[OV5_PROTOCOL_HDR::kSize], payload.data(), payload.size());
    return static_cast<unsigned>(total);
}

bool OV5decodeStatus(std::span<const unsigned char> packet, OV5_STATUS_PACKET& status) {
    // Needs the full status size, and refuses a first byte above 0x67. Layout: type, two reserved
    // bytes, level, configId (little-endian 64 bits at byte 4) and deviceId (little-endian 32 bits
    // at byte 12).
    if (packet.size() < OV5_STATUS_PACKET::kSize || packet[0] > 0x67) return false;
    status.type = packet[0];
    status.reserved = {packet[1], packet[2]};
    status.level = packet[3];
    status.configId = GetLE64(&packet[4]);
    status.deviceId = GetLE32(&packet[12]);
    return true;
}

unsigned OV5encodeStatus(const OV5_STATUS_PACKET& status, std::span<unsigned char> out) {
    if (out.size() < OV5_STATUS_PACKET::kSize) return 0;
    out[0] = status.type;
    out[1] = status.reserved[0];
    out[2] = status.reserved[1];
    out[3] = status.level;
    PutLE64(&out[4], status.configId);
    PutLE32(&out[12], status.deviceId);
    return OV5_STATUS_PACKET::kSize;
}

namespace {

// The 16 bytes a configuration data answer echoes from its request.
void PutDataEcho(unsigned char* p, uint32_t requestId, uint32_t offset, uint64_t configId) {
    // The byte orders are mixed: requestId and configId are little-endian, while offset is
    // big-endian.
    PutLE32(p, requestId);
    PutBE32(p + 4, offset);
    PutLE64(p + 8, configId);
}

}  // namespace

bool OV5decodeConfigDataRequest(std::span<const unsigned char> payload, OV5_CONFIG_DATA_REQUEST& request) {
    // The 16-byte echo comes first, then the digest copied from byte 16.
    if (payload.size() < OV5_CONFIG_DATA_REQUEST::kSize) return false;
    request.requestId = GetLE32(&payload[0]);
    request.offset = GetBE32(&payload[4]);
    request.configId = GetLE64(&payload[8]);
    std::copy_n(&payload[16], request.digest.size(), request.digest.begin());
    return true;
}

unsigned OV5encodeConfigDataRequest(const OV5_CONFIG_DATA_REQUEST& request, std::span<unsigned char> out) {
    if (out.size() < OV5_CONFIG_DATA_REQUEST::kSize) return 0;
    PutDataEcho(&out[0], request.requestId, request.offset, request.configId);
    std::copy(request.digest.begin(), request.digest.end(), &out[16]);
    return OV5_CONFIG_DATA_REQUEST::kSize;
}

bool OV5decodeConfigDataAnswer(std::span<const unsigned char> payload, OV5_CONFIG_DATA_ANSWER& answer) {
    // Only the echo is required. Everything after it, possibly nothing, is copied as the data.
    if (payload.size() < OV5_CONFIG_DATA_REQUEST::kEchoSize) return false;
    answer.requestId = GetLE32(&payload[0]);
    answer.offset = GetBE32(&payload[4]);
    answer.configId = GetLE64(&payload[8]);
    const auto data = payload.subspan(OV5_CONFIG_DATA_REQUEST::kEchoSize);
    answer.data.assign(data.begin(), data.end());
    return true;
}

unsigned OV5encodeConfigDataAnswer(const OV5_CONFIG_DATA_ANSWER& answer, std::span<unsigned char> out) {
    const size_t total = OV5_CONFIG_DATA_REQUEST::kEchoSize + answer.data.size();
    if (out.size() < total) return 0;
    PutDataEcho(&out[0], answer.requestId, answer.offset, answer.configId);
    std::copy(answer.data.begin(), answer.data.end(), &out[OV5_CONFIG_DATA_REQUEST::kEchoSize]);
    return static_cast<unsigned>(total);
}

bool OV5decodeAdopt(std::span<const unsigned char> payload, OV5_ADOPT& adopt) {
    // Layout: the digest in bytes 0-15, configId (little-endian) at 16, and two big-endian random
    // words at 24 and 28.
    if (payload.size() < OV5_ADOPT::kSize) return false;
    std::copy_n(&payload[0], adopt.digest.size(), adopt.digest.begin());
    adopt.configId = GetLE64(&payload[16]);
    adopt.random = {GetBE32(&payload[24]), GetBE32(&payload[28])};
    return true;
}

unsigned OV5encodeAdopt(const OV5_ADOPT& adopt, std::span<unsigned char> out) {
    if (out.size() < OV5_ADOPT::kSize) return 0;
    std::copy(adopt.digest.begin(), adopt.digest.end(), &out[0]);
    PutLE64(&out[16], adopt.configId);
    PutBE32(&out[24], adopt.random[0]);
    PutBE32(&out[28], adopt.random[1]);
    return OV5_ADOPT::kSize;
}

bool OV5decodeVerify(std::span<const unsigned char> payload, OV5_VERIFY& verify) {
    if (payload.size() < OV5_VERIFY::kSize) return false;
    verify.subject = GetBE32(&payload[0]);
    // The random words follow the subject, 4 bytes each, all big-endian.
    for (size_t i = 0; i < verify.random.size(); ++i) verify.random[i] = GetBE32(&payload[4 + 4 * i]);
    return true;
}

unsigned OV5encodeVerify(const OV5_VERIFY& verify, std::span<unsigned char> out) {
    if (out.size() < OV5_VERIFY::kSize) return 0;
    PutBE32(&out[0], verify.subject);
    for (size_t i = 0; i < verify.random.size(); ++i) PutBE32(&out[4 + 4 * i], verify.random[i]);
    return OV5_VERIFY::kSize;
}

bool OV5decodeVerifyAnswer(std::span<const unsigned char> payload, OV5_VERIFY_ANSWER& answer) {
    if (payload.size() < OV5_VERIFY_ANSWER::kMinSize) return false;
    answer.token = GetBE32(&payload[0]);
    // The TLV part is a view into `payload`, not a copy, so it is valid only as long as the packet
    // buffer is.
    answer.tlv = payload.subspan(OV5_VERIFY_ANSWER::kMinSize);
    return true;
}

unsigned OV5encodeVerifyAnswer(uint32_t token, std::span<const unsigned char> tlv, std::span<unsigned char> out) {
    const size_t total = OV5_VERIFY_ANSWER::kMinSize + tlv.size();
    if (out.size() < total) return 0;
    PutBE32(&out[0], token);
    if (!tlv.empty()) std::memcpy(&out[OV5_VERIFY_ANSWER::kMinSize], tlv.data(), tlv.size());
    return static_cast<unsigned>(total);
}

unsigned OV5encodeTlvPayload(std::span<const unsigned char> tlv, std::span<unsigned char> out) {
    // Appends a zero byte after the records as an end mark. A TLV over kOV5tlvPayloadArea bytes,
    // or one with no room for that byte, is refused.
    if (tlv.size() > kOV5tlvPayloadArea || out.size() < tlv.size() + 1) return 0;
    if (!tlv.empty()) std::memcpy(out.data(), tlv.data(), tlv.size());
    out[tlv.size()] = 0;
    return static_cast<unsigned>(tlv.size() + 1);
}

bool OV5splitPacket(std::span<const unsigned char> packet, OV5_RECEIVED_PACKET& received) {
    if (!OV5decodeHeader(packet, received.header)) return false;
    // The payload view runs to the end of the received bytes, whatever the length field says.
    received.payload = packet.subspan(OV5_PROTOCOL_HDR::kSize);
    return true;
}

unsigned OV5minimumPayload(uint8_t type, uint8_t subCode) {
    // Any subCode other than Request is treated as an answer.
    const bool request = subCode == static_cast<uint8_t>(OV5packetSub::Request);
    switch (static_cast<OV5packetType>(type)) {
        case OV5packetType::ConfigData:
            return request ? OV5_CONFIG_DATA_REQUEST::kSize : OV5_CONFIG_DATA_REQUEST::kEchoSize;
        // An adopt answer may be empty; a verify and an id-verify share the same sizes. Types not
        // listed need no payload.
        case OV5packetType::Adopt: return request ? OV5_ADOPT::kSize : 0;
        case OV5packetType::Verify:
        case OV5packetType::IdVerify: return request ? OV5_VERIFY::kSize : OV5_VERIFY_ANSWER::kMinSize;
        default: return 0;
    }
}

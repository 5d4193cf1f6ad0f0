/*
 * Scrambles and unscrambles the payload of device packets behind the 12-byte header.
 * OV5networkEncryptPacket pads the payload to whole 16-byte blocks, then runs Scramble and writes
 * the flag, padded length, seed and check into the header. OV5networkDecryptPacket reads the
 * header, and for a flagged packet clears the flag, unscrambles and compares the sum of the
 * plaintext words with the check. Both directions share the one Scramble routine.
 */
#include "OV5networkCrypt.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "OV5constants.h"
#include "OV5packets.h"
#include "OV5wireBytes.h"

using namespace ov5wire;

namespace {

constexpr unsigned kBlock = 16;

// Runs the scrambler over the whole blocks of `payload` in place; returns the
// sum of the plaintext words. Scrambling and unscrambling differ only in which
// side of the XOR is the plaintext.
uint32_t Scramble(unsigned char* payload, unsigned length, uint32_t seed, bool unscramble) {
    const auto& rotations = ov5constants::kScrambleKeyRotations;
    uint32_t state = seed;
    uint32_t sum = 0;
    // Only whole blocks are processed; a trailing part shorter than 16 bytes is left as it is.
    for (unsigned block = 0; block + kBlock <= length; block += kBlock) {
        for (unsigned i = 0; i < 4; ++i) {
            unsigned char* word = payload + block + 4 * i;
            // Each of the four words uses the state rotated by its own count.
            const uint32_t key = std::rotl(state, static_cast<int>(rotations[i]));
            const uint32_t in = GetLE32(word);
            const uint32_t out = in ^ key;
            // The sum is always taken over plaintext: the input when scrambling, the output when
            // unscrambling. Both sides therefore reach the same total.
            sum += unscramble ? out : in;
            PutLE32(word, out);
        }
        // The next block's state depends on the running plaintext sum. A changed word alters every
        // later block, and with it the final sum.
        state = std::rotl(state, static_cast<int>(ov5constants::kScrambleStateRotation)) + sum;
    }
    return sum;
}

}  // namespace

unsigned OV5networkEncryptPacket(std::span<unsigned char> buffer, unsigned length) {
    // The seed comes from std::rand.
    return OV5networkEncryptPacket(buffer, length, static_cast<uint32_t>(std::rand()));
}

unsigned OV5networkEncryptPacket(std::span<unsigned char> buffer, unsigned length, uint32_t seed) {
    if (length < OV5_PROTOCOL_HDR::kSize || length > buffer.size()) return 0;
    const unsigned payload = length - OV5_PROTOCOL_HDR::kSize;
    // Rounds the payload up to 16. Example: 12 + 20 bytes gives 12 + 32 = 44.
    const unsigned padded = OV5_PROTOCOL_HDR::kSize + (payload + kBlock - 1) / kBlock * kBlock;
    if (padded > buffer.size() || padded > 0xFFFF) return 0;
    // The padding bytes are zeroed before scrambling, so they are part of the sum.
    std::memset(buffer.data() + length, 0, padded - length);

    const uint32_t sum =
        Scramble(buffer.data() + OV5_PROTOCOL_HDR::kSize, padded - OV5_PROTOCOL_HDR::kSize, seed, false);
    buffer[1] |= OV5_PROTOCOL_HDR::kScrambled;
    PutBE16(&buffer[2], static_cast<uint16_t>(padded));
    PutLE32(&buffer[4], seed);
    // Stores the negated sum, so that sum + check is 0 modulo 2^32 for an intact packet.
    PutLE32(&buffer[8], 0u - sum);
    return padded;
}

bool OV5networkDecryptPacket(std::span<unsigned char> packet, unsigned& payloadLength) {
    OV5_PROTOCOL_HDR header;
    if (!OV5decodeHeader(packet, header) || packet.size() < header.length) return false;
    const unsigned payload = static_cast<unsigned>(packet.size()) - OV5_PROTOCOL_HDR::kSize;
    if (header.IsScrambled()) {
        // Clears the flag in the buffer before unscrambling, so the packet is handed on as plain.
        packet[1] = static_cast<unsigned char>(header.flags & ~OV5_PROTOCOL_HDR::kScrambled);
        const uint32_t sum = Scramble(packet.data() + OV5_PROTOCOL_HDR::kSize, payload, header.seed, true);
        // Rejects the packet when the unscrambled words do not sum back against the check.
        if (sum + header.check != 0) return false;
    }
    payloadLength = payload;
    return true;
}

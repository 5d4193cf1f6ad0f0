#pragma once
// Scrambling of device packet payloads. Every packet of types 'h' to 'o' is
// scrambled by its sender and must be unscrambled by its receiver. The payload
// is taken in 16-byte blocks of four little-endian 32-bit words; the keystream
// comes from a 32-bit state that starts at the header's seed (rotation counts
// in ov5constants), and the header's check is the negated sum of the
// plaintext words, so a changed bit is caught.
#include <cstdint>
#include <span>

// `buffer` holds the packet as built in its first `length` bytes (header plus
// payload) and has room after it. Pads the payload with zero bytes to a
// multiple of 16, writes the padded total into the length field, sets the
// scrambled flag, draws the seed from the C library's generator (seeded at
// server start), scrambles the payload and writes the check. Returns the
// padded total, or 0 (nothing changed) when it is under 12, does not fit the
// buffer or exceeds 65535.
unsigned OV5networkEncryptPacket(std::span<unsigned char> buffer, unsigned length);
// The same with a given seed.
unsigned OV5networkEncryptPacket(std::span<unsigned char> buffer, unsigned length, uint32_t seed);

// `packet` is the packet as received. Fails under 12 bytes or when fewer bytes
// arrived than the length field says. A packet without the scrambled flag is
// accepted as it is; otherwise the flag is cleared and the payload unscrambled
// in place (only when it has at least one whole block), and the packet is
// accepted when the check matches. On success `payloadLength` is the received
// length minus 12: the payload is read over exactly those bytes.
bool OV5networkDecryptPacket(std::span<unsigned char> packet, unsigned& payloadLength);

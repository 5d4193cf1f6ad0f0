#pragma once
// HMAC-SHA-256 (RFC 2104 over FIPS 180-4), for proofs of a shared secret
// that must not travel themselves, and a comparison that takes the same time
// wherever two proofs differ.
#include <array>
#include <cstddef>
#include <string>

using HmacSha256Digest = std::array<unsigned char, 32>;

HmacSha256Digest HmacSha256(const unsigned char* key, std::size_t keyLength, const std::string& message);

// The digest as 64 lower-case hexadecimal digits.
std::string HmacSha256Hex(const unsigned char* key, std::size_t keyLength, const std::string& message);

// True when both texts are equal; the time depends on the longer one's length
// only, not on where they differ.
bool ConstantTimeEqual(const std::string& a, const std::string& b);

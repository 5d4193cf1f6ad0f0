/*
 * Computes HMAC-SHA-256 with OpenSSL's one-shot HMAC call, turns the digest into lower-case hex,
 * and compares two texts without stopping at the first difference, so hex proofs can be checked.
 */
#include "HmacSha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

HmacSha256Digest HmacSha256(const unsigned char* key, std::size_t keyLength, const std::string& message) {
    HmacSha256Digest digest{};
    unsigned length = 0;
    // Used in place of a null key, so HMAC is never handed a null key pointer.
    static const unsigned char kNoKey = 0;
    if (HMAC(EVP_sha256(), key != nullptr ? key : &kNoKey, static_cast<int>(keyLength),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
             &length) == nullptr ||
        length != digest.size()) {
        // A proof that could not be made must never compare equal to anything.
        std::fprintf(stderr, "HMAC-SHA-256 failed\n");
        // Any library failure, or a digest whose length is not 32, ends the process rather than
        // return the zeroed array.
        std::abort();
    }
    return digest;
}

std::string HmacSha256Hex(const unsigned char* key, std::size_t keyLength, const std::string& message) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : HmacSha256(key, keyLength, message)) {
        // High nibble first: byte 0xA7 becomes "a" then "7", so 32 bytes give 64 characters.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
    const std::size_t length = std::max(a.size(), b.size());
    // A length mismatch starts as a difference, yet the loop still runs over the longer text with
    // the shorter one padded by zeros, so "ab" against "ab\0" is unequal.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

#include "HmacSha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

HmacSha256Digest HmacSha256(const unsigned char* key, std::size_t keyLength, const std::string& message) {
    HmacSha256Digest digest{};
    unsigned length = 0;
    static const unsigned char kNoKey = 0;
    if (HMAC(EVP_sha256(), key != nullptr ? key : &kNoKey, static_cast<int>(keyLength),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
             &length) == nullptr ||
        length != digest.size()) {
        // A proof that could not be made must never compare equal to anything.
        std::fprintf(stderr, "HMAC-SHA-256 failed\n");
        std::abort();
    }
    return digest;
}

std::string HmacSha256Hex(const unsigned char* key, std::size_t keyLength, const std::string& message) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : HmacSha256(key, keyLength, message)) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

/*
 * Implements the proof helpers. Nonces come from four random 32-bit words. Checks confirm the
 * format of nonces and TLS end points, and a hash in UUID form is turned into 16 bytes. The two
 * proofs differ only in the role text placed before the end point and the nonces.
 */
#include "OV5serverProof.h"

#include <cctype>
#include <cstdio>

#include "HmacSha256.h"
#include "Random.h"
#include "Uuid.h"

namespace ov5proof {

namespace {

constexpr std::size_t kHashBytes = 16;
constexpr std::size_t kNonceDigits = 32;
constexpr std::size_t kEndPointDigits = 64;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string Proof(const char* role, const unsigned char* hash16, const std::string& endPoint,
                  const std::string& slaveNonce, const std::string& masterNonce) {
    // The HMAC message is the role, the end point, the slave nonce and the master nonce joined by
    // colons, so the two roles sign different texts over the same inputs.
    return HmacSha256Hex(hash16, kHashBytes, std::string(role) + ":" + endPoint + ":" + slaveNonce + ":" + masterNonce);
}

bool IsLowerHexText(const std::string& text, std::size_t digits) {
    // The length is checked first. Only the digits and lower-case a to f pass, so an upper-case
    // text is rejected.
    if (text.size() != digits) return false;
    for (char c : text)
        if (!IsLowerHex(c)) return false;
    return true;
}

}  // namespace

std::string NewNonce() {
    std::string text;
    for (int word = 0; word < 4; ++word) {
        char digits[9];
        // Each word becomes exactly eight digits, so four words give the 32 digits that IsNonce
        // requires.
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(getRandomInt()));
        text += digits;
    }
    return text;
}

bool IsNonce(const std::string& text) { return IsLowerHexText(text, kNonceDigits); }

bool IsEndPoint(const std::string& text) { return IsLowerHexText(text, kEndPointDigits); }

bool HashBytes(const std::string& hashText, unsigned char* hash16) {
    // The UUID text form: 8-4-4-4-12 hexadecimal digits.
    if (hashText.size() != 36) return false;
    for (std::size_t i = 0; i < hashText.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = hashText[i];
        // Both cases of hexadecimal digits pass here, unlike in nonces. Because the check runs
        // before Uuid parses, FromString only ever sees well-formed text.
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    Uuid hash;
    hash.FromString(hashText.c_str());
    hash.ToBinary(hash16);
    return true;
}

std::string MasterProof(const unsigned char* hash16, const std::string& endPoint, const std::string& slaveNonce,
                        const std::string& masterNonce) {
    return Proof("master", hash16, endPoint, slaveNonce, masterNonce);
}

std::string SlaveProof(const unsigned char* hash16, const std::string& endPoint, const std::string& slaveNonce,
                       const std::string& masterNonce) {
    return Proof("slave", hash16, endPoint, slaveNonce, masterNonce);
}

}  // namespace ov5proof

/*
 * Defines the built-in keys and texts, and the readers that let environment variables replace
 * them. The Read functions and CheckKeyOverrides report a bad override as an error text for the
 * caller. ConfigPasswordHashInfo, AdminPasswordHashInfo and ChallengeKey instead stop the process
 * through Refuse. The two hash keys are read once and cached in function-local statics, while
 * ChallengeKey reads the environment on every call. ParseCloudService splits a host and an
 * optional port for ReadCloudService.
 */
#include "OV5constants.h"

#include "MD5.h"
#include "OV5hex.h"

#include <cstdio>
#include <cstdlib>

namespace ov5constants {

std::string FromEnvironment(const char* variable, const std::string& builtIn) {
    const char* value = std::getenv(variable);
    // An empty variable counts as unset, so exporting it as "" gives the built-in value.
    return (value != nullptr && *value != '\0') ? std::string(value) : builtIn;
}

const char* const kScriptImageDigestText = "OV5 script image digest text, format 1";

const char* const kKeyFileTexts[kKeyFileTextCount] = {
    "e1f31f6d-7ab1-4b9e-8f7d-fc2b04a21104", "c4442974-a0e1-453c-bfa4-402a4d82f380",
    "16aaba3c-b4de-4488-b0ca-94cff71dc24a", "b3726f4a-b580-4f2f-8c70-71f9f22fa57b",
    "6b236d8c-d535-4f52-bfe3-e1dca2ecc98c"};

const char* const kConfigPasswordHashInfoVariable = "OV5_CONFIG_PASSWORD_HASH_INFO";
const char* const kAdminPasswordHashInfoVariable = "OV5_ADMIN_PASSWORD_HASH_INFO";

namespace {

// Built-in password hash keys: 32 random bytes each, drawn once for this system.
constexpr HashInfo kConfigPasswordHashInfo = {0xf0, 0xb7, 0xc1, 0x90, 0xcc, 0x0e, 0xc2, 0xc0, 0xe2, 0xda, 0xf7,
                                              0x3b, 0x9a, 0x2f, 0x55, 0xff, 0x14, 0xd9, 0xd2, 0xcc, 0x94, 0x97,
                                              0x50, 0xb1, 0xcc, 0x8f, 0xf8, 0xa6, 0x9b, 0xa3, 0xd1, 0x25};
constexpr HashInfo kAdminPasswordHashInfo = {0x37, 0xe6, 0xea, 0x82, 0xbc, 0xd8, 0x17, 0xbe, 0xfd, 0x42, 0x3b,
                                             0x28, 0x4e, 0x28, 0x85, 0xe0, 0x28, 0x7a, 0x8f, 0xd9, 0x98, 0x19,
                                             0xb3, 0xd9, 0xed, 0x90, 0xca, 0x1e, 0xf6, 0x20, 0x6e, 0x94};

const char kChallengeKey[] = "k7Rq2vLx9Tw";

// A key the process cannot do without: a bad override stops it here, loudly,
// instead of working with a key nobody meant. The first use may come with the
// configuration locked, so no destructors run on the way out.
[[noreturn]] void Refuse(const std::string& error) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::fflush(stderr);
    // _Exit runs no atexit handlers or destructors and does not flush streams, hence the explicit
    // fflush first.
    std::_Exit(EXIT_FAILURE);
}

HashInfo RequireHashInfo(const char* variable, const HashInfo& builtIn) {
    HashInfo info{};
    std::string error;
    if (!ReadHashInfo(variable, builtIn, info, error)) Refuse(error);
    return info;
}

}  // namespace

bool ParseHashInfo(const char* text, HashInfo& info) {
    if (text == nullptr) return false;
    HashInfo parsed{};
    // Byte i comes from digits 2i and 2i+1, for example "ab" gives 10 << 4 | 11 = 171. A negative
    // high digit skips reading the low one.
    for (size_t i = 0; i < parsed.size(); ++i) {
        const int high = OV5hexDigit(text[2 * i]);
        const int low = high < 0 ? -1 : OV5hexDigit(text[2 * i + 1]);
        if (low < 0) return false;
        parsed[i] = static_cast<unsigned char>(high << 4 | low);
    }
    // A 65th character makes the text invalid, and info is assigned only after every check passes,
    // so a failure leaves it untouched.
    if (text[2 * parsed.size()] != '\0') return false;
    info = parsed;
    return true;
}

bool ReadHashInfo(const char* variable, const HashInfo& builtIn, HashInfo& info, std::string& error) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
        info = builtIn;
        return true;
    }
    if (ParseHashInfo(value, info)) return true;
    // The error names only the variable, never its value.
    error = std::string(variable) + " must be exactly 64 hexadecimal digits; refusing to use it";
    return false;
}

bool CheckKeyOverrides(std::string& error) {
    // Only validity matters here. The && chain stops at the first bad override, so error holds
    // that one alone.
    HashInfo ignored{};
    std::string key;
    return ReadHashInfo(kConfigPasswordHashInfoVariable, kConfigPasswordHashInfo, ignored, error) &&
           ReadHashInfo(kAdminPasswordHashInfoVariable, kAdminPasswordHashInfo, ignored, error) &&
           ReadChallengeKey(kChallengeKeyVariable, kChallengeKey, key, error);
}

const HashInfo& ConfigPasswordHashInfo() {
    // Initialised once, on the first call; a later change to the environment has no effect on the
    // cached key.
    static const HashInfo info = RequireHashInfo(kConfigPasswordHashInfoVariable, kConfigPasswordHashInfo);
    return info;
}

const HashInfo& AdminPasswordHashInfo() {
    static const HashInfo info = RequireHashInfo(kAdminPasswordHashInfoVariable, kAdminPasswordHashInfo);
    return info;
}

const char* const kChallengeKeyVariable = "OV5_CHALLENGE_KEY";

bool ReadChallengeKey(const char* variable, const std::string& builtIn, std::string& key, std::string& error) {
    const std::string value = FromEnvironment(variable, builtIn);
    // For example, a 10- or 12-character override is refused, and so is a built-in value of any
    // other length.
    if (value.size() != kChallengeKeyLength) {
        error = std::string(variable) + " must be exactly " + std::to_string(kChallengeKeyLength) +
                " characters; refusing to use it";
        return false;
    }
    key = value;
    return true;
}

std::string ChallengeKey() {
    std::string key;
    std::string error;
    // Reads the environment again each call, so every use sees a current override or stops the
    // process.
    if (!ReadChallengeKey(kChallengeKeyVariable, kChallengeKey, key, error)) Refuse(error);
    return key;
}

// For example, challenge 42 is digested as the text "42" followed by the key, and a negative
// challenge keeps its minus sign.
std::string ChallengeAnswer(int challenge) { return MD5::HexOf(std::to_string(challenge) + ChallengeKey()); }

const char* const kCloudHostVariable = "OV5_CLOUD_HOST";
// A name under a domain reserved for examples, so that a deployment that has
// not named its service fails to resolve it rather than reach a stranger.
const char* const kCloudHost = "cloud.orvane.example";
const char* const kCloudCaFileVariable = "OV5_CLOUD_CA_FILE";

bool ParseCloudService(const std::string& text, CloudService& service) {
    std::string host = text;
    std::string port;
    // Bracketed form: "[::1]:8080" gives host "::1" and port 8080, "[::1]" keeps the default port,
    // and "[::1]x" or "[::1]:" is refused.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else if (const size_t colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        // Exactly one colon splits host and port, so "relay:443" gives "relay" and 443. With two
        // or more colons and no brackets, as in a bare IPv6 address, the whole text is the host.
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) return false;
    }
    // Catches "", "[]" and ":80".
    if (host.empty()) return false;
    int number = kCloudPort;
    if (!port.empty()) {
        // The length cap keeps the accumulated number within int before the range check. "65536"
        // passes the cap but fails the range, and "0" fails it too.
        if (port.size() > 5) return false;
        number = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            number = number * 10 + (c - '0');
        }
        if (number < 1 || number > 65535) return false;
    }
    // service is changed only on success.
    service.host = host;
    service.port = number;
    return true;
}

bool ReadCloudService(const char* variable, CloudService& service, std::string& error) {
    // The built-in host has no port, so it resolves to kCloudHost with kCloudPort.
    const std::string text = FromEnvironment(variable, kCloudHost);
    if (!ParseCloudService(text, service)) {
        error = std::string(variable) + " must be a host name or address with an optional \":port\" (1-65535), not \"" +
                text + "\"";
        return false;
    }
    return true;
}

}  // namespace ov5constants

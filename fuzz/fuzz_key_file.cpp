// Fuzz target for loading a network encryption key file: arbitrary Base64
// texts and passwords, and arbitrary 128-byte files.
//  1. LoadKey accepts nothing but texts of exactly one key file whose digest
//     matches the password; what it accepts wraps back to the same file.
//  2. DecryptKey leaves the material untouched when it refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Base64.h"
#include "FuzzInput.h"
#include "OV5encryptionHelper.h"

namespace {

using fuzzinput::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte tells how much of the rest is the password.
    const size_t passwordLength = std::min<size_t>(data[0] % 32, size - 1);
    const std::string password(reinterpret_cast<const char*>(data + 1), passwordLength);
    const std::string rest(reinterpret_cast<const char*>(data + 1 + passwordLength), size - 1 - passwordLength);

    OV5keyMaterial material;
    if (OV5encryptionHelper::LoadKey(material, rest, password)) {
        unsigned char decoded[200];
        Check(Base64::Decode(rest.c_str(), static_cast<unsigned>(rest.size()), decoded, sizeof decoded) == 128);
        OV5keyFile file{};
        OV5encryptionHelper::EncryptKey(file, material, password);
        Check(std::memcmp(file.data(), decoded, file.size()) == 0);
    }

    if (rest.size() >= 128) {
        OV5keyFile file{};
        std::memcpy(file.data(), rest.data(), file.size());
        OV5keyMaterial untouched;
        untouched.bytes.fill(0x5A);
        if (!OV5encryptionHelper::DecryptKey(untouched, file, password)) {
            for (unsigned char byte : untouched.bytes) Check(byte == 0x5A);
        }
    }
    return 0;
}

/*
 * Creates network key material and wraps it with a password, and unwraps it again. MakeMaterial
 * fills the 112 bytes. EncryptKey gets an AES key and vector from the password through
 * WrappingKey, encrypts the material into the first 112 bytes of the key file and closes the file
 * with a 16-byte MD5 digest. DecryptKey checks that digest before it decrypts anything. CreateKey
 * chains these steps and reads its own file back as a check, while LoadKey and KeyFileText move a
 * key file from and to Base64. Each temporary copy of key or material bytes is overwritten with
 * OPENSSL_cleanse.
 */
#include "OV5encryptionHelper.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "Aes.h"
#include "Base64.h"
#include "MD5.h"
#include "OV5constants.h"
#include "Random.h"

namespace {

// Field offsets inside the 112 material bytes. Each field runs up to the next offset, so the date
// gets 11 bytes (64-74), the time 9 (75-83) and the name 15 (84-98). The digest follows the
// material in the key file, at byte 112.
constexpr unsigned kDateAt = 64;
constexpr unsigned kTimeAt = 75;
constexpr unsigned kNameAt = 84;
constexpr unsigned kFillerAt = 99;
constexpr unsigned kDigestAt = OV5keyMaterial::kSize;

// The AES key, vector and schedule derived from a password; wiped when done.
struct WrappingKey {
    // AES-256 needs a 32-byte key, made from two 16-byte MD5 digests. The 240-byte schedule holds
    // its 15 round keys of 16 bytes each.
    unsigned char key[32] = {};
    unsigned char iv[16] = {};
    unsigned char schedule[240] = {};

    // Three digests over the password, each mixed with different key-file texts. The first two
    // digests form the key halves and the third becomes the vector, so the same password always
    // gives the same key.
    explicit WrappingKey(const std::string& password) {
        const auto& texts = ov5constants::kKeyFileTexts;
        MD5 digest;
        digest.Init();
        digest.AddString(texts[0]);
        digest.AddString(password.c_str());
        digest.AddString(texts[1]);
        digest.Final();
        std::memcpy(key, digest.digest, 16);
        digest.Init();
        digest.AddString(texts[2]);
        digest.AddString(password.c_str());
        digest.Final();
        std::memcpy(key + 16, digest.digest, 16);
        digest.Init();
        digest.AddString(texts[3]);
        digest.AddString(password.c_str());
        digest.Final();
        std::memcpy(iv, digest.digest, 16);
        // Clears the last digest, which still holds the vector bytes, before the object goes out
        // of scope.
        OPENSSL_cleanse(digest.digest, sizeof digest.digest);
        Aes_ExpandKey(key, schedule, sizeof key);
    }
    // Wipes on every exit path, including early returns from the callers, because the object lives
    // on their stack.
    ~WrappingKey() {
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
        OPENSSL_cleanse(schedule, sizeof schedule);
    }
    WrappingKey(const WrappingKey&) = delete;
    WrappingKey& operator=(const WrappingKey&) = delete;
};

// The digest that closes a key file: over the encrypted bytes, the fifth text and the password.
void FileDigest(const unsigned char* encrypted, const std::string& password, unsigned char* out16) {
    // Covers only the 112 encrypted bytes, not the digest slot that follows them. Because the
    // password is part of the digest, a wrong password fails this check without any decryption.
    MD5 digest;
    digest.Init();
    digest.Update(encrypted, OV5keyMaterial::kSize);
    digest.AddString(ov5constants::kKeyFileTexts[4]);
    digest.AddString(password.c_str());
    digest.Final();
    std::memcpy(out16, digest.digest, 16);
}

}  // namespace

void OV5wipe(void* data, size_t size) { OPENSSL_cleanse(data, size); }

void OV5keyMaterial::Wipe() { OV5wipe(bytes.data(), bytes.size()); }

void OV5encryptionHelper::MakeMaterial(OV5keyMaterial& material, const std::string& name, std::time_t now) {
    auto& bytes = material.bytes;
    // Bytes 0-63 get random values; the remaining fields are written below.
    for (unsigned i = 0; i < kDateAt; ++i) bytes[i] = static_cast<unsigned char>(getRandomInt(0, 255));
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d-%m-%Y", &local);
    // Zeroes the whole date field first, then copies at most 10 characters ("dd-mm-yyyy" is
    // exactly 10). This leaves byte 74 as the terminator.
    std::memset(&bytes[kDateAt], 0, kTimeAt - kDateAt);
    std::memcpy(&bytes[kDateAt], text, std::min<size_t>(std::strlen(text), kTimeAt - kDateAt - 1));
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    std::memset(&bytes[kTimeAt], 0, kNameAt - kTimeAt);
    // Same for the time field: "HH:MM:SS" is 8 characters, so byte 83 stays zero.
    std::memcpy(&bytes[kTimeAt], text, std::min<size_t>(std::strlen(text), kNameAt - kTimeAt - 1));
    // Fills the name field with 0xFF and then writes over it with the name. With the longest name
    // of 14 characters, the terminator lands on byte 98, the last byte before the filler.
    std::fill(&bytes[kNameAt], &bytes[kFillerAt], 0xFF);
    const size_t nameLength = std::min<size_t>(name.size(), OV5keyMaterial::kMaxNameLength);
    std::memcpy(&bytes[kNameAt], name.data(), nameLength);
    bytes[kNameAt + nameLength] = 0;
    std::fill(&bytes[kFillerAt], bytes.data() + bytes.size(), ov5constants::kKeyMaterialFiller);
}

void OV5encryptionHelper::EncryptKey(OV5keyFile& file, const OV5keyMaterial& material, const std::string& password) {
    const WrappingKey wrapping(password);
    // Encrypts all 112 material bytes (seven AES blocks) into the start of the file.
    Aes_EncryptBlock(material.bytes.data(), wrapping.schedule, file.data(), OV5keyMaterial::kSize, wrapping.iv);
    FileDigest(file.data(), password, &file[kDigestAt]);
}

bool OV5encryptionHelper::DecryptKey(OV5keyMaterial& material, const OV5keyFile& file, const std::string& password) {
    unsigned char expected[16];
    // Checks the digest before deriving the key. A comparison whose time does not depend on where
    // the bytes differ decides the match, and on a mismatch `material` is never written.
    FileDigest(file.data(), password, expected);
    if (CRYPTO_memcmp(expected, &file[kDigestAt], sizeof expected) != 0) return false;
    const WrappingKey wrapping(password);
    Aes_DecryptBlock(file.data(), wrapping.schedule, material.bytes.data(), OV5keyMaterial::kSize, wrapping.iv);
    return true;
}

bool OV5encryptionHelper::CreateKey(OV5keyFile& file, OV5keyMaterial& material, const std::string& password,
                                    const std::string& name) {
    MakeMaterial(material, name, std::time(nullptr));
    EncryptKey(file, material, password);
    // Reads the new file back into a separate object and compares the first kCheckedSize (83)
    // bytes. These are the random bytes, the date and the time text, but not the name.
    OV5keyMaterial check;
    return DecryptKey(check, file, password) &&
           std::equal(check.bytes.begin(), check.bytes.begin() + OV5keyMaterial::kCheckedSize, material.bytes.begin());
}

bool OV5encryptionHelper::LoadKey(OV5keyMaterial& material, const std::string& base64, const std::string& password) {
    // One byte more than a key file, so that a longer text is seen and refused.
    unsigned char decoded[std::tuple_size_v<OV5keyFile> + 1];
    // Decodes into a buffer of 129 bytes. A text that decodes to 129 bytes or more therefore gives
    // a count other than 128 and is refused.
    const int count = Base64::Decode(base64.c_str(), static_cast<unsigned>(base64.size()), decoded, sizeof decoded);
    OV5keyFile file{};
    const bool whole = count == static_cast<int>(file.size());
    if (whole) std::memcpy(file.data(), decoded, file.size());
    const bool ok = whole && DecryptKey(material, file, password);
    // The decoded bytes hold the encrypted key file, so they are wiped on both the success and the
    // failure path.
    OPENSSL_cleanse(decoded, sizeof decoded);
    return ok;
}

std::string OV5encryptionHelper::KeyFileText(const OV5keyFile& file) {
    // Room for 128 bytes in Base64: 4 × 42 + 5 = 173. That fits the 172 characters plus a
    // terminator.
    char text[4 * (std::tuple_size_v<OV5keyFile> / 3) + 5];
    const int count = Base64::Encode(file.data(), static_cast<unsigned>(file.size()), text, sizeof text);
    // A negative count from the encoder gives an empty text rather than a partial one.
    return count < 0 ? std::string() : std::string(text, static_cast<size_t>(count));
}

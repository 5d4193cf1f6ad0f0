#pragma once
// Network encryption keys: the 112 bytes of key material and the 128-byte key
// file that carries them wrapped with a password (AES-256-CBC; key, vector and
// file digest derived from the password with MD5 and the key-file texts of
// ov5constants). The material exists only while one command programs it into
// the devices; every holder of it wipes it when done.
#include <array>
#include <cstddef>
#include <ctime>
#include <string>

// Overwrites secret bytes with zeros in a way the compiler keeps.
void OV5wipe(void* data, size_t size);

// Key material, wiped when destroyed.
//   0-63    random bytes
//   64-74   creation date "%d-%m-%Y", zero-terminated
//   75-83   creation time "%H:%M:%S", zero-terminated
//   84-98   key name, at most 14 characters, zero-terminated, the rest 0xFF
//   99-111  ov5constants::kKeyMaterialFiller
struct OV5keyMaterial {
    static constexpr unsigned kSize = 112;
    // A device is given its key as this many bytes: the material, then zero bytes.
    static constexpr unsigned kProgrammedSize = 128;
    // A key file's creation is checked over these leading bytes.
    static constexpr unsigned kCheckedSize = 83;
    static constexpr unsigned kMaxNameLength = 14;

    OV5keyMaterial() = default;
    OV5keyMaterial(const OV5keyMaterial&) = delete;
    OV5keyMaterial& operator=(const OV5keyMaterial&) = delete;
    ~OV5keyMaterial() { Wipe(); }
    void Wipe();

    std::array<unsigned char, kSize> bytes = {};
};

// 112 encrypted bytes followed by the 16-byte digest that checks the password.
using OV5keyFile = std::array<unsigned char, 128>;

class OV5encryptionHelper {
public:
    // Fills new material: random bytes from the system's random source, the
    // local creation date and time of `now`, the name (cut to 14 characters).
    static void MakeMaterial(OV5keyMaterial& material, const std::string& name, std::time_t now);
    // Wraps the material into a key file with the password.
    static void EncryptKey(OV5keyFile& file, const OV5keyMaterial& material, const std::string& password);
    // false, with `material` untouched, when the file's digest does not match
    // this password.
    static bool DecryptKey(OV5keyMaterial& material, const OV5keyFile& file, const std::string& password);
    // New material for `name`, wrapped into `file`; true when the file reads
    // back with the password to the same creation data.
    static bool CreateKey(OV5keyFile& file, OV5keyMaterial& material, const std::string& password,
                          const std::string& name);
    // The Base64 text of a key file, as the front end loads it: false unless
    // the text decodes to exactly 128 bytes and the password opens them.
    static bool LoadKey(OV5keyMaterial& material, const std::string& base64, const std::string& password);
    // The Base64 text of a key file (172 characters).
    static std::string KeyFileText(const OV5keyFile& file);
};

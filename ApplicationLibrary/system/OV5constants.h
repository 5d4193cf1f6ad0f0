#pragma once
// Values this system chose itself: texts and keys that stored files, devices
// and peers depend on. Each is documented once, here. Values that act as keys
// can be overridden by the environment variable named next to them (see README);
// the built-in value is the default.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ov5constants {

// Reads an environment override, falling back to the built-in default.
std::string FromEnvironment(const char* variable, const std::string& builtIn);

// Script images: the 38-character text that the image digest starts with
// (the digest covers this text, header bytes 0-15, the code and the string
// table). Devices check images with the same text; changing it makes every
// existing image invalid.
extern const char* const kScriptImageDigestText;

// Password hashes: 32-byte keys, one per password kind. The first 16 bytes go
// in front of the digested identity and password, the last 16 after them.
// Stored files and devices carry hashes made with these keys, so a deployment
// keeps its values for good. Override: OV5_CONFIG_PASSWORD_HASH_INFO and
// OV5_ADMIN_PASSWORD_HASH_INFO, each exactly 64 hexadecimal digits. An override
// that is not is refused: the process stops with a message naming the variable
// (never its value, which is a key).
using HashInfo = std::array<unsigned char, 32>;
extern const char* const kConfigPasswordHashInfoVariable;
extern const char* const kAdminPasswordHashInfoVariable;
const HashInfo& ConfigPasswordHashInfo();
const HashInfo& AdminPasswordHashInfo();

// Reads exactly 64 hexadecimal digits (either case); false for anything else.
bool ParseHashInfo(const char* text, HashInfo& info);
// The key from `variable`, or `builtIn` when the variable is unset or empty.
// False, with an error that names the variable, when the override is invalid.
bool ReadHashInfo(const char* variable, const HashInfo& builtIn, HashInfo& info, std::string& error);
// Checks every key override of the environment; false with the first error.
// Meant for program start, so that a bad override stops the server at once.
bool CheckKeyOverrides(std::string& error);

// Challenge login of websocket clients: the digest a client returns is the
// MD5 of the decimal challenge followed by this 11-character text. The server,
// the relay and every client share it; it is a key and never printed.
// Override: OV5_CHALLENGE_KEY, exactly 11 characters; any other length is
// refused like a bad hash key (CheckKeyOverrides, and the process stops when
// the key is first needed), as no client could ever answer with it.
extern const char* const kChallengeKeyVariable;
constexpr std::size_t kChallengeKeyLength = 11;
std::string ChallengeKey();
// The answer to `challenge`: 32 lower-case hexadecimal digits of that MD5.
std::string ChallengeAnswer(int challenge);
// The challenge key from `variable`, or `builtIn` when the variable is unset
// or empty. False, with an error that names the variable, when the override
// is not exactly kChallengeKeyLength characters.
bool ReadChallengeKey(const char* variable, const std::string& builtIn, std::string& key, std::string& error);

// Device packets: the five rotation counts of the payload scrambler. Every
// party of the device network uses the same values; changing one cuts the
// server off from every device. Each block of 16 payload bytes is combined
// with four keystream words, the state rotated left by each of the four
// kScrambleKeyRotations counts; after the block the state becomes the state
// rotated left by kScrambleStateRotation plus the running sum of plaintext words.
constexpr std::array<unsigned, 4> kScrambleKeyRotations = {5, 13, 22, 29};
constexpr unsigned kScrambleStateRotation = 9;

// Network encryption key files: the five 36-character texts the file's AES
// key, vector and digest are derived from (with the file's password).
// Devices and other servers read key files made with them, so they never change.
//   key bytes 0-15:  MD5(text 1, password, text 2)
//   key bytes 16-31: MD5(text 3, password)
//   vector:          MD5(text 4, password)
//   file digest:     MD5(the 112 encrypted bytes, text 5, password)
constexpr std::size_t kKeyFileTextCount = 5;
extern const char* const kKeyFileTexts[kKeyFileTextCount];
// What bytes 99-111 of new key material hold (nothing reads them back).
constexpr unsigned char kKeyMaterialFiller = 0x00;

// The cloud support service that remote support links reach: a websocket
// service over TLS whose certificate is checked against the system's trusted
// authorities and the host name. Override: OV5_CLOUD_HOST, "host" or
// "host:port" (an IPv6 address in brackets when a port follows); the port is
// kCloudPort unless given.
extern const char* const kCloudHostVariable;
extern const char* const kCloudHost;
constexpr int kCloudPort = 2024;

// Milliseconds from start to a server's first configuration information on
// the device network, unless its settings say otherwise.
constexpr int kFirstAnnouncementMs = 15000;
// A PEM file of further authorities to trust for the service (tests, a
// private relay), beside the system's. Unset: the system's alone.
extern const char* const kCloudCaFileVariable;

struct CloudService {
    std::string host;
    int port = kCloudPort;
};
// Reads "host" or "host:port"; false for an empty host or a port that is not
// a number from 1 to 65535.
bool ParseCloudService(const std::string& text, CloudService& service);
// The service from `variable`, or the built-in one when it is unset or empty.
// False, with an error that names the variable, when the override is unusable.
bool ReadCloudService(const char* variable, CloudService& service, std::string& error);

// Firmware images: the scrambler that images may be stored with. A 32-bit
// state starts at kFirmwareScramblerSeed plus the image length; before each
// byte it goes through the next of the kFirmwareScramblerSteps, in order and
// round again, and the byte is XORed with the state's low 8 bits. Firmware
// files are made with these values, so they never change.
enum class FirmwareScramblerOp { Multiply, Subtract, Add, Divide, ShiftRight };
struct FirmwareScramblerStep {
    FirmwareScramblerOp op;
    uint32_t operand;
};
constexpr uint32_t kFirmwareScramblerSeed = 0x4F56354B;
constexpr std::array<FirmwareScramblerStep, 11> kFirmwareScramblerSteps = {{
    {FirmwareScramblerOp::Multiply, 0x0019660D},
    {FirmwareScramblerOp::Subtract, 0x3C6EF35F},
    {FirmwareScramblerOp::Add, 0x9E3779B9},
    {FirmwareScramblerOp::Divide, 3},
    {FirmwareScramblerOp::ShiftRight, 7},
    {FirmwareScramblerOp::Multiply, 0x41C64E6D},
    {FirmwareScramblerOp::Subtract, 0x00003039},
    {FirmwareScramblerOp::Add, 0x7F4A7C15},
    {FirmwareScramblerOp::Divide, 5},
    {FirmwareScramblerOp::Add, 0x6C078965},
    {FirmwareScramblerOp::Multiply, 0x2545F491},
}};

}  // namespace ov5constants

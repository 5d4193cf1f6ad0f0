#pragma once
// Firmware images. The first 40 bytes are the header, numbers big-endian:
//    0  2  0x55 0xAA
//    2  6  firmware family name
//   30  2  platform number
//   36  4  erase size
// A file may hold the image scrambled (ov5constants::kFirmwareScramblerSteps);
// an image that does not start with 0x55 0xAA is descrambled once and refused
// when it still does not.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

constexpr unsigned kOV5firmwareHeaderSize = 40;

struct OV5_FIRMWARE_HEADER {
    std::string family;
    uint16_t platform = 0;
    uint32_t eraseSize = 0;
};

// Scrambles or descrambles in place: applied twice it gives back the bytes.
void OV5firmwareScramble(std::span<unsigned char> image);
// false when the image is shorter than its header or lacks the mark.
bool OV5firmwareDecodeHeader(std::span<const unsigned char> image, OV5_FIRMWARE_HEADER& header);
// Makes image plain: unchanged when it is, descrambled when that makes it so.
// false (image unchanged) when neither holds.
bool OV5firmwarePrepare(std::vector<unsigned char>& image);

// Why a file is not a firmware image; the user is told (OV5firmwareFaultText).
enum class OV5firmwareFault { None, NotText, NotBase64, TooShort, NoMark };
// OV5firmwarePrepare with the reason of a refusal.
OV5firmwareFault OV5firmwareCheck(std::vector<unsigned char>& image);
// A file as the firmware commands carry it (Base64, optionally after
// "data:;base64,"), decoded into `image` and made plain.
OV5firmwareFault OV5firmwareDecodeFile(std::string_view text, std::vector<unsigned char>& image);
// The fault in words, for a file of `size` bytes (empty for None).
std::string OV5firmwareFaultText(OV5firmwareFault fault, size_t size);

// A firmware file's name in a message, at most this many bytes.
constexpr size_t kOV5firmwareMaxFileName = 120;
// How the firmware commands of network items and USB beltpacks name their
// file number `index` (from 0) in a message: by the name the front end gave
// it (`given`: printable characters only, at most kOV5firmwareMaxFileName
// bytes, not cut inside a letter's UTF-8 bytes), else "File <index + 1>".
std::string OV5firmwareFileName(std::string_view given, size_t index);
// Why a file of those commands is refused, the same words for both:
// "<name> is not a firmware image: <the fault in words>".
std::string OV5firmwareRefusalText(const std::string& name, OV5firmwareFault fault, size_t size);
// written x 100 / size, in whole percent rounded down; 0 for an empty image.
unsigned OV5firmwareProgress(uint64_t written, uint64_t size);

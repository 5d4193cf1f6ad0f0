/*
 * Reads and checks firmware images delivered as Base64 files. OV5firmwareDecodeFile strips an
 * optional data-URL prefix, decodes the text and passes the bytes to OV5firmwareCheck.
 * OV5firmwareCheck accepts the image as it is or after one pass of OV5firmwareScramble, and
 * restores the bytes when neither pass works. The remaining functions turn a refusal into message
 * text: a cleaned file name, the fault in words and the combined refusal. They also express write
 * progress in percent.
 */
#include "OV5firmwareImage.h"

#include <limits>

#include "Base64.h"
#include "OV5constants.h"

void OV5firmwareScramble(std::span<unsigned char> image) {
    using ov5constants::FirmwareScramblerOp;
    // The state starts at the seed plus the image length, so the same bytes scramble differently
    // at different lengths. Each byte is XORed with the low byte of the state after one step.
    // Because the state never depends on the image bytes, a second pass cancels the first.
    uint32_t state = ov5constants::kFirmwareScramblerSeed + static_cast<uint32_t>(image.size());
    size_t step = 0;
    for (unsigned char& byte : image) {
        const auto& [op, operand] = ov5constants::kFirmwareScramblerSteps[step];
        // The steps repeat cyclically over the image.
        step = (step + 1) % ov5constants::kFirmwareScramblerSteps.size();
        switch (op) {
            case FirmwareScramblerOp::Multiply: state *= operand; break;
            case FirmwareScramblerOp::Subtract: state -= operand; break;
            case FirmwareScramblerOp::Add: state += operand; break;
            case FirmwareScramblerOp::Divide: state /= operand; break;
            case FirmwareScramblerOp::ShiftRight: state >>= operand; break;
        }
        byte ^= static_cast<unsigned char>(state);
    }
}

bool OV5firmwareDecodeHeader(std::span<const unsigned char> image, OV5_FIRMWARE_HEADER& header) {
    // Bytes 0-1 must be 0x55 0xAA. The family is bytes 2-7, the platform is bytes 30-31 big-endian
    // and the erase size is bytes 36-39 big-endian.
    if (image.size() < kOV5firmwareHeaderSize || image[0] != 0x55 || image[1] != 0xAA) return false;
    header.family.assign(image.begin() + 2, image.begin() + 8);
    header.platform = static_cast<uint16_t>(image[30] << 8 | image[31]);
    header.eraseSize = uint32_t{image[36]} << 24 | uint32_t{image[37]} << 16 | uint32_t{image[38]} << 8 | image[39];
    return true;
}

bool OV5firmwarePrepare(std::vector<unsigned char>& image) { return OV5firmwareCheck(image) == OV5firmwareFault::None; }

OV5firmwareFault OV5firmwareCheck(std::vector<unsigned char>& image) {
    OV5_FIRMWARE_HEADER header;
    // Refuses a short image before any scrambling, so TooShort leaves the bytes as they came.
    if (image.size() < kOV5firmwareHeaderSize) return OV5firmwareFault::TooShort;
    if (OV5firmwareDecodeHeader(image, header)) return OV5firmwareFault::None;
    OV5firmwareScramble(image);
    if (OV5firmwareDecodeHeader(image, header)) return OV5firmwareFault::None;
    // Scrambles again to undo the descrambling, so a refused image is returned unchanged.
    OV5firmwareScramble(image);
    return OV5firmwareFault::NoMark;
}

OV5firmwareFault OV5firmwareDecodeFile(std::string_view text, std::vector<unsigned char>& image) {
    static constexpr std::string_view kDataPrefix = "data:;base64,";
    if (text.starts_with(kDataPrefix)) text.remove_prefix(kDataPrefix.size());
    image.clear();
    // Caps the text so that its length, and the decode buffer derived from it, both fit the
    // unsigned sizes Base64::Decode takes.
    if (text.size() > std::numeric_limits<unsigned>::max() / 2) return OV5firmwareFault::NotBase64;
    // Every 4 characters give at most 3 bytes, and 3 more bytes cover a trailing partial group.
    // For example, 8 characters get room for 9 bytes.
    image.resize(text.size() / 4 * 3 + 3);
    const int count = Base64::Decode(text.data(), static_cast<unsigned>(text.size()), image.data(),
                                     static_cast<unsigned>(image.size()));
    if (count < 0) {
        image.clear();
        return OV5firmwareFault::NotBase64;
    }
    // Shrinks to the decoded count before checking, so that TooShort and NoMark report the real
    // size.
    image.resize(static_cast<size_t>(count));
    return OV5firmwareCheck(image);
}

std::string OV5firmwareFaultText(OV5firmwareFault fault, size_t size) {
    // Example: size 1 gives "1 byte", and size 0 or 2 gives "0 bytes" or "2 bytes".
    const std::string bytes = std::to_string(size) + (size == 1 ? " byte" : " bytes");
    switch (fault) {
        case OV5firmwareFault::None: return std::string();
        case OV5firmwareFault::NotText: return "not a Base64 text";
        case OV5firmwareFault::NotBase64: return "its text is not Base64";
        case OV5firmwareFault::TooShort:
            return bytes + ", shorter than the " + std::to_string(kOV5firmwareHeaderSize) + "-byte image header";
        case OV5firmwareFault::NoMark: return bytes + " without the image mark 55 AA, plain or descrambled";
    }
    return std::string();
}

std::string OV5firmwareFileName(std::string_view given, size_t index) {
    std::string name;
    size_t i = 0;
    // Copies bytes until the name reaches 120 bytes, dropping control bytes below 0x20 and 0x7F.
    for (; i < given.size() && name.size() < kOV5firmwareMaxFileName; ++i) {
        const auto c = static_cast<unsigned char>(given[i]);
        // Letters beyond ASCII come as UTF-8 bytes of 0x80 and above.
        if (c >= 0x20 && c != 0x7F) name += static_cast<char>(c);
    }
    // Runs only when the copy stopped before the end of `given`. It drops trailing UTF-8
    // continuation bytes (10xxxxxx) and then one lead byte (11xxxxxx), so no partial letter is
    // left at the cut.
    if (i < given.size()) {
        while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
        if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0) name.pop_back();
    }
    // A name that ends up empty, whether it was given empty or only held control bytes, becomes
    // "File 1" for index 0.
    return name.empty() ? "File " + std::to_string(index + 1) : name;
}

std::string OV5firmwareRefusalText(const std::string& name, OV5firmwareFault fault, size_t size) {
    return name + " is not a firmware image: " + OV5firmwareFaultText(fault, size);
}

// Example: 50 of 200 bytes gives 25; 199 of 200 gives 99.
unsigned OV5firmwareProgress(uint64_t written, uint64_t size) {
    if (size == 0) return 0;
    // 64-bit products of 32-bit sizes cannot overflow.
    return static_cast<unsigned>(written * 100 / size);
}

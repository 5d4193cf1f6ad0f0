#include "OV5firmwareImage.h"

#include "OV5constants.h"

void OV5firmwareScramble(std::span<unsigned char> image) {
    using ov5constants::FirmwareScramblerOp;
    uint32_t state = ov5constants::kFirmwareScramblerSeed + static_cast<uint32_t>(image.size());
    size_t step = 0;
    for (unsigned char& byte : image) {
        const auto& [op, operand] = ov5constants::kFirmwareScramblerSteps[step];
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
    if (image.size() < kOV5firmwareHeaderSize || image[0] != 0x55 || image[1] != 0xAA) return false;
    header.family.assign(image.begin() + 2, image.begin() + 8);
    header.platform = static_cast<uint16_t>(image[30] << 8 | image[31]);
    header.eraseSize = uint32_t{image[36]} << 24 | uint32_t{image[37]} << 16 | uint32_t{image[38]} << 8 | image[39];
    return true;
}

bool OV5firmwarePrepare(std::vector<unsigned char>& image) {
    OV5_FIRMWARE_HEADER header;
    if (image.size() < kOV5firmwareHeaderSize) return false;
    if (OV5firmwareDecodeHeader(image, header)) return true;
    OV5firmwareScramble(image);
    if (OV5firmwareDecodeHeader(image, header)) return true;
    OV5firmwareScramble(image);
    return false;
}

unsigned OV5firmwareProgress(uint64_t written, uint64_t size) {
    if (size == 0) return 0;
    // 64-bit products of 32-bit sizes cannot overflow.
    return static_cast<unsigned>(written * 100 / size);
}

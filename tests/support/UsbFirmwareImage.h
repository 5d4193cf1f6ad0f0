#pragma once
// Firmware images for the USB tests: a plain image of a platform, and the
// Base64 text a firmware command carries.
#include <cstdint>
#include <string>
#include <vector>

#include "Base64.h"

// `size` bytes of a pattern under the image mark and the platform number.
inline std::vector<unsigned char> UsbFirmwareImage(size_t size, uint16_t platform = 8204) {
    std::vector<unsigned char> image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<unsigned char>(i * 7 + 3);
    if (size >= 32) {
        image[0] = 0x55;
        image[1] = 0xAA;
        image[30] = static_cast<unsigned char>(platform >> 8);
        image[31] = static_cast<unsigned char>(platform);
    }
    return image;
}

inline std::string UsbBase64(const std::vector<unsigned char>& bytes) {
    std::string text(4 * (bytes.size() / 3) + 8, '\0');
    const int length = Base64::Encode(bytes.data(), static_cast<unsigned>(bytes.size()), text.data(),
                                      static_cast<unsigned>(text.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

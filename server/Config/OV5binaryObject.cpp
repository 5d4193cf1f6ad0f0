/*
 * Shows the root configuration's compiled image as Base64 text and takes Base64 text to replace
 * it. Value encodes the root's BinaryInfo buffer. SetString decodes into a buffer no larger than
 * the image capacity, hands the bytes to the root and reports a change only when the image checks
 * out.
 */
#include "OV5binaryObject.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Base64.h"
#include "OV5config.h"

const char* const _jsTYPE_OV5binaryObject = "OV5binaryObject";

OV5binaryObject::OV5binaryObject(OV5config* root) : jsObject("Binary", nullptr, _jsTYPE_OV5binaryObject), m_Root(root) {
    SetMask(2);
}

std::string OV5binaryObject::Value() {
    // A node that finds no root answers with an empty text here and false in SetString.
    OV5config* root = RootAbove(m_Root, this);
    if (root == nullptr) return std::string();
    const OV5binaryInfo& image = root->BinaryInfo();
    if (!image.buffer || image.length == 0) return std::string();
    // Base64 needs 4 characters per 3 bytes, rounded up, and this leaves room beyond that: 4 bytes
    // need 8 characters, and the buffer holds 9.
    std::string text(4 * (image.length / 3) + 5, '\0');
    const int written =
        Base64::Encode(image.buffer.get(), image.length, text.data(), static_cast<unsigned>(text.size()));
    text.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return text;
}

bool OV5binaryObject::SetString(const char* text) {
    OV5config* root = RootAbove(m_Root, this);
    if (root == nullptr || text == nullptr) return false;
    const size_t length = std::strlen(text);
    // An image never exceeds the image buffer; a longer text cannot be one.
    std::vector<unsigned char> bytes(std::min<size_t>(length / 4 * 3 + 3, OV5binaryInfo::kCapacity));
    // The length is clamped so that it fits the unsigned parameter of Decode.
    const int count = Base64::Decode(text, static_cast<unsigned>(std::min<size_t>(length, 0xFFFFFFFFu)), bytes.data(),
                                     static_cast<unsigned>(bytes.size()));
    if (count <= 0) return false;
    // A sound image is installed even when its settings lack the time stamp.
    const bool installed = OV5binaryCheckImage(bytes.data(), static_cast<unsigned>(count));
    root->SetConfigBinaryData(bytes.data(), static_cast<unsigned>(count), false);
    // The bytes reach the root whatever the check says; the check alone decides the change report
    // and the result.
    if (installed) Changed(this, 0);
    return installed;
}

#pragma once
// The "Binary" node of the configuration root.
#include <string>

#include "jsObject.h"

extern const char* const _jsTYPE_OV5binaryObject;

// The compiled image as Base64 text (empty without an image). Assigning a
// text installs the image it decodes to, when that checks out.
class OV5binaryObject : public jsObject {
public:
    OV5binaryObject();
    bool IsObject() override { return false; }
    bool IsString() override { return true; }
    // True when the decoded image was installed.
    bool SetString(const char* text) override;
    std::string Value() override;
};

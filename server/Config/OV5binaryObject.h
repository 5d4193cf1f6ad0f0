#pragma once
// The "Binary" node of the configuration root.
#include <string>

#include "jsObject.h"

class OV5config;

extern const char* const _jsTYPE_OV5binaryObject;

// The compiled image as Base64 text (empty without an image). Assigning a
// text installs the image it decodes to, when that checks out.
class OV5binaryObject : public jsObject {
public:
    // `root` is the configuration whose image this node shows; it answers while the node hangs in its tree.
    explicit OV5binaryObject(OV5config* root = nullptr);
    bool IsObject() override { return false; }
    bool IsString() override { return true; }
    // True when the decoded image was installed.
    bool SetString(const char* text) override;
    std::string Value() override;

private:
    OV5config* m_Root;
};

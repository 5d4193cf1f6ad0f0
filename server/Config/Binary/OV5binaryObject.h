#pragma once
// The compiled binary image of the configuration, shown as Base64 text.
#include <string>

#include "jsObject.h"

extern const char* const _jsTYPE_OV5binaryObject;

class OV5binaryObject : public jsObject {
public:
    OV5binaryObject();
    bool IsObject() override { return false; }
    bool IsString() override { return true; }
};

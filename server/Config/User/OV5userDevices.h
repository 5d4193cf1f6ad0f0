#pragma once
// "devices" of a user: the keys of the devices that use the user (that hold a
// reference on it), in the order they started to, as a JSON array of strings.
#include "jsObject.h"

extern const char* const _jsTYPE_OV5userDevices;

class OV5userDevices : public jsObject {
public:
    OV5userDevices();
    ~OV5userDevices() override;

    bool IsArray() override { return true; }
    bool GetJsonChildren(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                         int depth) override;
};

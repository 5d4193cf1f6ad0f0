#pragma once
// Building blocks of the device profiles' property-addressed sections: a
// block of addresses, and the values and level controls at addresses in it.
#include <climits>

#include "OV5addressMap.h"
#include "OV5audioLevels.h"
#include "jsObject.h"
#include "jsValues.h"

// A plain node covering `range` addresses from `address`.
inline jsObject* OV5addBlock(jsObject* parent, const char* key, unsigned address, int range) {
    jsObject* block = parent->AddChild(new jsObject(key));
    block->SetPropertyAddress(address, range);
    return block;
}

inline jsObject* OV5addBlock(jsObject* parent, const char* key, const OV5addressBlock& block) {
    return OV5addBlock(parent, key, block.address, block.range);
}

inline jsValue* OV5addValue(jsObject* parent, const char* key, unsigned address, int minimum = 0,
                            int maximum = INT_MAX) {
    jsValue* value = parent->AddChild(new jsValue(key, nullptr, nullptr, minimum, maximum));
    value->SetPropertyAddress(address, 0);
    return value;
}

inline OV5audioLevelControl* OV5addLevelControl(jsObject* parent, const char* key, unsigned address, int minimum,
                                                int maximum) {
    auto* control = parent->AddChild(new OV5audioLevelControl(key, nullptr, minimum, maximum, true));
    control->SetPropertyAddress(address, 0);
    return control;
}

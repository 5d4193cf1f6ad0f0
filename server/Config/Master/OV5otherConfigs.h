#pragma once
// Other configurations seen on the network.
#include "OV5collection.h"

extern const char* const _jsTYPE_OV5otherConfigs;
extern const char* const _jsTYPE_OV5otherConfig;

class OV5otherConfigs : public OV5collection {
public:
    OV5otherConfigs();
};

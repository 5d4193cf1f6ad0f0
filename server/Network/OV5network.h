#pragma once
// The device network registry: the devices and servers found on the network.
#include "OV5collection.h"

extern const char* const _jsTYPE_OV5network;
extern const char* const _jsTYPE_OV5networkItem;

class OV5network : public OV5collection {
public:
    OV5network();
};

#pragma once
// The device network registry: the devices and servers found on the network.
#include "OV5collection.h"

extern const char* const _jsTYPE_OV5network;
extern const char* const _jsTYPE_OV5networkItem;

class OV5network : public OV5collection {
public:
    OV5network();

    // Sends a changed name text of a user, group or room to the devices. The
    // device network does this; until it runs, nothing is sent.
    static void SendTextUpdate(unsigned id, const unsigned char* text, unsigned length);
};

#pragma once
// The devices the configuration knows: adopted and known intercom devices.
#include "OV5collection.h"

extern const char* const _jsTYPE_OV5devices;
extern const char* const _jsTYPE_OV5device;

class OV5devices : public OV5collection {
public:
    OV5devices();

    // Hands a script's new image to the devices that run script `number`.
    // The device model does this; until it runs, nothing is sent.
    static void SendScriptUpdate(unsigned number, const unsigned char* image, unsigned length);
};

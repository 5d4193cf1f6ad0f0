#pragma once
// State of the remote-support link to the cloud relay service.
#include "jsObject.h"

extern const char* const _jsTYPE_OV5remoteWebserver;
extern const char* const _jsTYPE_OV5remoteConnections;

class OV5remoteWebserver : public jsObject {
public:
    OV5remoteWebserver();
};

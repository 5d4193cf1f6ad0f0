#pragma once
// Other servers and server links this server knows of.
#include "OV5collection.h"

extern const char* const _jsTYPE_OV5clients;
extern const char* const _jsTYPE_OV5client;

class OV5clients : public OV5collection {
public:
    OV5clients();
};

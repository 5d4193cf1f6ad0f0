#pragma once
// Wireless pools, access points and clients.
#include "OV5collection.h"

extern const char* const _jsTYPE_OV5wirelessPools;
extern const char* const _jsTYPE_OV5wirelessPool;
extern const char* const _jsTYPE_OV5wirelessAccessPoints;
extern const char* const _jsTYPE_OV5wirelessAccessPoint;
extern const char* const _jsTYPE_OV5wirelessClients;
extern const char* const _jsTYPE_OV5wirelessClient;

class OV5wirelessPools : public OV5collection {
public:
    OV5wirelessPools();
};

class OV5wirelessAccessPoints : public OV5collection {
public:
    OV5wirelessAccessPoints();
};

class OV5wirelessClients : public OV5collection {
public:
    OV5wirelessClients();
};

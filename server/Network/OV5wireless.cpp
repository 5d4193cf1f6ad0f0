#include "OV5wireless.h"

const char* const _jsTYPE_OV5wirelessPools = "OV5wirelessPools";
const char* const _jsTYPE_OV5wirelessPool = "OV5wirelessPool";
const char* const _jsTYPE_OV5wirelessAccessPoints = "OV5wirelessAccessPoints";
const char* const _jsTYPE_OV5wirelessAccessPoint = "OV5wirelessAccessPoint";
const char* const _jsTYPE_OV5wirelessClients = "OV5wirelessClients";
const char* const _jsTYPE_OV5wirelessClient = "OV5wirelessClient";

OV5wirelessPools::OV5wirelessPools()
    : OV5collection("WirelessPools", _jsTYPE_OV5wirelessPools, _jsTYPE_OV5wirelessPool, false) {}

OV5wirelessAccessPoints::OV5wirelessAccessPoints()
    : OV5collection("WirelessAccessPoints", _jsTYPE_OV5wirelessAccessPoints, _jsTYPE_OV5wirelessAccessPoint, false) {}

OV5wirelessClients::OV5wirelessClients()
    : OV5collection("WirelessClients", _jsTYPE_OV5wirelessClients, _jsTYPE_OV5wirelessClient, false) {}

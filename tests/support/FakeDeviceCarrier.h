#pragma once
// Stands in for the network item that carries device links: a node the
// devices hold a reference on, counting the sends they ask for.
#include "OV5deviceCarrier.h"
#include "jsObject.h"

class FakeDeviceCarrier : public jsObject, public OV5deviceCarrier {
public:
    FakeDeviceCarrier() : jsObject("carrier") {}
    jsObject* CarrierNode() override { return this; }
    void KickDeviceServerSend() override { ++kicks; }
    int kicks = 0;
};

#include "OV5network.h"

#include "jsValues.h"

const char* const _jsTYPE_OV5network = "OV5network";
const char* const _jsTYPE_OV5networkItem = "OV5networkItem";

OV5network::OV5network() : OV5collection("Network", _jsTYPE_OV5network, _jsTYPE_OV5networkItem, true) {
    // Its value is unused; it reports a change whenever an item's status changes.
    AddChild(new jsValue("status", this, nullptr, -10, 2147483647))->SetMask(0);
}

void OV5network::SendTextUpdate(unsigned /*id*/, const unsigned char* /*text*/, unsigned /*length*/) {}

#pragma once
// "Monitor": the front end's monitoring selection.
#include "jsObject.h"

class jsValue;

extern const char* const _jsTYPE_OV5configMonitor;

// Children: "DeviceId", "state" and "click", a one-shot trigger that falls
// back to 0 after every value it takes and is never written to JSON.
class OV5configMonitor : public jsObject {
public:
    OV5configMonitor();
    jsValue* Click() const { return m_Click; }

private:
    jsValue* m_Click;
};

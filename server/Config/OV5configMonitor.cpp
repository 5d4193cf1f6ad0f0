#include "OV5configMonitor.h"

#include "jsValues.h"

const char* const _jsTYPE_OV5configMonitor = "OV5configMonitor";

namespace {

// The trigger resets itself: with its output mask 0 its changes reach no
// observer (its parent's change hook included), so nobody else could.
class MonitorClick : public jsValue {
public:
    MonitorClick() : jsValue("click") { SetMask(0); }
    bool SetInt(int value) override {
        const bool changed = jsValue::SetInt(value);
        if (m_Value != 0) jsValue::SetInt(0);
        return changed;
    }
};

}  // namespace

OV5configMonitor::OV5configMonitor() : jsObject("Monitor", nullptr, _jsTYPE_OV5configMonitor) {
    AddChild(new jsString("DeviceId", this));
    AddChild(new jsValue("state", this));
    m_Click = AddChild(new MonitorClick());
}

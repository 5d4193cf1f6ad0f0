#pragma once
// General-purpose inputs and outputs of a device profile ("Gpio"): two inputs
// and two outputs, each with its function, value and normally-closed flag.
#include "jsObject.h"

class jsValue;

extern const char* const _jsTYPE_OV5userGpioSet;
extern const char* const _jsTYPE_OV5userGpio;

// One input or output (range 8): "Function" 0, "Value" 1, "Nc" 2, and for a
// device's profile the live "status" 3 (inputs) or "Test" 3 (outputs).
class OV5userGpio : public jsObject {
public:
    static constexpr int kPropertyRange = 8;

    OV5userGpio(const char* key, unsigned address, bool output, bool deviceValues);
    ~OV5userGpio() override;

    jsValue* Function() const { return m_Function; }
    jsValue* Value() const { return m_Value; }
    jsValue* Nc() const { return m_Nc; }
    // "status" of an input or "Test" of an output; null for a user's profile.
    jsValue* DeviceValue() const { return m_DeviceValue; }

private:
    jsValue* m_Function;
    jsValue* m_Value;
    jsValue* m_Nc;
    jsValue* m_DeviceValue = nullptr;
};

class OV5userGpioSet : public jsObject {
public:
    // deviceValues: the set belongs to a device's profile, whose inputs and
    // outputs also carry the values only a device reports or tests.
    explicit OV5userGpioSet(bool deviceValues);
    ~OV5userGpioSet() override;

    OV5userGpio* Input1() const { return m_Input1; }
    OV5userGpio* Input2() const { return m_Input2; }
    OV5userGpio* Output1() const { return m_Output1; }
    OV5userGpio* Output2() const { return m_Output2; }

private:
    OV5userGpio* m_Input1;
    OV5userGpio* m_Input2;
    OV5userGpio* m_Output1;
    OV5userGpio* m_Output2;
};

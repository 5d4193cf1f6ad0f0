#pragma once
// The status colours of a configuration: one LED colour pattern per status
// number, which devices fetch as text 4033.
#include "jsObject.h"

class jsValue;

extern const char* const _jsTYPE_OV5configStatusColor;
extern const char* const _jsTYPE_OV5statusColor;

// One status colour ("Led"): two colour numbers and a blink rate.
class OV5statusColor : public jsObject {
public:
    OV5statusColor(int c1, int c2, int rate);

    // Bits 0..4 "C1", 5..9 "C2", 10..13 "Rate"; "C1" alone when "Rate" is 0.
    unsigned GetValue();
    // The reverse of GetValue.
    void SetValue(unsigned value);

private:
    jsValue* m_C1;
    jsValue* m_C2;
    jsValue* m_Rate;
};

// "Colors": sixteen entries keyed 0..15, one per status number, each holding its "Led".
class OV5configStatusColor : public jsObject {
public:
    static constexpr int kStatusCount = 16;
    // The largest colour record: two bytes per status.
    static constexpr int kDataSize = 2 * kStatusCount;

    OV5configStatusColor();

    // A JSON update also sends the new colours to the devices.
    void UpdateFromJson(const rapidjson::Value& json) override;
    // The packed colours of status 0, 1, ... as two bytes each, low byte first,
    // for as long as the next pair still fits strictly inside `size`; the bytes written.
    int GetData(unsigned char* bytes, int size) override;
    // Reads the pairs back in the same order; statuses without a pair get 0.
    void SetData(const unsigned char* bytes, int size) override;

    OV5statusColor* CreateStatus(int status, int c1, int c2, int rate);
    // The colour of a status number, null when there is none.
    OV5statusColor* FindColor(int status);
};

jsDECLARE_TYPE(OV5statusColor);

#pragma once
// A local date and time packed into 32 bits; 0 means "no time".
//   bits 0..5 second, 6..11 minute, 12..16 hour, 17..21 day of month,
//   22..25 month (1..12), 26..31 year - 2019.
#include <cstdint>
#include <string>

#include "jsObject.h"

typedef uint32_t OV_TIMESTAMP;

extern const char* const _jsTYPE_OV5timeStamp;

// The fields of a time stamp as calendar numbers (year in full, month 1..12).
struct OV5timeFields {
    int year = 2019;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Packs the fields, each masked to its width (the year as year - 2019 modulo 64).
OV_TIMESTAMP OV5PackTimeStamp(const OV5timeFields& fields);
OV5timeFields OV5UnpackTimeStamp(OV_TIMESTAMP stamp);

class OV5timeStamp : public jsObject {
public:
    explicit OV5timeStamp(const char* name, jsObject* parent = nullptr, OV_TIMESTAMP value = 0);
    ~OV5timeStamp() override;

    bool IsObject() override;
    bool IsString() override;
    // Reads "day-month-year hour:minute:second". The value is reset first; a
    // missing separator leaves its field 0. Always marks the node changed.
    bool SetString(const char* text) override;
    // Stores the packed value (as its bits) when it differs.
    bool SetInt(int value) override;
    int GetInt(int defaultValue) override;
    // "-" for no time, else e.g. "7-3-2021 9:05:00".
    std::string Value() override;

    OV_TIMESTAMP Get() const { return m_Value; }

    // Now, in local time.
    static OV_TIMESTAMP CurrentTimeStamp();
    static OV_TIMESTAMP EmptyTimeStamp() { return 0; }
    // The text form of `stamp`.
    static std::string Format(OV_TIMESTAMP stamp);

private:
    OV_TIMESTAMP m_Value;
};

/*
 * Packs calendar fields into a 32-bit stamp and back, using shift-and-mask fields. It also wraps a
 * stamp as a string node whose text is "day-month-year hour:minute:second". SetString parses that
 * text field by field, SetInt and GetInt pass the raw bits, and Format renders a stamp back as
 * text.
 */
#include "OV5timeStamp.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "jsJson.h"

const char* const _jsTYPE_OV5timeStamp = "OV5timeStamp";

namespace {
constexpr int kYearBase = 2019;

struct Field {
    unsigned shift;
    uint32_t mask;
};
constexpr Field kSecond{0, 0x3F};
constexpr Field kMinute{6, 0x3F};
constexpr Field kHour{12, 0x1F};
constexpr Field kDay{17, 0x1F};
constexpr Field kMonth{22, 0x0F};
constexpr Field kYear{26, 0x3F};

// The value becomes unsigned before masking, so negatives wrap. Example: year 2085 gives 66,
// masked by 0x3F to 2, which unpacks as 2021.
uint32_t Put(Field field, long long value) {
    return (static_cast<uint32_t>(static_cast<unsigned long long>(value)) & field.mask) << field.shift;
}

int Take(OV_TIMESTAMP stamp, Field field) { return static_cast<int>((stamp >> field.shift) & field.mask); }
}  // namespace

OV_TIMESTAMP OV5PackTimeStamp(const OV5timeFields& f) {
    return Put(kSecond, f.second) | Put(kMinute, f.minute) | Put(kHour, f.hour) | Put(kDay, f.day) |
           Put(kMonth, f.month) | Put(kYear, static_cast<long long>(f.year) - kYearBase);
}

OV5timeFields OV5UnpackTimeStamp(OV_TIMESTAMP stamp) {
    OV5timeFields f;
    f.second = Take(stamp, kSecond);
    f.minute = Take(stamp, kMinute);
    f.hour = Take(stamp, kHour);
    f.day = Take(stamp, kDay);
    f.month = Take(stamp, kMonth);
    f.year = Take(stamp, kYear) + kYearBase;
    return f;
}

OV5timeStamp::OV5timeStamp(const char* name, jsObject* parent, OV_TIMESTAMP value)
    : jsObject(name, parent, _jsTYPE_OV5timeStamp), m_Value(value) {}

OV5timeStamp::~OV5timeStamp() = default;

bool OV5timeStamp::IsObject() { return false; }
bool OV5timeStamp::IsString() { return true; }

// A failed conversion gives 0, the "no time" value.
OV_TIMESTAMP OV5timeStamp::CurrentTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local)) return 0;
    OV5timeFields f;
    f.second = local.tm_sec;
    f.minute = local.tm_min;
    f.hour = local.tm_hour;
    f.day = local.tm_mday;
    // tm counts months from 0 and years from 1900.
    f.month = local.tm_mon + 1;
    f.year = local.tm_year + 1900;
    return OV5PackTimeStamp(f);
}

// Minutes and seconds are zero-padded; the other fields are not.
std::string OV5timeStamp::Format(OV_TIMESTAMP stamp) {
    if (stamp == 0) return "-";
    const OV5timeFields f = OV5UnpackTimeStamp(stamp);
    char text[128];
    std::snprintf(text, sizeof text, "%d-%d-%d %d:%02d:%02d", f.day, f.month, f.year, f.hour, f.minute, f.second);
    return text;
}

std::string OV5timeStamp::Value() { return Format(m_Value); }

// A missing separator does not move p, so the next field is searched from the same place, and the
// text after the last separator found becomes the second. A null text leaves 0. Unlike SetInt, no
// undo entry is added, and the change is reported even when the value is the same.
bool OV5timeStamp::SetString(const char* text) {
    m_Value = 0;
    if (text) {
        // Each field runs up to its separator; the second takes the rest.
        static constexpr char kSeparators[] = {'-', '-', ' ', ':', ':'};
        static constexpr Field kFields[] = {kDay, kMonth, kYear, kHour, kMinute};
        const char* p = text;
        for (size_t i = 0; i < sizeof kSeparators; ++i) {
            const char* separator = std::strchr(p, kSeparators[i]);
            if (!separator) continue;
            long long value = jsLeadingInt(p);
            if (i == 2) value -= kYearBase;
            m_Value |= Put(kFields[i], value);
            p = separator + 1;
        }
        m_Value |= Put(kSecond, jsLeadingInt(p));
    }
    Changed(this, 0);
    return true;
}

// The int's bits are the stamp. An unchanged value returns false, with no undo entry and no change
// notice.
bool OV5timeStamp::SetInt(int value) {
    const OV_TIMESTAMP stamp = static_cast<OV_TIMESTAMP>(value);
    if (stamp == m_Value) return false;
    AddToUndo(this);
    m_Value = stamp;
    Changed(this, 0);
    return true;
}

int OV5timeStamp::GetInt(int) { return static_cast<int>(m_Value); }

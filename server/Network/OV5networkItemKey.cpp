#include "OV5networkItemKey.h"

#include <algorithm>
#include <cstring>

#include "OV5networkTags.h"
#include "OVtlv.h"

OV5networkItemKey::Report OV5networkItemKey::ReadReport(const unsigned char* data, unsigned length) {
    constexpr unsigned kKeyIdSize = 16;
    constexpr unsigned kStampLimit = 31;
    using namespace ov5tags::keyReport;
    Report report;
    if (data == nullptr || length == 0) return report;
    if (length == kKeyIdSize) {
        report.stamp = "?";
        report.held = true;
        std::copy_n(data, kKeyIdSize, report.id.begin());
        return report;
    }
    OVtlv tlv(data, length);
    if (tlv.Find(kTagStamp, true)) {
        const char* bytes = reinterpret_cast<const char*>(tlv.Data());
        report.stamp.assign(bytes, strnlen(bytes, std::min(tlv.Length(), kStampLimit)));
    }
    if (tlv.Find(kTagKey, true)) {
        report.held = true;
        std::copy_n(tlv.Data(), std::min(tlv.Length(), kKeyIdSize), report.id.begin());
    }
    return report;
}

bool OV5networkItemKey::Held() const {
    return std::any_of(m_Id.begin(), m_Id.end(), [](unsigned char byte) { return byte != 0; });
}

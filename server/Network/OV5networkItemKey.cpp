/*
 * Reads the device's key reports and tracks which key it holds. Programmed records the name the
 * server expects next and the key held at that moment. Set records each reported key, and while a
 * name is expected it pairs the reported identifier with that name. TakeLearned hands out that
 * pair once.
 */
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
    // Null or empty data gives a report with no key and an empty stamp.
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
        // The stamp ends at its first zero byte or after 31 bytes, whichever comes first.
        report.stamp.assign(bytes, strnlen(bytes, std::min(tlv.Length(), kStampLimit)));
    }
    if (tlv.Find(kTagKey, true)) {
        report.held = true;
        // A shorter key record fills the identifier from the front and leaves the remaining bytes
        // zero.
        std::copy_n(tlv.Data(), std::min(tlv.Length(), kKeyIdSize), report.id.begin());
    }
    return report;
}

bool OV5networkItemKey::Held() const {
    return std::any_of(m_Id.begin(), m_Id.end(), [](unsigned char byte) { return byte != 0; });
}

void OV5networkItemKey::Programmed(const KeyId* name) {
    if (name != nullptr)
        m_Expected = *name;
    else
        m_Expected.reset();
    // A verification answer already on its way may still show this older key; Set compares against
    // it.
    m_IdWhenProgrammed = m_Id;
}

void OV5networkItemKey::Set(const KeyId* id, bool keyReport) {
    if (m_Expected) {
        // A key report without a key drops the expectation. A verification answer without one
        // keeps it.
        if (id == nullptr) {
            // It did not take the key.
            if (keyReport) m_Expected.reset();
        } else if (keyReport || *id != m_IdWhenProgrammed) {
            // Example: with name N expected and key K0 held at programming, a verification answer
            // showing K0 changes nothing, while one showing K1 stores the pair (K1, N) and ends
            // the expectation.
            m_Learned = std::pair{*id, *m_Expected};
            m_Expected.reset();
        }
    }
    // No key is stored as all zero bytes, so Held turns false.
    m_Id = id != nullptr ? *id : KeyId{};
}

std::optional<std::pair<OV5networkItemKey::KeyId, OV5networkItemKey::KeyId>> OV5networkItemKey::TakeLearned() {
    auto learned = m_Learned;
    m_Learned.reset();
    return learned;
}

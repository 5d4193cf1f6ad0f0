/*
 * Turns simulator protocol messages into frames and back. LayoutOf gives each type's count of
 * fixed field bytes after the type byte and whether data may follow, and DataFits bounds that data
 * for the types whose size is fixed or capped. OV5hidSimEncode checks a message against both
 * before writing anything, and OV5hidSimDecode checks a received frame the same way before reading
 * fields. Both use the same field order, big-endian through Put16/Put32 and Get16/Get32.
 */
#include "OV5hidSimProtocol.h"

#include "OV5hidService.h"

namespace {

// High byte first: 0x1234 goes out as 0x12 then 0x34.
void Put16(std::vector<unsigned char>& out, uint16_t v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}
void Put32(std::vector<unsigned char>& out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v >> 16));
    Put16(out, static_cast<uint16_t>(v));
}
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const unsigned char* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }

// Fixed field bytes after the type, and whether data follows them.
struct Layout {
    unsigned fixed;
    bool data;
};
// The fixed counts are the field sizes that Encode and Decode write and read: Attached is
// handle(4)+vendor(2)+product(2)=8, and GetFeature is request(4)+handle(4)+report number(1)=9. A
// type byte outside the enum leaves the switch and gives false.
bool LayoutOf(OV5hidSimType type, Layout& layout) {
    switch (type) {
        case OV5hidSimType::Attached: layout = {8, false}; return true;
        case OV5hidSimType::Detached: layout = {4, false}; return true;
        case OV5hidSimType::InputReport: layout = {4, true}; return true;
        case OV5hidSimType::Reply: layout = {5, true}; return true;
        case OV5hidSimType::Open: layout = {8, false}; return true;
        case OV5hidSimType::Close: layout = {4, false}; return true;
        case OV5hidSimType::Property: layout = {8, true}; return true;
        case OV5hidSimType::GetFeature: layout = {9, false}; return true;
        case OV5hidSimType::SetFeature: layout = {9, true}; return true;
    }
    return false;
}

// Reply and Property data may be any length the frame allows; an input report must be 1 to
// kOV5hidMaxInputReport bytes and a set feature exactly kOV5hidFeatureReportSize.
bool DataFits(OV5hidSimType type, size_t size) {
    if (type == OV5hidSimType::InputReport) return size >= 1 && size <= kOV5hidMaxInputReport;
    if (type == OV5hidSimType::SetFeature) return size == kOV5hidFeatureReportSize;
    return true;
}

}  // namespace

std::vector<unsigned char> OV5hidSimEncode(const OV5_HIDSIM_MESSAGE& m) {
    Layout layout{};
    if (!LayoutOf(m.type, layout)) return {};
    // A type without data must come with none, so an Attached message carrying data encodes to an
    // empty vector.
    if (layout.data ? !DataFits(m.type, m.data.size()) : !m.data.empty()) return {};
    // The length counts the type byte, the fixed fields and the data, but not its own two bytes: a
    // set feature is 1+9+62=72, sent as a 74-byte frame.
    const size_t length = 1 + layout.fixed + m.data.size();
    // Capping at kOV5hidSimMaxFrame keeps the value inside 16 bits and inside what OV5hidSimDecode
    // accepts.
    if (length > kOV5hidSimMaxFrame) return {};
    std::vector<unsigned char> out;
    Put16(out, static_cast<uint16_t>(length));
    out.push_back(static_cast<unsigned char>(m.type));
    switch (m.type) {
        case OV5hidSimType::Attached:
            Put32(out, m.handle);
            Put16(out, m.vendor);
            Put16(out, m.product);
            break;
        case OV5hidSimType::Detached:
        case OV5hidSimType::InputReport:
        case OV5hidSimType::Close: Put32(out, m.handle); break;
        case OV5hidSimType::Reply:
            Put32(out, m.request);
            out.push_back(m.status);
            break;
        case OV5hidSimType::Open:
        case OV5hidSimType::Property:
            Put32(out, m.request);
            Put32(out, m.handle);
            break;
        case OV5hidSimType::GetFeature:
        case OV5hidSimType::SetFeature:
            Put32(out, m.request);
            Put32(out, m.handle);
            out.push_back(m.reportId);
            break;
    }
    out.insert(out.end(), m.data.begin(), m.data.end());
    return out;
}

OV5hidSimDecoded OV5hidSimDecode(std::span<const unsigned char> bytes, OV5_HIDSIM_MESSAGE& m, size_t& consumed) {
    consumed = 0;
    // Nothing is consumed until both length bytes and the whole body are present, so the caller
    // can append bytes and call again.
    if (bytes.size() < 2) return OV5hidSimDecoded::Incomplete;
    const unsigned length = Get16(bytes.data());
    // A bad length is rejected before waiting for the body, because it cannot show where the next
    // frame starts.
    if (length == 0 || length > kOV5hidSimMaxFrame) return OV5hidSimDecoded::Broken;
    if (bytes.size() < 2 + length) return OV5hidSimDecoded::Incomplete;
    // From here on the frame is whole, so even an Invalid result skips exactly 2+length bytes and
    // keeps the stream in step.
    consumed = 2 + length;
    const unsigned char* p = bytes.data() + 2;
    // The reset makes the fields a type does not use read as zero, so equal messages compare
    // equal.
    m = OV5_HIDSIM_MESSAGE{};
    m.type = static_cast<OV5hidSimType>(p[0]);
    Layout layout{};
    // length is at least 1 here, so length - 1 (the bytes after the type byte) cannot wrap; a
    // frame too short for its type's fixed fields is Invalid.
    if (!LayoutOf(m.type, layout) || length - 1 < layout.fixed) return OV5hidSimDecoded::Invalid;
    const size_t dataSize = length - 1 - layout.fixed;
    if (layout.data ? !DataFits(m.type, dataSize) : dataSize != 0) return OV5hidSimDecoded::Invalid;
    const unsigned char* f = p + 1;
    switch (m.type) {
        case OV5hidSimType::Attached:
            m.handle = Get32(f);
            m.vendor = Get16(f + 4);
            m.product = Get16(f + 6);
            break;
        case OV5hidSimType::Detached:
        case OV5hidSimType::InputReport:
        case OV5hidSimType::Close: m.handle = Get32(f); break;
        case OV5hidSimType::Reply:
            m.request = Get32(f);
            m.status = f[4];
            break;
        case OV5hidSimType::Open:
        case OV5hidSimType::Property:
            m.request = Get32(f);
            m.handle = Get32(f + 4);
            break;
        case OV5hidSimType::GetFeature:
        case OV5hidSimType::SetFeature:
            m.request = Get32(f);
            m.handle = Get32(f + 4);
            m.reportId = f[8];
            break;
    }
    // Data is whatever follows the fixed fields, and is empty for types that carry none.
    m.data.assign(f + layout.fixed, f + layout.fixed + dataSize);
    return OV5hidSimDecoded::Message;
}

// The codec of the configuration information block.
#include "OV5settingsRecords.h"

#include <algorithm>

#include "OVtlv.h"

namespace {

using namespace ov5tags::settingsInfo;

// `count` bytes of `value`, least significant first.
void PutLittleEndian(unsigned char* bytes, std::uint64_t value, unsigned count) {
    // Example: 0x1234 with count 4 gives 34 12 00 00.
    for (unsigned i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t GetLittleEndian(std::span<const unsigned char> data, unsigned count) {
    std::uint64_t value = 0;
    // Reads at most count bytes, fewer when the record is shorter: {0x34, 0x12} gives 0x1234
    // whatever the count. Extra bytes are ignored.
    for (unsigned i = std::min<std::size_t>(data.size(), count); i-- > 0;) value = (value << 8) | data[i];
    return value;
}

}  // namespace

bool OV5writeSettingsInformation(OVtlv& tlv, const OV5settingsInformation& information) {
    unsigned char identity[8];
    PutLittleEndian(identity, information.identity, sizeof identity);
    unsigned char stamp[4];
    PutLittleEndian(stamp, information.binaryTimestamp, sizeof stamp);
    // Each write runs only if the previous one succeeded. The records are not in tag order: the
    // pincode (tag 5) follows the sample rate (tag 7), so the writer puts a reset mark before it.
    return tlv.WriteBlock(kInfoIdentity, identity, sizeof identity) &&
           tlv.WriteInt(kInfoMulticastAddress, information.multicastAddress) &&
           tlv.WriteBlock(kInfoName, reinterpret_cast<const unsigned char*>(information.name.data()),
                          static_cast<unsigned>(information.name.size())) &&
           tlv.WriteBlock(kInfoBinaryTimestamp, stamp, sizeof stamp) &&
           tlv.WriteInt(kInfoSampleRate, information.sampleRate) &&
           tlv.WriteInt(kInfoTechPincode, information.techPincode) && tlv.WriteEnd();
}

OV5decodeStop OV5readSettingsInformation(std::span<const unsigned char> bytes, OV5settingsInformation& information) {
    // Each record's tag picks the field to fill; unknown tags are ignored.
    return OV5walkFirstRecords(bytes, [&](unsigned tag, std::span<const unsigned char> data) {
        switch (tag) {
            // A shorter identity record gives a smaller number; extra bytes are ignored.
            case kInfoIdentity: information.identity = GetLittleEndian(data, 8); break;
            case kInfoMulticastAddress: OV5recordInt(data, information.multicastAddress); break;
            case kInfoName: information.name.assign(reinterpret_cast<const char*>(data.data()), data.size()); break;
            case kInfoTechPincode: OV5recordInt(data, information.techPincode); break;
            case kInfoBinaryTimestamp:
                // A shorter record fills only the low bytes of the timestamp.
                information.binaryTimestamp = static_cast<std::uint32_t>(GetLittleEndian(data, 4));
                break;
            case kInfoSampleRate: OV5recordInt(data, information.sampleRate); break;
            default: break;
        }
    });
}

#pragma once
// The tags of the configuration settings as they travel to the devices: the
// settings record of the binary image, and the configuration information
// block a device gets as a command in its stream, with the codec of the latter.
#include <cstdint>
#include <span>
#include <string>

#include "OVtlvWalk.h"

class OVtlv;

namespace ov5tags {

// The settings record of the binary image.
namespace settings {
// The record's own tag in the image's settings section.
constexpr unsigned kSettingsRecordTag = 1;
enum SettingsTag : unsigned {
    kTagName = 1,
    kTagIdentity = 2,
    kTagBinaryTimestamp = 3,
    kTagSampleRate = 4,
    kTagMulticastAddress = 5,
    kTagConfigPassword = 6,
    kTagAdminPassword = 7,
    kTagTechPincode = 8,
    kTagColors = 9,
};
}  // namespace settings

// The configuration information block the settings give every device.
namespace settingsInfo {
enum SettingsInformationTag : unsigned {
    kInfoIdentity = 2,
    kInfoMulticastAddress = 3,
    kInfoName = 4,
    kInfoTechPincode = 5,
    kInfoBinaryTimestamp = 6,
    kInfoSampleRate = 7,
};
}  // namespace settingsInfo

}  // namespace ov5tags

// The configuration information block as a record.
struct OV5settingsInformation {
    std::uint64_t identity = 0;  // 8 bytes, least significant first
    int multicastAddress = 0;
    std::string name;
    std::uint32_t binaryTimestamp = 0;  // 4 bytes, least significant first
    int sampleRate = 0;
    int techPincode = 0;
};

// Appends the block's records and the end mark; false, with the container
// left as the failed write leaves it, when they do not fit.
bool OV5writeSettingsInformation(OVtlv& tlv, const OV5settingsInformation& information);
// Reads a block; fields without their record keep their value.
OV5decodeStop OV5readSettingsInformation(std::span<const unsigned char> bytes, OV5settingsInformation& information);

#pragma once
// The tags of the TLV records (OVtlv.h) that travel on the device network,
// one table per kind of record, and the codec of the configuration
// information that servers announce ('h'). Readers that walk a record kind
// themselves take its tags from here, so each tag is written down once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "OVtlvWalk.h"

namespace ov5tags {

// The configuration information a server announces ('h' packets), and what
// its slaves send back while they follow it.
namespace configInfo {
enum ConfigInformationTag : unsigned {
    kTagConfigId = 1,   // up to 8 bytes, least significant first
    kTagMulticast = 2,  // the configuration's multicast group
    kTagTimeStamp = 3,  // of the binary image
    kTagName = 4,
    kTagLoginName = 5,
    kTagVersion = 6,
    kTagAdminPassword = 7,   // present (1) while an admin password is set
    kTagConfigPassword = 8,  // present (1) while a configuration password is set
    kTagUptime = 11,         // seconds
    kTagAlive = 21,          // a slave's sign of life, alone in its packet
};
}  // namespace configInfo

// The identity a device gives in a verification answer ('k').
namespace identity {
enum IdentityTag : unsigned {
    kTagType = 1,
    kTagDeviceName = 2,
    kTagName = 3,
    kTagMacAddress = 5,
    kTagSerialNumber = 6,
    kTagFirmwareName = 7,
    kTagFirmwarePlatform = 8,
    kTagEncryptionTimestamp = 9,
    kTagKeyId = 10,
    kTagConfigId = 11,
    kTagConfigName = 13,
    kTagConnectedServer = 14,
    kTagDynamic = 16,
    kTagNetmask = 18,
    kTagGateway = 19,
    kTagDeviceId = 20,
};
}  // namespace identity

// An identifier answer ('l').
namespace idAnswer {
enum IdAnswerTag : unsigned { kTagIdAnswerId = 1, kTagIdAnswerType = 2 };
}  // namespace idAnswer

// The network information of an item ('n'), with the records nested in two of them.
namespace networkInfo {
enum NetworkInfoTag : unsigned {
    kTagIdentify = 1,
    kTagCloudSettings = 2,
    kTagPorts = 3,
    kTagRadio = 4,
    kTagInterfaces = 5,
};
// Inside kTagIdentify: how long the device shows itself, in milliseconds.
constexpr unsigned kTagIdentifyLength = 1;
// Inside kTagRadio.
constexpr unsigned kTagRadioRegion = 2;
}  // namespace networkInfo

// The settings of one network interface, inside kTagInterfaces.
namespace interfaceSettings {
enum InterfaceTag : unsigned { kTagDynamic = 1, kTagAddress = 2, kTagNetmask = 3, kTagGateway = 4 };
}  // namespace interfaceSettings

// A device's report of the network key it holds.
namespace keyReport {
enum KeyReportTag : unsigned { kTagStamp = 1, kTagKey = 2 };
}  // namespace keyReport

}  // namespace ov5tags

// The configuration information as a record. Of each tag the first record
// counts; numbers are read big-endian from at most their last four bytes, and
// an empty number record counts as absent.
struct OV5configInfo {
    bool alive = false;
    std::optional<std::uint64_t> configId;
    std::optional<std::uint32_t> multicast;
    std::optional<std::uint32_t> timeStamp;
    std::optional<std::string> name;
    std::optional<std::string> loginName;
    std::optional<std::string> version;
    bool adminPassword = false;
    bool configPassword = false;
    std::optional<std::uint32_t> uptime;
};

// Texts longer than this are left out of what is announced.
constexpr std::size_t kOV5configInfoMaxText = 400;

// Reads the records of `bytes` into `info` (absent fields stay as they are).
OV5decodeStop OV5decodeConfigInfo(std::span<const unsigned char> bytes, OV5configInfo& info);
// The records of `info` in the order servers have always written them (the
// password flags before the login name), without an end mark; the bytes
// written. A record that does not fit, or a text over kOV5configInfoMaxText,
// is left out and the rest still written.
std::size_t OV5encodeConfigInfo(const OV5configInfo& info, std::span<unsigned char> out);

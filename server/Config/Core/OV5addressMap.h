#pragma once
// The property address map of a device: the blocks its properties are
// exchanged in, relative to the device node (a user's parts sit at the same
// numbers relative to the user, so that a device can follow its user). The
// single properties inside a block are given by the node that owns them.
#include "jsObject.h"

// A block of property addresses: the first one and how many follow.
struct OV5addressBlock {
    unsigned address;
    int range;

    constexpr unsigned End() const { return address + static_cast<unsigned>(range); }
    constexpr bool Contains(unsigned a) const { return a >= address && a < End(); }
};

namespace OV5addressMap {

// The device node and a device user's "DeviceProfile" span the whole space.
inline constexpr OV5addressBlock kDevice{0, 0x10000};
inline constexpr OV5addressBlock kBattery{0xC0, 0x20};
inline constexpr OV5addressBlock kWirelessData{0xE0, 0x10};
inline constexpr OV5addressBlock kSettings{0x200, 0x80};
inline constexpr OV5addressBlock kScript{0x500, 0x100};
inline constexpr OV5addressBlock kSecurity{0x600, 0x20};
inline constexpr OV5addressBlock kSpecialChannels{0x700, 0x100};
inline constexpr OV5addressBlock kChannels{0x1000, 0x1000};
// Single properties among the blocks: a device user's "UserId" and
// "FlexList" (beside the settings' properties) and a device's "Mode" and
// "Identify".
inline constexpr unsigned kUserId = 0x200;
inline constexpr unsigned kFlexList = 0x20E;
inline constexpr unsigned kMode = 0x20F;
inline constexpr unsigned kIdentify = 0x210;
// Bridge port i at kBridgePorts + i * kBridgePortRange.
inline constexpr unsigned kBridgePorts = 0x2000;
inline constexpr unsigned kBridgePortRange = 32;
inline constexpr OV5addressBlock kAntennaData{0x2400, 0x800};
// "DeviceProfile" of a multi-port device or a bridge.
inline constexpr OV5addressBlock kPortDeviceProfile{0x3000, 0x100};
// Channel status reports of a device: no nodes, channel n + 1 at
// kChannelStatus.address + n * kChannelRange + item.
inline constexpr OV5addressBlock kChannelStatus{0xC000, 0x1000};

// One channel in "Channels" (channel n at (n - 1) * kChannelRange) and in
// "SpecialChannels", relative to the block.
inline constexpr int kChannelRange = 16;
inline constexpr unsigned kDirectChannel = 0x00;
inline constexpr unsigned kProgramChannel = 0x20;
inline constexpr unsigned kAnnounceChannel = 0x50;
inline constexpr unsigned kEmergencyChannel = 0x60;

// The sections of a device profile, relative to the profile.
inline constexpr OV5addressBlock kDect{0xF0, 0x10};
inline constexpr OV5addressBlock kAudioProfile{0x300, 0x100};
inline constexpr OV5addressBlock kGpio{0x800, 0x640};
inline constexpr OV5addressBlock kLineInOut{0x1FF0, 0x10};
inline constexpr OV5addressBlock kDeviceSettings{0x3000, 0x100};
inline constexpr OV5addressBlock kButtonFunctions{0x3600, 0x200};

// The blocks a device user mirrors from its user lie apart, in this order.
static_assert(kSettings.End() <= kScript.address && kScript.End() <= kSecurity.address &&
              kSecurity.End() <= kSpecialChannels.address && kSpecialChannels.End() <= kChannels.address);

}  // namespace OV5addressMap

// Gives `node` the addresses of `block`; returns the node.
inline jsObject* OV5setAddressBlock(jsObject* node, const OV5addressBlock& block) {
    return node->SetPropertyAddress(block.address, block.range);
}

#pragma once
// The statuses of a network item, and what its parts need to see of the item.
#include <cstdint>
#include <span>

#include "OV5packets.h"

// What an item is doing; the numbers are shared with the USB devices and shown
// to the front end.
enum class OV5networkItemStatus : int {
    Saved = -5,    // known from a saved configuration, not heard yet
    OwnHost = -4,  // the address is one of this server's
    Lost = -3,     // adoption failed, or a foreign device fell silent
    Foreign = -2,  // runs another configuration
    Offline = -1,  // silent
    Verifying = 0,
    Verified = 3,  // waiting for the next status packet
    Adopting = 4,
    Ready = 10,  // the link handshake goes next
    Handshake = 11,
    Connected = 12,
    Updating = 20,
    Boot = 21,
};

// The status machine and the device's address, as the item's parts use them.
class OV5networkItemStatusView {
public:
    static constexpr int kActionMs = 100;  // period of the status action

    virtual OV5networkItemStatus Status() const = 0;
    virtual void SetStatus(OV5networkItemStatus status, int countdownMs) = 0;
    // The device's address, host order.
    virtual uint32_t Address() const = 0;
    // Sends a packet to the item's device; false when it has no address.
    virtual bool Send(OV5packetType type, OV5packetSub subCode, std::span<const unsigned char> payload) = 0;

protected:
    ~OV5networkItemStatusView() = default;
};

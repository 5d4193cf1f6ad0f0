#pragma once
// The configuration-server link of a network item: the parts of the item and
// of the devices behind its address, with sequences, repeats, acknowledges and
// keep-alives, and what goes again after the link is started anew.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "OV5networkItemOutbox.h"
#include "OV5networkItemStatus.h"

class OV5device;

// The live devices of an item's carried list, copied: a device's hooks may
// link or drop devices while the copy is walked. On the stack while few
// (nearly every unit carries one or two), so that a tick over a thousand
// items fetches no memory of its own for them.
class OV5liveDevices {
public:
    explicit OV5liveDevices(std::span<OV5device* const> carried);
    OV5device* const* begin() const { return m_More.empty() ? m_Inline.data() : m_More.data(); }
    OV5device* const* end() const { return begin() + m_Count; }

private:
    static constexpr size_t kInline = 4;
    std::array<OV5device*, kInline> m_Inline = {};
    std::vector<OV5device*> m_More;
    size_t m_Count = 0;
};

class OV5networkItemLink {
public:
    static constexpr int kAnswerMs = 50;           // a part that needs an answer gets it this soon
    static constexpr int kKeepAliveMs = 5000;      // an idle link sends a keep-alive this often
    static constexpr unsigned kRetries = 19;       // sends of one transmission before the link gives up
    static constexpr unsigned kPacketRoom = 1200;  // parts of one link packet, the end mark included
    static constexpr unsigned kPartsLimit = 1191;  // parts stop once they use this much

    // What the link needs of its item besides the status machine.
    class Host : public OV5networkItemStatusView {
    public:
        // The devices that name the item their carrier, by device id, deleted ones included.
        virtual std::span<OV5device* const> CarriedDevices() = 0;
        virtual OV5device* FindDeviceByDeviceId(uint32_t id) = 0;
        // Gives the data of the item's own part to its stream handler; true when consumed.
        virtual bool TakeOwnData(std::span<const unsigned char> data) = 0;
        // Moves the changed properties into the outbox's stream.
        virtual bool CheckChangedFlags() = 0;

    protected:
        ~Host() = default;
    };

    OV5networkItemLink(Host& host, OV5networkItemOutbox& outbox) : m_Host(host), m_Outbox(outbox) {}

    // Starts the link with a handshake (only when the item is ready).
    void Connect();
    void OnParts(std::span<const unsigned char> parts);
    // Sends the item's part and those of its devices when there is something to send.
    void SendData();
    void OnTimer(int elapsedMs);

    // A transmission waits for its acknowledge.
    bool Outstanding() const { return m_Retries != 0; }
    // The link was up and will be started again: what the device is sent meanwhile waits.
    bool KeepsLink() const { return m_KeepsLink; }
    void SetKeepsLink(bool keeps) { m_KeepsLink = keeps; }

    uint8_t SendSequence() const { return m_SendSequence; }
    uint8_t ReceiveSequence() const { return m_ReceiveSequence; }
    unsigned Retries() const { return m_Retries; }

private:
    // What the stream's transmission carried goes again on the next one.
    void Requeue();

    Host& m_Host;
    OV5networkItemOutbox& m_Outbox;
    int m_KeepAliveCountdown = 0;
    unsigned m_Retries = 0;
    uint8_t m_SendSequence = 0;
    uint8_t m_ReceiveSequence = 0;
    // The device sent data on the item's own part: an acknowledge is owed.
    bool m_AnswerOwed = false;
    bool m_KeepsLink = false;
};

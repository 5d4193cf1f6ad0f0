#pragma once
// What a network item has for its device beyond the property flags: commands
// and a key waiting for room in the link, and the transmission in the stream,
// remembered so that it can go again on a new link.
#include <array>
#include <cstddef>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OV5encryptionHelper.h"
#include "OV5propertyStream.h"
#include "jsPropertyFlags.h"

class OV5networkItemOutbox {
public:
    static constexpr unsigned kStreamCapacity = 140;
    // Command record that carries a key to the device.
    static constexpr unsigned kKeyCommand = 0x300B;
    // A key command carries the 112 bytes of key material followed by 16 zero bytes.
    static constexpr unsigned kKeyLength = OV5keyMaterial::kProgrammedSize;
    // Text updates waiting for room in the link; beyond this many the oldest go.
    static constexpr size_t kPendingLimit = 256;

    // `flags` are the item's property flags, set again for what was never acknowledged.
    explicit OV5networkItemOutbox(jsPropertyFlags& flags) : m_Flags(flags) {}
    ~OV5networkItemOutbox();
    OV5networkItemOutbox(const OV5networkItemOutbox&) = delete;
    OV5networkItemOutbox& operator=(const OV5networkItemOutbox&) = delete;

    // Queues a command; a newer one replaces the waiting command of the same number.
    void Queue(unsigned command, std::vector<unsigned char> bytes);
    // Queues the key (kKeyLength bytes), or with null its removal, replacing a waiting one.
    void QueueKey(const unsigned char* data);
    // Moves what waits into the stream while it fits.
    void Flush();
    // Adds a flagged property to the stream; false when it does not fit.
    bool AddProperty(unsigned address, int value, const unsigned char* data);
    // The property at `address` travels in the stream's transmission.
    void NoteProperty(unsigned address) { m_StreamAddresses.push_back(address); }
    // The transmission will not be acknowledged on this link: its records wait
    // to go again (properties flagged, commands queued in front unless a newer
    // one waits) and the stream is emptied.
    void Requeue();
    // The transmission was acknowledged (or is dropped): the stream is empty again.
    void ClearStream();
    // Nothing waits any more.
    void Drop();

    const OV5propertyStreamBuffer& Stream() const { return m_Stream; }
    bool HoldsKey() const { return m_StreamHoldsKey; }

private:
    void WipeKey();

    jsPropertyFlags& m_Flags;
    // What the link looks at on every tick first: whether anything waits.
    // A key (or its removal) waiting for room in the link.
    bool m_KeyPending = false;
    // The stream holds a key until its transmission is acknowledged.
    bool m_StreamHoldsKey = false;
    unsigned m_PendingKeyLength = 0;
    OV5propertyStreamBuffer m_Stream{kStreamCapacity};
    // Commands waiting for room, oldest first, and the data of each (one per command).
    std::deque<unsigned> m_PendingOrder;
    std::unordered_map<unsigned, std::vector<unsigned char>> m_PendingData;
    std::array<unsigned char, kKeyLength> m_PendingKey = {};
    // What the stream's transmission carries besides keys and keep-alives.
    std::vector<unsigned> m_StreamAddresses;
    std::vector<std::pair<unsigned, std::vector<unsigned char>>> m_StreamCommands;
};

#pragma once
// Adoption of a foreign network item: the adopt and its repeats, and the
// pieces of the configuration image the adopted device fetches.
#include <cstdint>
#include <span>

#include "OV5networkItemStatus.h"

class OV5networkItemAdoption {
public:
    // The adopt is repeated this often, the first repeat after
    // kFirstRepeatMs; an unanswered adoption leaves the item lost for kLostHoldMs.
    static constexpr unsigned kRepeats = 5;
    static constexpr int kFirstRepeatMs = 500;
    static constexpr int kAnsweredMs = 1000;
    static constexpr int kLostHoldMs = 10000;

    // What adoption needs of its item besides the status machine.
    class Host : public OV5networkItemStatusView {
    public:
        // The configuration's password digest (16 bytes); false when it has none.
        virtual bool ConfigPasswordHash(unsigned char* digest) = 0;
        // The configuration identifier the device is to run.
        virtual uint64_t OwnConfigIdNetwork() = 0;
        // The image piece at `offset`; false past its end or without one.
        virtual bool ConfigImagePiece(unsigned offset, unsigned char* buffer, unsigned size) = 0;
        // The device's main device belongs to its old configuration: it goes.
        virtual void DropMainDevice() = 0;

    protected:
        ~Host() = default;
    };

    explicit OV5networkItemAdoption(Host& host) : m_Host(host) {}

    // Only a foreign item is adopted: it is sent the adopt, repeated until answered.
    void Adopt();
    void SendAdopt();
    // The action of the adopting status: the next repeat, or the item is lost.
    void Repeat();
    // The device answered the adopt.
    void OnAnswer();
    void OnDataRequest(std::span<const unsigned char> payload);

    unsigned Repeats() const { return m_Repeats; }

private:
    Host& m_Host;
    unsigned m_Repeats = 0;
};

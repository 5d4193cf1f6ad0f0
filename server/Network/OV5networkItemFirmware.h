#pragma once
// A network item's firmware update: the image handed to it and the steps of
// flashing it over the update port (connect, erase, write block by block,
// disconnect), each repeated a few times until the device answers. The steps
// run as the item's action while it is updating; the item's tick passes the
// elapsed time in through its action countdown, so nothing here reads a clock.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "OV5networkItemStatus.h"

class OV5networkItemFirmware {
public:
    enum class Step : int { Idle = 0, Connect = 1, Erase = 2, Write = 3, Disconnect = 4, Ready = 5 };
    // How the last update ended; None while one runs and before the first.
    enum class Outcome : int { None = 0, Done = 1, Failed = 2 };

    // Attempts of each step, and the time one attempt waits for its answer.
    static constexpr int kConnectAttempts = 5;
    static constexpr int kEraseAttempts = 3;
    static constexpr int kFirstWriteAttempts = 30;
    static constexpr int kWriteAttempts = 5;
    static constexpr int kDisconnectAttempts = 5;
    static constexpr int kAttemptMs = 2000;
    static constexpr int kEraseWaitMs = 5000;
    static constexpr int kWriteWaitMs = 500;
    static constexpr int kStartMs = 1;
    // The written share is shown again at every this many bytes.
    static constexpr uint32_t kProgressBytes = 1024;

    // What the update needs of its item besides the status machine.
    class Host : public OV5networkItemStatusView {
    public:
        // Sends a datagram to the device's update port; false when it cannot.
        virtual bool SendUpdate(std::span<const unsigned char> datagram) = 0;
        // The next action of the item comes this many ms from now.
        virtual void SetActionCountdown(int ms) = 0;
        // Shows where the update stands (in the item's "firmwareName").
        virtual void ShowProgress(const std::string& text) = 0;
        // Keeps how the update ended, and why it failed, for the front ends;
        // None when an update starts.
        virtual void ShowOutcome(Outcome outcome, const std::string& reason) = 0;

    protected:
        ~Host() = default;
    };

    explicit OV5networkItemFirmware(Host& host) : m_Host(host) {}

    // Why an update cannot start in the item's status; empty when it can
    // (a connected, foreign or boot-mode item is updated).
    std::string Refusal() const;
    // Starts flashing a checked, plain image (at least its header long).
    // False, nothing changed, when it cannot start (Refusal).
    bool Start(std::vector<unsigned char> image);
    // The item's action while it is updating.
    void Action();
    // An update datagram from the device (only its code matters).
    void OnPacket(uint16_t code);

    Step CurrentStep() const { return m_Step; }
    int Attempts() const { return m_Attempts; }
    uint32_t Position() const { return m_Position; }
    bool HasImage() const { return !m_Image.empty(); }

private:
    void Fail();
    // Why the update failed in its current step.
    std::string FailureReason() const;
    void Finish();
    void SendBlock();
    void ShowWritten();
    void Release();

    Host& m_Host;
    std::vector<unsigned char> m_Image;
    uint32_t m_Position = 0;
    int m_Attempts = 0;
    Step m_Step = Step::Idle;
    OV5networkItemStatus m_StatusBefore = OV5networkItemStatus::Verifying;
    uint32_t m_EraseSize = 0;
};

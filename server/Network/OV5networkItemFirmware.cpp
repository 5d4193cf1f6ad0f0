/*
 * Drives a firmware image through the steps connect, erase, write, disconnect and ready. Start
 * checks the item's status and the image header, keeps the image, sets the item to Updating and
 * schedules the first Action 1 ms later. Each Action spends one attempt and resends the current
 * step's datagram, or fails once the attempts are used up. OnPacket moves to the next step when
 * the matching answer arrives, refilling the attempts and the countdown. Fail and Finish release
 * the image, set the step to Idle and hand the item a new status.
 */
#include "OV5networkItemFirmware.h"

#include "OV5firmwareImage.h"
#include "OV5updatePackets.h"

// An empty string means the update may start; Start relies on this.
std::string OV5networkItemFirmware::Refusal() const {
    const OV5networkItemStatus status = m_Host.Status();
    if (status == OV5networkItemStatus::Connected || status == OV5networkItemStatus::Foreign ||
        status == OV5networkItemStatus::Boot)
        return std::string();
    if (status == OV5networkItemStatus::Updating) return "An update is running";
    // The number shown is the status's underlying integer value.
    return "Only a linked, foreign or boot-mode item is updated (status " + std::to_string(static_cast<int>(status)) +
           ")";
}

bool OV5networkItemFirmware::Start(std::vector<unsigned char> image) {
    if (!Refusal().empty()) return false;
    const OV5networkItemStatus status = m_Host.Status();
    OV5_FIRMWARE_HEADER header;
    // A header that does not decode leaves everything unchanged; the image is not kept.
    if (!OV5firmwareDecodeHeader(image, header)) return false;
    m_Image = std::move(image);
    m_Position = 0;
    m_Attempts = kConnectAttempts;
    // The status before the update decides the status after a failure: Lost if it was Foreign,
    // otherwise Offline.
    m_StatusBefore = status;
    m_EraseSize = header.eraseSize;
    m_Step = Step::Connect;
    m_Host.ShowOutcome(Outcome::None, std::string());
    m_Host.SetStatus(OV5networkItemStatus::Updating, OV5networkItemStatusView::kActionMs);
    m_Host.SetActionCountdown(kStartMs);
    return true;
}

void OV5networkItemFirmware::Action() {
    if (m_Step == Step::Idle) return;
    // Attempts are checked before being spent. With 5 connect attempts, Actions one to five each
    // send a connect, and the sixth fails unless an answer has arrived in between.
    if (m_Attempts <= 0) {
        Fail();
        return;
    }
    --m_Attempts;
    // Every resend waits kAttemptMs, even in the write step, where OnPacket sets shorter waits.
    m_Host.SetActionCountdown(kAttemptMs);
    switch (m_Step) {
        case Step::Connect:
            m_Host.ShowProgress("Connecting");
            m_Host.SendUpdate(OV5updateEncodeAddressed(OV5updateCode::Connect, m_Host.Address()));
            break;
        case Step::Erase:
            m_Host.ShowProgress("Erasing");
            m_Host.SendUpdate(OV5updateEncodeErase(m_EraseSize));
            break;
        case Step::Write:
            ShowWritten();
            SendBlock();
            break;
        case Step::Disconnect:
            m_Host.ShowProgress("Disconnecting");
            m_Host.SendUpdate(OV5updateEncodeAddressed(OV5updateCode::Disconnect, m_Host.Address()));
            break;
        // DisconnectAnswer set the attempts to 1, so this Action spends that attempt and finishes.
        case Step::Ready: Finish(); break;
        case Step::Idle: break;
    }
}

void OV5networkItemFirmware::OnPacket(uint16_t code) {
    // Packets arriving while not updating, or after Release, are ignored.
    if (m_Host.Status() != OV5networkItemStatus::Updating || m_Step == Step::Idle) return;
    switch (static_cast<OV5updateCode>(code)) {
        case OV5updateCode::ConnectAnswer:
            // Each answer counts only in its own step, so a late or repeated answer does not
            // advance the update twice.
            if (m_Step != Step::Connect) return;
            m_Step = Step::Erase;
            m_Attempts = kEraseAttempts;
            m_Host.SetActionCountdown(kEraseWaitMs);
            break;
        case OV5updateCode::EraseDone:
            if (m_Step != Step::Erase) return;
            // EraseDone sends no block. The next Action sends the block at position 0, with 30
            // attempts for this first write.
            m_Position = 0;
            m_Attempts = kFirstWriteAttempts;
            m_Step = Step::Write;
            m_Host.SetActionCountdown(kAttemptMs);
            break;
        case OV5updateCode::WriteAcknowledged:
        case OV5updateCode::WriteAcknowledgedToo:
            if (m_Step != Step::Write) return;
            // Each acknowledge moves on one block. With block size B and an image of 2.5 B,
            // acknowledges at B and 2B send further blocks, and the one reaching 3B switches to
            // Disconnect.
            m_Position += kOV5updateBlockSize;
            if (m_Position >= m_Image.size()) {
                m_Step = Step::Disconnect;
                m_Attempts = kDisconnectAttempts;
                m_Host.SetActionCountdown(kWriteWaitMs);
                return;
            }
            SendBlock();
            m_Attempts = kWriteAttempts;
            m_Host.SetActionCountdown(kWriteWaitMs);
            // The share is shown only when the position lands on a multiple of 1024, such as 2048.
            if (m_Position % kProgressBytes == 0) ShowWritten();
            break;
        case OV5updateCode::DisconnectAnswer:
            if (m_Step != Step::Disconnect) return;
            m_Step = Step::Ready;
            m_Attempts = 1;
            m_Host.SetActionCountdown(kWriteWaitMs);
            break;
        case OV5updateCode::Restart:
            // The device started over (its boot loader restarted): so does the update.
            m_Step = Step::Connect;
            // Position is not reset here; EraseDone sets it back to 0 after the next erase.
            m_Attempts = kConnectAttempts;
            // The first connect goes out at once and already spends one of the refilled attempts.
            Action();
            break;
        default: break;
    }
}

void OV5networkItemFirmware::SendBlock() { m_Host.SendUpdate(OV5updateEncodeWrite(m_Image, m_Position)); }

void OV5networkItemFirmware::ShowWritten() {
    m_Host.ShowProgress("Writing: " + std::to_string(OV5firmwareProgress(m_Position, m_Image.size())) + "%");
}

std::string OV5networkItemFirmware::FailureReason() const {
    switch (m_Step) {
        case Step::Connect: return "The device did not answer the connect";
        case Step::Erase: return "The device did not answer the erase";
        case Step::Write:
            return "The device did not acknowledge the write at " +
                   std::to_string(OV5firmwareProgress(m_Position, m_Image.size())) + "%";
        case Step::Disconnect: return "The device did not answer the disconnect";
        case Step::Ready:
        case Step::Idle: break;
    }
    return "The device did not answer";
}

void OV5networkItemFirmware::Fail() {
    // The last progress text stays until the device is verified again; the
    // outcome stays until the next update starts.
    m_Host.ShowOutcome(Outcome::Failed, FailureReason());
    // Release sets the step to Idle, so later packets and Actions do nothing until the next Start.
    Release();
    m_Host.SetStatus(
        m_StatusBefore == OV5networkItemStatus::Foreign ? OV5networkItemStatus::Lost : OV5networkItemStatus::Offline,
        OV5networkItemStatusView::kActionMs);
}

void OV5networkItemFirmware::Finish() {
    m_Host.ShowProgress("Ready");
    // "Ready" lasts only until the device is verified again; this stays.
    m_Host.ShowOutcome(Outcome::Done, std::string());
    Release();
    m_Host.SetStatus(OV5networkItemStatus::Verifying, OV5networkItemStatusView::kActionMs);
}

void OV5networkItemFirmware::Release() {
    m_Image.clear();
    // shrink_to_fit is asked to give back the image's memory, not just empty it; afterwards
    // HasImage is false.
    m_Image.shrink_to_fit();
    m_Step = Step::Idle;
}

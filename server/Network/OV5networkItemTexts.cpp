// The network item's own property stream: what waits for the link and what
// the device reports.
#include "OV5networkItem.h"

#include <algorithm>
#include <cstring>

#include "OV5numberedCollection.h"
#include "jsValues.h"

// ---- the item's own property stream ----

bool OV5networkItem::SendCommand(unsigned command, const unsigned char* data, unsigned length) {
    if (Status() != OV5networkItemStatus::Connected && !m_Link.KeepsLink()) return false;
    m_Outbox.Queue(command, std::vector<unsigned char>(data, data + (data != nullptr ? length : 0)));
    // While the link is down the commands wait for the next one.
    if (Status() == OV5networkItemStatus::Connected) FlushPendingCommands();
    KickDeviceServerSend();
    return true;
}

void OV5networkItem::FlushPendingCommands() {
    // A transmission waiting for its acknowledge is repeated unchanged.
    if (!m_Link.Outstanding()) m_Outbox.Flush();
}

void OV5networkItem::DropWaiting() {
    m_Link.SetKeepsLink(false);
    m_Outbox.Drop();
}

bool OV5networkItem::CheckChangedFlags() {
    if (m_Link.Outstanding()) return false;
    FlushPendingCommands();
    for (unsigned address = m_Flags.Next(); address != jsPropertyFlags::kNone; address = m_Flags.Next()) {
        jsObject* node = GetObjectByPropertyAddress(address);
        bool added = true;
        if (auto* text = dynamic_cast<jsString*>(node)) {
            std::string plain = OV5unescapeText(text->Text());
            plain.resize(std::min<size_t>(strnlen(plain.c_str(), plain.size()), kTextPropertyLimit));
            added = m_Outbox.AddProperty(address, static_cast<int>(plain.size()),
                                         reinterpret_cast<const unsigned char*>(plain.data()));
        } else if (node->IsValue()) {
            added = m_Outbox.AddProperty(address, node->GetInt(0), nullptr);
        }
        // Other nodes (the settings groups) travel with the network settings: the flag just goes.
        if (!added) return false;
        if (node->IsValue() || dynamic_cast<jsString*>(node) != nullptr) m_Outbox.NoteProperty(address);
        m_Flags.Clr(address);
    }
    return true;
}

bool OV5networkItem::TakeOwnData(std::span<const unsigned char> data) {
    if (!IsIdle()) return false;
    StartPacket(data.data(), static_cast<unsigned>(data.size()));
    return HandlePacketNext();
}

bool OV5networkItem::OnPropertyReceived(unsigned address, int value, unsigned char* data) {
    jsObject* node = GetObjectByPropertyAddress(address);
    if (node->IsEmpty() || node == this) return true;
    const bool record = RecordChanges(false);
    if (data != nullptr && dynamic_cast<jsString*>(node) != nullptr) {
        const unsigned limit = std::min(static_cast<unsigned>(std::max(value, 0)), kTextPropertyLimit - 1);
        const char* bytes = reinterpret_cast<const char*>(data);
        node->SetString(std::string(bytes, strnlen(bytes, limit)).c_str());
        // The unit's own rename is what it calls itself now.
        if (node == m_Name) m_ReportedName = m_Name->Text();
    } else if (node->IsValue()) {
        node->SetInt(value);
    }
    RecordChanges(record);
    return true;
}

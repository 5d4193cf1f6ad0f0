// The network item's own property stream: what waits for the link and what
// the device reports.
#include "OV5networkItem.h"

#include <algorithm>
#include <cstring>

#include "OV5encryptionHelper.h"
#include "OV5numberedCollection.h"
#include "OVtlv.h"
#include "jsValues.h"

// ---- the item's own property stream ----

bool OV5networkItem::SendCommand(unsigned command, const unsigned char* data, unsigned length) {
    if (Status() != OV5networkItemStatus::Connected && !m_KeepsLink) return false;
    std::vector<unsigned char> bytes(data, data + (data != nullptr ? length : 0));
    auto waiting = m_PendingData.find(command);
    if (waiting != m_PendingData.end()) {
        waiting->second = std::move(bytes);
    } else {
        if (m_PendingOrder.size() == kPendingTextLimit) {
            m_PendingData.erase(m_PendingOrder.front());
            m_PendingOrder.pop_front();
        }
        m_PendingOrder.push_back(command);
        m_PendingData.emplace(command, std::move(bytes));
    }
    // While the link is down the commands wait for the next one.
    if (Status() == OV5networkItemStatus::Connected) FlushPendingCommands();
    KickDeviceServerSend();
    return true;
}

void OV5networkItem::FlushPendingCommands() {
    // A transmission waiting for its acknowledge is repeated unchanged.
    if (m_Retries != 0) return;
    if (m_KeyPending) {
        const unsigned char* data = m_PendingKeyLength != 0 ? m_PendingKey.data() : nullptr;
        if (!m_Stream.AddCommand(kKeyCommand, data, m_PendingKeyLength)) return;
        m_StreamHoldsKey = true;
        WipePendingKey();
    }
    while (!m_PendingOrder.empty()) {
        const auto entry = m_PendingData.find(m_PendingOrder.front());
        const std::vector<unsigned char>& bytes = entry->second;
        if (!m_Stream.AddCommand(entry->first, bytes.empty() ? nullptr : bytes.data(),
                                 static_cast<unsigned>(bytes.size())))
            break;
        m_StreamCommands.emplace_back(entry->first, std::move(entry->second));
        m_PendingData.erase(entry);
        m_PendingOrder.pop_front();
    }
}

void OV5networkItem::ClearStream() {
    m_Stream.Clear();
    m_StreamHoldsKey = false;
    m_StreamAddresses.clear();
    m_StreamCommands.clear();
}

void OV5networkItem::RequeueUnacknowledged() {
    m_Retries = 0;
    for (unsigned address : m_StreamAddresses) m_Flags.Set(address, 0);
    // In front of what waits, in their order; a newer text of the same command already waiting wins.
    for (auto command = m_StreamCommands.rbegin(); command != m_StreamCommands.rend(); ++command) {
        if (m_PendingData.count(command->first) != 0) continue;
        m_PendingOrder.push_front(command->first);
        m_PendingData.emplace(command->first, std::move(command->second));
    }
    while (m_PendingOrder.size() > kPendingTextLimit) {
        m_PendingData.erase(m_PendingOrder.back());
        m_PendingOrder.pop_back();
    }
    // A key is not kept past its link: the key check shows a device that did not get it.
    ClearStream();
}

void OV5networkItem::DropWaiting() {
    m_KeepsLink = false;
    m_PendingOrder.clear();
    m_PendingData.clear();
    ClearStream();
    WipePendingKey();
}

void OV5networkItem::WipePendingKey() {
    OV5wipe(m_PendingKey.data(), m_PendingKey.size());
    m_PendingKeyLength = 0;
    m_KeyPending = false;
}

bool OV5networkItem::CheckChangedFlags() {
    if (m_Retries != 0) return false;
    FlushPendingCommands();
    for (unsigned address = m_Flags.Next(); address != jsPropertyFlags::kNone; address = m_Flags.Next()) {
        jsObject* node = GetObjectByPropertyAddress(address);
        bool added = true;
        if (auto* text = dynamic_cast<jsString*>(node)) {
            std::string plain = OV5unescapeText(text->Text());
            plain.resize(std::min<size_t>(strnlen(plain.c_str(), plain.size()), kTextPropertyLimit));
            added = m_Stream.AddProperty(address, static_cast<int>(plain.size()),
                                         reinterpret_cast<const unsigned char*>(plain.data()));
        } else if (node->IsValue()) {
            added = m_Stream.AddProperty(address, node->GetInt(0), nullptr);
        }
        // Other nodes (the settings groups) travel with the network settings: the flag just goes.
        if (!added) return false;
        if (node->IsValue() || dynamic_cast<jsString*>(node) != nullptr) m_StreamAddresses.push_back(address);
        m_Flags.Clr(address);
    }
    return true;
}

bool OV5networkItem::OnPropertyReceived(unsigned address, int value, unsigned char* data) {
    jsObject* node = GetObjectByPropertyAddress(address);
    if (node->IsEmpty() || node == this) return true;
    const bool record = m_RecordChanges;
    m_RecordChanges = false;
    if (data != nullptr && dynamic_cast<jsString*>(node) != nullptr) {
        const unsigned limit = std::min(static_cast<unsigned>(std::max(value, 0)), kTextPropertyLimit - 1);
        const char* bytes = reinterpret_cast<const char*>(data);
        node->SetString(std::string(bytes, strnlen(bytes, limit)).c_str());
    } else if (node->IsValue()) {
        node->SetInt(value);
    }
    m_RecordChanges = record;
    return true;
}

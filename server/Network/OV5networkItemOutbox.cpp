/*
 * Keeps commands and one key that wait for the device, and moves them into the property stream
 * while they fit. m_PendingOrder and m_PendingData always hold the same command numbers, one entry
 * each. The call order is Queue or QueueKey, then Flush. After that, ClearStream runs once the
 * transmission is acknowledged, or Requeue runs when it will not be, which puts what the stream
 * carried back in front of what waits. Drop empties everything without flagging anything again.
 */
#include "OV5networkItemOutbox.h"

#include <algorithm>

OV5networkItemOutbox::~OV5networkItemOutbox() { WipeKey(); }

void OV5networkItemOutbox::Queue(unsigned command, std::vector<unsigned char> bytes) {
    // A command that is already waiting keeps its place in the order and only gets the newer
    // bytes.
    auto waiting = m_PendingData.find(command);
    if (waiting != m_PendingData.end()) {
        waiting->second = std::move(bytes);
        return;
    }
    // At 256 waiting commands the oldest one leaves before the new one goes to the back.
    if (m_PendingOrder.size() == kPendingLimit) {
        m_PendingData.erase(m_PendingOrder.front());
        m_PendingOrder.pop_front();
    }
    m_PendingOrder.push_back(command);
    m_PendingData.emplace(command, std::move(bytes));
}

void OV5networkItemOutbox::QueueKey(const unsigned char* data) {
    WipeKey();
    if (data != nullptr) std::copy_n(data, kKeyLength, m_PendingKey.begin());
    // A null key still counts as pending, with length 0, so Flush sends the key command with no
    // data.
    m_PendingKeyLength = data != nullptr ? kKeyLength : 0;
    m_KeyPending = true;
}

void OV5networkItemOutbox::Flush() {
    if (m_KeyPending) {
        const unsigned char* data = m_PendingKeyLength != 0 ? m_PendingKey.data() : nullptr;
        // While the key does not fit, Flush returns before any command, so no command ever goes
        // ahead of a waiting key.
        if (!m_Stream.AddCommand(kKeyCommand, data, m_PendingKeyLength)) return;
        m_StreamHoldsKey = true;
        WipeKey();
    }
    while (!m_PendingOrder.empty()) {
        const auto entry = m_PendingData.find(m_PendingOrder.front());
        const std::vector<unsigned char>& bytes = entry->second;
        // The loop stops at the first command that does not fit, even if a later one would, so the
        // order is kept.
        if (!m_Stream.AddCommand(entry->first, bytes.empty() ? nullptr : bytes.data(),
                                 static_cast<unsigned>(bytes.size())))
            break;
        m_StreamCommands.emplace_back(entry->first, std::move(entry->second));
        m_PendingData.erase(entry);
        m_PendingOrder.pop_front();
    }
}

bool OV5networkItemOutbox::AddProperty(unsigned address, int value, const unsigned char* data) {
    return m_Stream.AddProperty(address, value, data);
}

void OV5networkItemOutbox::Requeue() {
    for (unsigned address : m_StreamAddresses) m_Flags.Set(address, 0);
    // In front of what waits, in their order; a newer text of the same command already waiting wins.
    for (auto command = m_StreamCommands.rbegin(); command != m_StreamCommands.rend(); ++command) {
        if (m_PendingData.count(command->first) != 0) continue;
        m_PendingOrder.push_front(command->first);
        m_PendingData.emplace(command->first, std::move(command->second));
    }
    // Trimming from the back drops the newest waiting commands.
    while (m_PendingOrder.size() > kPendingLimit) {
        m_PendingData.erase(m_PendingOrder.back());
        m_PendingOrder.pop_back();
    }
    // A key is not kept past its link: the key check shows a device that did not get it.
    ClearStream();
}

void OV5networkItemOutbox::ClearStream() {
    m_Stream.Clear();
    m_StreamHoldsKey = false;
    m_StreamAddresses.clear();
    m_StreamCommands.clear();
}

void OV5networkItemOutbox::Drop() {
    m_PendingOrder.clear();
    m_PendingData.clear();
    ClearStream();
    WipeKey();
}

void OV5networkItemOutbox::WipeKey() {
    OV5wipe(m_PendingKey.data(), m_PendingKey.size());
    m_PendingKeyLength = 0;
    m_KeyPending = false;
}

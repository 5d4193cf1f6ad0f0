// The network item's encryption: the key it programs and the key its device reports.
#include "OV5networkItem.h"

#include <algorithm>

#include "OV5configContext.h"
#include "OV5deviceQueries.h"
#include "jsValues.h"

// ---- encryption ----

// Cut before the first byte above 127.
std::string OV5networkItem::AsciiText(const std::string& text) {
    // Example: "ab", a byte above 127, then "c" gives "ab". An empty string gives an empty string.
    size_t end = 0;
    while (end < text.size() && static_cast<unsigned char>(text[end]) <= 127) ++end;
    return text.substr(0, end);
}

// Commands other than the key command are left alone and still return true. A key report sets the
// timestamp to its ASCII prefix and passes the key, or null when none is held.
bool OV5networkItem::OnCommandReceived(unsigned command, unsigned char* data, unsigned length) {
    if (command != kKeyCommand) return true;
    const OV5networkItemKey::Report report = OV5networkItemKey::ReadReport(data, length);
    m_EncryptionTimestamp->SetString(AsciiText(report.stamp).c_str());
    // Passing true makes the key tracker treat this as the answer to a key command, not as a
    // verification answer.
    EncryptionUpdate(report.held ? &report.id : nullptr, true);
    return true;
}

// Accepted only while Connected. Null data is queued without a length check; any other data must
// be exactly kKeyCommandLength bytes. A key name is recorded only when data is given.
bool OV5networkItem::ProgramEncryptionKey(const unsigned char* data, unsigned length,
                                          const std::array<unsigned char, 16>* keyName) {
    if (Status() != OV5networkItemStatus::Connected) return false;
    if (data != nullptr && length != kKeyCommandLength) return false;
    m_Key.Programmed(data != nullptr ? keyName : nullptr);
    m_Outbox.QueueKey(data);
    FlushPendingCommands();
    KickDeviceServerSend();
    return true;
}

bool OV5networkItem::HasKey() const { return m_Key.Held(); }

// Every key change makes the device queries recheck encryption. Nothing is rechecked when
// DeviceQueriesOf finds none.
void OV5networkItem::EncryptionUpdate(const std::array<unsigned char, 16>* keyId, bool keyReport) {
    m_Key.Set(keyId, keyReport);
    if (OV5deviceQueries* root = DeviceQueriesOf(this)) root->CheckAllEncryption();
}

// An item without a key always shows status 0, whatever is passed.
void OV5networkItem::SetEncryptionStatus(int status) { m_EncryptionStatus->SetInt(HasKey() ? status : 0); }

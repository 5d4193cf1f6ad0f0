// The key a network item holds or is given.
#include "OV5networkItem.h"

#include <algorithm>
#include <cstring>

#include "OV5configContext.h"
#include "OV5encryptionHelper.h"
#include "OVtlv.h"
#include "jsValues.h"

// ---- encryption ----

// Cut before the first byte above 127.
std::string OV5networkItem::AsciiText(const std::string& text) {
    size_t end = 0;
    while (end < text.size() && static_cast<unsigned char>(text[end]) <= 127) ++end;
    return text.substr(0, end);
}

// Key reports come in three forms. Null or empty data means no key and clears the timestamp.
// Exactly 16 bytes are a bare key identifier, shown with the stamp "?". Anything else is read as a
// TLV with a stamp under tag 1 and a key under tag 2.
bool OV5networkItem::OnCommandReceived(unsigned command, unsigned char* data, unsigned length) {
    if (command != kKeyCommand) return true;
    constexpr unsigned kKeyIdSize = 16;
    constexpr unsigned kStampLimit = 31;
    constexpr unsigned kTagStamp = 1;
    constexpr unsigned kTagKey = 2;
    if (data == nullptr || length == 0) {
        m_EncryptionTimestamp->SetString("");
        EncryptionUpdate(nullptr);
    } else if (length == kKeyIdSize) {
        std::array<unsigned char, 16> keyId = {};
        std::copy_n(data, kKeyIdSize, keyId.begin());
        m_EncryptionTimestamp->SetString("?");
        EncryptionUpdate(&keyId);
    } else {
        OVtlv tlv(data, length);
        std::string stamp;
        if (tlv.Find(kTagStamp, true)) {
            const char* bytes = reinterpret_cast<const char*>(tlv.Data());
            // The stamp stops at a zero byte or after 31 bytes, and the AsciiText call below then
            // cuts it at the first non-ASCII byte.
            stamp.assign(bytes, strnlen(bytes, std::min(tlv.Length(), kStampLimit)));
        }
        m_EncryptionTimestamp->SetString(AsciiText(stamp).c_str());
        if (tlv.Find(kTagKey, true)) {
            std::array<unsigned char, 16> keyId = {};
            // A shorter key record is padded with zeros up to 16 bytes.
            std::copy_n(tlv.Data(), std::min(tlv.Length(), kKeyIdSize), keyId.begin());
            EncryptionUpdate(&keyId);
        } else {
            EncryptionUpdate(nullptr);
        }
    }
    return true;
}

// Only a Connected item takes a key. Null data is queued without a length check; other data must
// be exactly kKeyCommandLength bytes.
bool OV5networkItem::ProgramEncryptionKey(const unsigned char* data, unsigned length) {
    if (Status() != OV5networkItemStatus::Connected) return false;
    if (data != nullptr && length != kKeyCommandLength) return false;
    m_Outbox.QueueKey(data);
    FlushPendingCommands();
    KickDeviceServerSend();
    return true;
}

bool OV5networkItem::HasKey() const {
    return std::any_of(m_KeyId.begin(), m_KeyId.end(), [](unsigned char byte) { return byte != 0; });
}

// Null becomes an all-zero identifier, which HasKey reads as no key. The encryption check runs
// even when the key is unchanged, and is skipped only when there is no root.
void OV5networkItem::EncryptionUpdate(const std::array<unsigned char, 16>* keyId) {
    const std::array<unsigned char, 16> reported = keyId != nullptr ? *keyId : std::array<unsigned char, 16>{};
    if (reported != m_KeyId) m_KeyId = reported;
    if (OV5configContext* root = Root()) root->CheckAllEncryption();
}

// Without a key the shown status is forced to 0.
void OV5networkItem::SetEncryptionStatus(int status) { m_EncryptionStatus->SetInt(HasKey() ? status : 0); }

// What the registry does to all its items or to one named by the front end:
// adoption, text updates, the key check, and items from saved configurations.
#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "OV5configContext.h"
#include "OV5configId.h"
#include "OV5network.h"
#include "OV5networkItem.h"
#include "OV5networkKeyNames.h"
#include "jsChildren.h"

namespace {

// A front-end key of "all" selects every item.
constexpr const char* kAllItems = "all";
// Six two-digit groups plus five separators, as ItemKeyOf writes them.
constexpr size_t kItemKeyLength = 17;

std::vector<OV5networkItem*> Items(jsObject* registry) { return jsLiveChildren<OV5networkItem>(registry); }

// Items whose key counts in the comparison: those that run and answer.
bool TakesPartInKeyCheck(OV5networkItemStatus status) {
    // Any status not listed here, Saved for example, keeps an item's key out of the comparison.
    switch (status) {
        case OV5networkItemStatus::Foreign:
        case OV5networkItemStatus::Verifying:
        case OV5networkItemStatus::Ready:
        case OV5networkItemStatus::Handshake:
        case OV5networkItemStatus::Connected: return true;
        default: return false;
    }
}

}  // namespace

uint64_t OV5network::OwnConfigIdNetwork() {
    OV5configId* id = OwnConfigIdNode();
    // 0 when the configuration has no id node.
    return id != nullptr ? id->ToNetwork() : 0;
}

void OV5network::Adopt(const std::string& key) {
    const bool all = key == kAllItems;
    for (OV5networkItem* item : Items(this)) {
        if (all || key == item->GetKey()) item->Adopt();
    }
}

void OV5network::SendTextUpdate(unsigned id, const unsigned char* text, unsigned length) {
    if (text == nullptr) return;
    // A length of 0 means the text is null-terminated and is measured.
    if (length == 0) length = static_cast<unsigned>(std::strlen(reinterpret_cast<const char*>(text)));
    for (OV5networkItem* item : Items(this)) item->SendCommand(id, text, length);
}

std::string OV5network::ItemKeyOf(std::span<const unsigned char> mac) {
    std::array<unsigned char, 6> bytes = {};
    // A shorter address is padded with zero bytes and a longer one is cut to six bytes; for
    // example, 4 bytes end in "-00-00".
    std::copy_n(mac.begin(), std::min(mac.size(), bytes.size()), bytes.begin());
    // 17 characters plus the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    return text;
}

bool OV5network::IsItemKey(const char* key) {
    if (key == nullptr || std::strlen(key) != kItemKeyLength) return false;
    for (size_t i = 0; i < kItemKeyLength; ++i) {
        const char c = key[i];
        // Positions 2, 5, 8, 11 and 14 must be '-'; all others must be digits or upper-case A–F,
        // so lower-case keys are rejected.
        const bool separator = i % 3 == 2;
        if (separator ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

void OV5network::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    OV5configContext* root = ConfigRootOf(this);
    // Only a followed master may delete items.
    const bool fromMaster = root != nullptr && root->FollowsMaster();
    for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member) {
        const char* key = member->name.GetString();
        const rapidjson::Value& value = member->value;
        // The keyNames member is routed to its own node before the item-key filter would drop it.
        if (std::strcmp(key, m_KeyNames->GetKey()) == 0) {
            m_KeyNames->UpdateFromJson(value);
            continue;
        }
        // "keys", "badge", "status" and anything that names no device.
        if (!IsItemKey(key)) continue;
        OV5networkItem* item = FindItemByMacAddress(key);
        if (value.IsNull()) {
            // A null value from anyone but the master is ignored.
            if (item != nullptr && fromMaster) item->Delete();
        } else if (value.IsObject()) {
            if (item != nullptr) {
                item->UpdateFromJson(value);
                continue;
            }
            // Once kMaxItems is reached, new items are skipped without error.
            if (ItemCount() >= kMaxItems) continue;
            item = AddChild(new OV5networkItem(key, 0, 0, this, OV5networkItemStatus::Saved));
            item->UpdateFromJson(value);
            // A master's items keep whatever status their JSON gave them.
            if (!fromMaster) item->SetStatus(OV5networkItemStatus::Saved, OV5networkItem::kActionMs);
        }
    }
    // Notified once after all members, even when nothing changed.
    ItemStatusChanged();
}

bool OV5network::CheckEncryption(const std::vector<KeyId>& others, int* outcome,
                                 const std::function<KeyId(const KeyId&)>& resolve) {
    std::vector<KeyId> keys = others;
    for (OV5networkItem* item : Items(this))
        if (TakesPartInKeyCheck(item->Status())) keys.push_back(resolve ? resolve(item->KeyId()) : item->KeyId());
    // Every key must equal the first; an empty list counts as agreeing.
    const bool agree = std::all_of(keys.begin(), keys.end(), [&keys](const auto& key) { return key == keys.front(); });
    const bool keyed = !keys.empty() && std::any_of(keys.front().begin(), keys.front().end(),
                                                    [](unsigned char byte) { return byte != 0; });
    // -1 when the keys differ; 1 when they agree and the first has a non-zero byte; 0 otherwise,
    // including when there are no keys at all.
    const int status = !agree ? -1 : (keyed ? 1 : 0);
    SetAllEncryptionStatus(status);
    if (outcome != nullptr) *outcome = status;
    return agree;
}

std::vector<std::pair<OV5network::KeyId, OV5network::KeyId>> OV5network::TakeLearnedKeyNames() {
    std::vector<std::pair<KeyId, KeyId>> learned;
    for (OV5networkItem* item : Items(this))
        if (auto pair = item->TakeLearnedKeyName()) learned.push_back(*pair);
    return learned;
}

void OV5network::SetAllEncryptionStatus(int status) {
    for (OV5networkItem* item : Items(this)) item->SetEncryptionStatus(status);
}

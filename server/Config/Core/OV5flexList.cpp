/*
 * Keeps an ordered list of identifier entries and converts it between JSON, the packed 12-bit form
 * and copies of other flex lists. JSON updates go through UpdateEntries and binary loads through
 * SetData. Both rebuild the children keyed by position and reset m_Count, which the equality check
 * and OnChanged rely on. Children are first marked deleted and later dropped by
 * RemoveDeletedChildren, so every loop skips deleted ones.
 */
#include "OV5flexList.h"

#include <rapidjson/document.h>

#include <cstring>
#include <string>
#include <vector>

#include "OV5addressMap.h"
#include "jsJson.h"

const char* const _jsTYPE_OV5flexList = "OV5flexList";

namespace {
// Two 12-bit values per three bytes: low bytes in bytes 0 and 1 of the group,
// high nibbles in byte 2 (the even position's low, the odd position's high).
void PackValue(unsigned char* bytes, int size, int position, unsigned value) {
    // Example: position 3 with value 0xABC uses group 3. Low byte 4 gets 0xBC, and high byte 5
    // gets 0xA0 ORed in beside position 2's nibble in its low half. The OR needs a zeroed buffer,
    // which GetData provides.
    const int group = (position / 2) * 3;
    const bool odd = position % 2 != 0;
    const int low = group + (odd ? 1 : 0);
    const int high = group + 2;
    if (low < size) bytes[low] = static_cast<unsigned char>(value & 0xFF);
    if (high < size) bytes[high] |= static_cast<unsigned char>(((value >> 8) & 0x0F) << (odd ? 4 : 0));
}

// Bytes beyond the end count as 0.
unsigned UnpackValue(const unsigned char* bytes, int size, int position) {
    const int group = (position / 2) * 3;
    const bool odd = position % 2 != 0;
    const int low = group + (odd ? 1 : 0);
    const int high = group + 2;
    const unsigned lowByte = low < size ? bytes[low] : 0;
    const unsigned highByte = high < size ? bytes[high] : 0;
    // Gives a value from 0 to 0xFFF; bytes 4 and 5 holding 0xBC and 0xA0 give position 3 back as
    // 0xABC.
    return lowByte | (((odd ? highByte >> 4 : highByte) & 0x0F) << 8);
}

bool IsSyncKind(jsObject* node) {
    return node->IsObject() || node->IsValue() || node->IsString() || node->IsBool() || node->IsArray();
}
}  // namespace

OV5flexList::OV5flexList(jsObject* parent) : jsObject("FlexList", parent, _jsTYPE_OV5flexList) {
    SetPropertyAddress(OV5addressMap::kFlexList, 0);
    SetSyncFrom(true);
    SetCheckFrom(true);
}

OV5flexList::~OV5flexList() = default;

bool OV5flexList::IsObject() { return false; }
bool OV5flexList::IsArray() { return true; }

OV5id* OV5flexList::NewEntry(const char* key, jsObject* before) {
    auto* entry = new OV5id(key, nullptr, kIdNoneGroupUser);
    entry->SetSyncFrom(true);
    entry->SetCheckFrom(true);
    return AddChild(entry, before);
}

unsigned OV5flexList::CountEntries() const {
    unsigned count = 0;
    for (jsObject* c = m_FirstChild; c; c = c->GetNext())
        if (!c->IsDeleted()) ++count;
    return count;
}

void OV5flexList::DeleteEntries() {
    for (jsObject* c = m_FirstChild; c; c = c->GetNext()) c->Delete();
}

void OV5flexList::OnChanged(jsObject* origin) {
    // Reacts only to its own identifier children. One that has become 0 is deleted, the count
    // drops (never below 0) and the list itself signals.
    if (!origin || origin->GetParent() != this || origin->GetTypeName() != _jsTYPE_OV5id) return;
    if (origin->IsDeleted() || origin->GetInt(0) != 0) return;
    origin->Delete();
    if (m_Count > 0) --m_Count;
    Changed(this, 0);
}

void OV5flexList::OnUnassign() {
    DeleteEntries();
    m_Count = 0;
}

void OV5flexList::UpdateFromJsonArray(const rapidjson::Value& json) {
    if (!json.IsArray()) return;
    std::vector<const rapidjson::Value*> elements;
    for (auto e = json.Begin(); e != json.End(); ++e) elements.push_back(&*e);
    UpdateEntries(elements.data(), elements.size(), 0);
}

void OV5flexList::UpdateFromJson(const rapidjson::Value& json) {
    // Only the object form honours the no-update flag; the array form always applies.
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    std::vector<const rapidjson::Value*> elements;
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) elements.push_back(&m->value);
    UpdateEntries(elements.data(), elements.size(), 1);
}

void OV5flexList::UpdateEntries(const rapidjson::Value* const* elements, size_t count, int firstKey) {
    Reassign();
    int key = firstKey;
    int created = 0;
    int removals = 0;
    for (size_t i = 0; i < count; ++i) {
        const rapidjson::Value& element = *elements[i];
        // A null is only counted here. Its removal happens after the loop, on the keys that follow
        // the last entry placed.
        if (element.IsNull()) {
            ++removals;
            continue;
        }
        if (!element.IsObject()) continue;
        if (created == kMaxEntries) break;
        const std::string name = std::to_string(key);
        // The new entry takes the place of the one it replaces, keeping the order.
        jsObject* old = FindChildByKey(name.c_str());
        // An empty result means no entry has that key, so the new entry is not placed before
        // another.
        OV5id* entry = NewEntry(name.c_str(), old->IsEmpty() ? nullptr : old);
        entry->UpdateFromJson(element);
        if (entry->GetInt(0) == 0 || entry->IsUnassigned() || entry->IsDeleted()) {
            // None, or an identifier the kind refused: devices and the image
            // read the list up to its first 0, so such an entry would hide
            // every entry after it.
            delete RemoveChild(entry);
            continue;
        }
        // The old entry is dropped only once the new one is kept. A refused element leaves it in
        // place, and the next element tries the same key again.
        old->Delete();
        ++key;
        ++created;
    }
    // Example: with entries 0 to 3 and the array [{…},{…},null], keys 0 and 1 are replaced and key
    // stays at 2. The one null then deletes entry 2, leaving entry 3.
    for (int i = 0; i < removals; ++i) FindChildByKey(std::to_string(key + i).c_str())->Delete();
    RemoveDeletedChildren();
    m_Count = CountEntries();
    Changed(this, 0);
}

void OV5flexList::SetData(const unsigned char* bytes, int size) {
    Reassign();
    DeleteEntries();
    RemoveDeletedChildren();
    m_Count = 0;
    if (!bytes || size <= 0) return;
    // Two values fit in three bytes, rounded up: 3 bytes give 2 positions, 4 bytes give 3 and 30
    // bytes give 20.
    int positions = (2 * size + 2) / 3;  // ceil(size / 3 * 2)
    if (positions > kMaxEntries) positions = kMaxEntries;
    for (int p = 0; p < positions; ++p) {
        const unsigned value = UnpackValue(bytes, size, p);
        if (value == 0) break;
        NewEntry(std::to_string(p).c_str(), nullptr)->SetFromBinary(static_cast<int>(value));
        ++m_Count;
    }
}

int OV5flexList::GetData(unsigned char* bytes, int size) {
    if (!bytes || size <= 0) return 0;
    std::memset(bytes, 0, static_cast<size_t>(size));
    int count = 0;
    for (jsObject* c = m_FirstChild; c && count < kMaxEntries; c = c->GetNext()) {
        if (c->IsDeleted()) continue;
        PackValue(bytes, size, count++, static_cast<unsigned>(c->GetInt(0)));
    }
    // The length covers whole three-byte groups: 3 entries take 6 bytes. An empty list still
    // reports 1 zeroed byte, and the result is clamped to the buffer size.
    int length = (count + 1) / 2 * 3;
    if (length < 1) length = 1;
    return length < size ? length : size;
}

bool OV5flexList::CopyEntries(OV5flexList* other) {
    // The rebuilding flag on both lists makes operator= return at once, so assigning entries
    // cannot re-enter a copy between them. Both flags are restored afterwards.
    const bool wasRebuilding = m_Rebuilding;
    const bool otherWasRebuilding = other ? other->m_Rebuilding : false;
    m_Rebuilding = true;
    if (other) other->m_Rebuilding = true;
    // Having had children counts as a change even when the copy ends up the same.
    bool touched = m_FirstChild != nullptr;
    RemoveAllChildren();
    m_Count = 0;
    if (other) {
        for (jsObject* c = other->GetFirstChild(); c && m_Count < kMaxEntries; c = c->GetNext()) {
            // Deleted, unassigned and empty entries are not copied, and at most 20 entries are.
            if (c->IsDeleted() || c->IsUnassigned() || c->IsEmpty()) continue;
            *NewEntry(c->GetKey(), nullptr) = c;
            ++m_Count;
            touched = true;
        }
        other->m_Rebuilding = otherWasRebuilding;
    }
    m_Rebuilding = wasRebuilding;
    return touched;
}

OV5flexList& OV5flexList::operator=(jsObject* node) {
    OV5flexList* other = jsCast<OV5flexList>(node);
    // Ignores nodes that are not flex lists, this list itself, and calls made while this list is
    // being rebuilt.
    if (other == nullptr || other == this || m_Rebuilding) return *this;
    Reassign();
    if (CopyEntries(other)) Changed(this, 0);
    return *this;
}

void OV5flexList::FollowObjectChildren(jsObject* node) {
    // The follow reference is set even when node is this list; only the copy is skipped then. A
    // node that is not a flex list clears the entries.
    GetFollowRef().Assign(node);
    if (node == this) return;
    if (CopyEntries(jsCast<OV5flexList>(node))) Changed(this, 0);
}

void OV5flexList::SyncFromObject(jsObject* other) {
    OV5flexList* list = jsCast<OV5flexList>(other);
    if (!m_SyncFrom || list == nullptr || list == this) return;
    Reassign();
    CopyEntries(list);
    // Signals even when the copy changed nothing.
    Changed(this, 0);
}

bool OV5flexList::CheckFromObject(jsObject* other) {
    if (!m_CheckFrom) return true;
    const OV5flexList* list = jsCast<OV5flexList>(other);
    // Lists differ when their counts differ. Otherwise each kept entry is compared with the other
    // list's child under the same key.
    if (list == nullptr || list->m_Count != m_Count) return false;
    for (jsObject* c = m_FirstChild; c; c = c->GetNext()) {
        if (c->IsDeleted() || !IsSyncKind(c)) continue;
        if (!c->CheckFromObject(other->FindChildByKey(c->GetKey()))) return false;
    }
    return true;
}

bool OV5flexList::GetJsonChildren(jsStringBuffer& buffer, int indent, bool, bool, unsigned, int depth) {
    // Depth 0 writes nothing. Otherwise each unassigned entry appears as its undefined value.
    if (depth == 0) return false;
    jsonArrayWriter list(buffer, indent, true);
    for (jsObject* c = m_FirstChild; c; c = c->GetNext()) {
        if (!c->IsDeleted()) list.Next() += c->IsUnassigned() ? c->GetUndefinedValue() : c->Value();
    }
    return list.Close();
}

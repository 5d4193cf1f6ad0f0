/*
 * Keeps the numbered members of a collection indexed two ways: by number in m_ByNumber, for direct
 * lookup from devices, JSON and binary records, and by name in m_NameCount, so that a name already
 * taken gets the member's key appended. The link and unlink notifications passed on by
 * OnChildAddRemove fill and empty both indexes. OnChanged keeps the name index and the collection
 * badge current. Text data (an optional colour byte, then the name bytes) is the form in which
 * members reach devices and the binary image. InsertMember keeps child order numeric.
 */
#include "OV5numberedCollection.h"
#include "OV5storedText.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "OV5configContext.h"
#include "OVtlv.h"
#include "jsJson.h"
#include "jsValues.h"

std::string OV5unescapeText(const std::string& escaped) { return OV5unescapeStoredText(escaped); }

// Nothing is written into a null or empty buffer. With a colour, the colour byte goes first and
// the text is cut to what is left; example: colour 3 and "Hall" into 3 bytes gives 19, 'H', 'a'
// and returns 3.
int OV5writeTextData(int color, const std::string& text, unsigned char* buffer, unsigned size) {
    if (buffer == nullptr || size == 0) return 0;
    unsigned written = 0;
    if (color >= 1) buffer[written++] = static_cast<unsigned char>((color + 16) & 0xFF);
    const unsigned count = std::min<unsigned>(static_cast<unsigned>(text.size()), size - written);
    std::memcpy(buffer + written, text.data(), count);
    return static_cast<int>(written + count);
}

// Example: bytes 19, 'H', 'i' give colour 3 and name "Hi"; bytes 5, 'H' give colour 0 and name
// "H". Reading stops at length, at the 63-byte cap or at a zero byte.
OV5textData OV5readTextData(const unsigned char* data, unsigned length) {
    OV5textData result;
    length = std::min(length, kMaxTextData);
    unsigned start = 0;
    if (data != nullptr && length > 0 && data[0] >= 2 && data[0] <= 31) {
        result.color = data[0] >= 17 ? data[0] - 16 : 0;
        start = 1;
    }
    for (unsigned i = start; data != nullptr && i < length && data[i] != 0; ++i)
        result.name += static_cast<char>(data[i]);
    if (result.name.empty()) result.name.push_back('-');
    return result;
}

// ---------------------------------------------------------------------------
// OV5numberedMember

OV5numberedMember::OV5numberedMember(const char* key, const char* typeName)
    : jsObject(key, nullptr, typeName), m_Number(static_cast<int>(jsonMemberNumber(key))) {}

OV5numberedMember::~OV5numberedMember() {
    // Leave the collection while still a member, so that its indexes see one.
    if (m_Parent != nullptr) m_Parent->RemoveChild(this);
}

// A non-empty DisplayName wins over Name. The stored text is unescaped before writing, so devices
// get the plain bytes.
int OV5numberedMember::GetDataString(unsigned char* buffer, unsigned size) {
    const std::string& display = m_DisplayName->Text();
    return OV5writeTextData(m_Color->Get(), OV5unescapeText(display.empty() ? m_Name->Text() : display), buffer, size);
}

// Name takes the text as read, and the collection may then change it to make it unique. In that
// case the unescaped Name no longer equals what was read, so DisplayName keeps the original and
// GetDataString still sends it; otherwise DisplayName is cleared.
void OV5numberedMember::SetTextData(const unsigned char* data, unsigned length) {
    const OV5textData text = OV5readTextData(data, length);
    m_Color->SetInt(text.color);
    m_Name->SetString(text.name.c_str());
    const bool renamed = OV5unescapeText(m_Name->Text()) != text.name;
    m_DisplayName->SetString(renamed ? text.name.c_str() : "");
}

// A change to any of the three text parts sends the whole text data under this member's ObjectId,
// when there is a configuration root. An emptied name is refilled with emptyName, and that refill
// comes back here as a Name change.
void OV5numberedMember::HandleTextChange(jsObject* origin, const char* emptyName) {
    if (origin == m_Name || origin == m_DisplayName || origin == m_Color) {
        unsigned char text[kMaxTextData];
        const int length = GetDataString(text, sizeof text);
        if (OV5configContext* root = ConfigRootOf(this))
            root->SendTextUpdate(ObjectId(), text, static_cast<unsigned>(length));
    }
    if ((origin == this || origin == m_Name) && m_Name->Text().empty()) m_Name->SetString(emptyName);
}

// ---------------------------------------------------------------------------
// OV5numberedCollection

OV5numberedCollection::OV5numberedCollection(const char* key, const char* typeName, const char* memberType,
                                             unsigned limit)
    : OV5collection(key, typeName, memberType, true), m_Limit(limit), m_ByNumber(limit + 1, nullptr) {
    // The summary badge is derived from the members by UpdateBadge. Being not file-relevant, its
    // changes stop in OnChanged before they can mark the file changed.
    Badge()->SetFileRelevant(false);
}

OV5numberedCollection::~OV5numberedCollection() = default;

// Type names are compared as pointers. The empty node and the collection's own children, such as
// its badge, give null.
OV5numberedMember* OV5numberedCollection::AsMember(jsObject* node) const {
    return (node != nullptr && node->GetTypeName() == MemberType()) ? static_cast<OV5numberedMember*>(node) : nullptr;
}

void OV5numberedCollection::OnChanged(jsObject* origin) {
    // Change origins are sorted by comparing key pointers against these keys made once, not by
    // comparing strings.
    static const char* const badgeKey = g_jsKeys.CreateKey("badge");
    static const char* const nameKey = g_jsKeys.CreateKey("Name");
    const char* key = origin->GetKey();
    // Only a member's badge recomputes the summary; the collection's own badge changing does not.
    if (key == badgeKey && origin != Badge()) {
        UpdateBadge();
    } else if (key == nameKey) {
        // Only the Name of a member held directly by this collection counts; a "Name" deeper below
        // a member is ignored.
        OV5numberedMember* member = AsMember(origin->GetParent());
        if (member != nullptr && member->GetParent() == this && origin == member->Name()) OnMemberName(member);
    } else if (origin->GetParent() == this && origin->IsDeleted()) {
        if (OV5numberedMember* member = AsMember(origin)) UnindexName(member);
    }
    if (!origin->IsFileRelevant()) return;
    if (OV5configContext* root = ConfigRootOf(this)) root->SetFileChanged(true);
}

// The flag is not read: m_Linked alternates, so the first notification for a member links it and
// the next one unlinks it.
void OV5numberedCollection::OnChildAddRemove(jsObject* child, bool flag) {
    OV5collection::OnChildAddRemove(child, flag);
    OV5numberedMember* member = AsMember(child);
    if (member == nullptr) return;
    if (!member->m_Linked)
        MemberLinked(member);
    else
        MemberUnlinked(member);
}

// m_HighestIndex only grows, and InsertMember relies on that. A number slot is taken only when the
// key parses back to the same number within 1..limit. A live holder keeps its slot when a second
// member with that number links; a deleted holder is replaced. Deleted members are linked without
// taking a name.
void OV5numberedCollection::MemberLinked(OV5numberedMember* member) {
    member->m_Linked = true;
    const int number = member->Index();
    m_HighestIndex = std::max(m_HighestIndex, number);
    const jsKey& key = member->Key();
    if (number >= 1 && static_cast<unsigned>(number) <= m_Limit &&
        jsonMemberNumber(key.Get(), key.Length()) == number) {
        OV5numberedMember*& slot = m_ByNumber[number];
        if (slot == nullptr || slot->IsDeleted()) slot = member;
    }
    if (!member->IsDeleted()) IndexName(member);
}

// The slot is cleared only when this member holds it, so unlinking a duplicate leaves the holder
// in place.
void OV5numberedCollection::MemberUnlinked(OV5numberedMember* member) {
    member->m_Linked = false;
    const int number = member->Index();
    if (number >= 1 && static_cast<unsigned>(number) <= m_Limit && m_ByNumber[number] == member)
        m_ByNumber[number] = nullptr;
    UnindexName(member);
}

// Does nothing when the member is already indexed. The indexed text is kept so that UnindexName
// removes that same name even after Name has changed.
void OV5numberedCollection::IndexName(OV5numberedMember* member) {
    if (member->m_NameIndexed) return;
    member->m_IndexedName = member->Name()->Text();
    member->m_NameIndexed = true;
    ++m_NameCount[member->m_IndexedName];
}

// The entry is erased when its count reaches zero, so m_NameCount.count(name) in OnMemberName
// means a live member holds that name.
void OV5numberedCollection::UnindexName(OV5numberedMember* member) {
    if (!member->m_NameIndexed) return;
    member->m_NameIndexed = false;
    auto it = m_NameCount.find(member->m_IndexedName);
    if (it != m_NameCount.end() && --it->second == 0) m_NameCount.erase(it);
}

// Example: member 2 is "Hall" and member 4 is renamed "Hall". The count for "Hall" is 1, so member
// 4 becomes "Hall 4". That SetString comes back here, where "Hall 4" is free and gets indexed, so
// the IndexName below does nothing. An unchanged name returns early, which ends the recursion.
void OV5numberedCollection::OnMemberName(OV5numberedMember* member) {
    if (!member->m_Linked || member->IsDeleted()) return;
    const std::string& name = member->Name()->Text();
    if (member->m_NameIndexed && member->m_IndexedName == name) return;
    UnindexName(member);
    if (m_NameCount.count(name) == 0) {
        IndexName(member);
        return;
    }
    // Another member has this name: keep the wish, made unique by the key.
    const std::string unique = OV5unescapeText(name) + " " + member->GetKey();
    member->Name()->SetString(unique.c_str());  // comes back here with the new name
    IndexName(member);
}

// Takes the maximum badge of the live members; 0 with none. Members without a badge part are
// skipped.
void OV5numberedCollection::UpdateBadge() {
    int badge = 0;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        OV5numberedMember* member = AsMember(child);
        if (member != nullptr && !member->IsDeleted() && member->Badge() != nullptr)
            badge = std::max(badge, member->Badge()->Get());
    }
    Badge()->SetInt(badge);
}

// Example: with 1, 2 and 5 linked, member 6 is appended and member 3 goes through InsertChild. A
// null member gives jsEmpty.
jsObject* OV5numberedCollection::InsertMember(jsObject* member) {
    if (member == nullptr) return jsEmpty;
    // Members usually arrive in rising order: then the new one simply goes last.
    if (member->Index() > m_HighestIndex) return AddChild(member);
    return InsertChild(member);
}

// 0 and numbers above the limit never exist. A deleted member in the slot counts as missing, so
// create makes a fresh one keyed by the plain decimal number.
jsObject* OV5numberedCollection::FindById(unsigned number, bool create) {
    if (number == 0 || number > m_Limit) return jsEmpty;
    OV5numberedMember* member = m_ByNumber[number];
    if (member != nullptr && !member->IsDeleted()) return member;
    if (!create) return jsEmpty;
    return InsertMember(NewMember(std::to_string(number).c_str()));
}

// A number in range is resolved only through m_ByNumber, so a member that did not take a slot
// gives null. Other keys, the collection's own parts, are looked up directly.
jsObject* OV5numberedCollection::FindForJson(const char* key, size_t length) {
    const long long number = jsonMemberNumber(key, length);
    if (number >= 1 && number <= m_Limit) {
        OV5numberedMember* member = m_ByNumber[number];
        return (member != nullptr && !member->IsDeleted()) ? member : nullptr;
    }
    return FindDirectChild(this, key);
}

// The changed flags are compared before and after, so ChangedAfterJsonUpdate runs once and only
// when something changed.
void OV5numberedCollection::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    const unsigned before = GetChangedFlags();
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) {
        const char* key = m->name.GetString();
        const size_t length = m->name.GetStringLength();
        jsObject* child = FindForJson(key, length);
        if (m->value.IsObject()) {
            if (child == nullptr) {
                const long long number = jsonMemberNumber(key, length);
                if (number == 0) continue;  // not a member number
                if (number > m_Limit) {
                    // Reported through the root when there is one; either way the member is
                    // skipped.
                    if (OV5configContext* root = ConfigRootOf(this))
                        root->ThrowError(OV5errorCode::kNumberOutOfRange, this, std::string());
                    continue;
                }
                child = InsertMember(NewMember(key));
                // A failed NewMember reaches here as the empty node from InsertMember.
                if (child->IsEmpty()) continue;
            }
            child->UpdateFromJson(m->value);
        } else if (m->value.IsNull()) {
            // The collection's own "keys" and "badge" stay.
            if (child != nullptr && AsMember(child) != nullptr) child->Delete();
        }
    }
    if (GetChangedFlags() != before) ChangedAfterJsonUpdate();
}

// Example: ObjectId 0x0203 gives the bytes 02 03 before the text data. A buffer under 2 bytes gets
// nothing.
int OV5numberedCollection::GetTextAtIndex(unsigned position, unsigned char* buffer, unsigned size) {
    OV5numberedMember* member = AsMember(MemberAt(position));
    if (member == nullptr || buffer == nullptr || size < 2) return 0;
    const unsigned id = member->ObjectId();
    buffer[0] = static_cast<unsigned char>((id >> 8) & 0xFF);
    buffer[1] = static_cast<unsigned char>(id & 0xFF);
    return 2 + member->GetDataString(buffer + 2, size - 2);
}

int OV5numberedCollection::GetTextAtId(unsigned number, unsigned char* buffer, unsigned size) {
    OV5numberedMember* member = AsMember(FindById(number, false));
    return member != nullptr ? member->GetDataString(buffer, size) : 0;
}

// Each member's record is built in a small buffer of its own: a record opened
// inside the section would first clear the whole rest of the image.
bool OV5numberedCollection::AddTextRecords(OVtlv* section, unsigned tag) {
    if (section == nullptr) return false;
    // The list is opened inside the section; a null buffer means it could not be opened.
    OVtlv list(tag, section);
    if (list.Buffer() == nullptr) return false;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        OV5numberedMember* member = AsMember(child);
        if (member == nullptr || member->IsDeleted()) continue;
        unsigned char text[kMaxTextData];
        const int length = member->GetDataString(text, sizeof text);
        unsigned char bytes[kMaxTextData + OVtlv::ChildReserve];
        OVtlv record(bytes, sizeof bytes, true);
        // Each record holds only tag 1, the text data, and is then copied whole into the list
        // under the member's number. The first record that does not fit ends the write with false.
        if (!record.WriteBlock(1, text, static_cast<unsigned>(length)) ||
            !list.WriteBlock(static_cast<unsigned>(member->Number()), bytes, record.Position()))
            return false;
    }
    return true;
}

bool OV5numberedCollection::LoadTextRecords(OVtlv* section, unsigned tag) {
    if (section == nullptr) return false;
    OVtlv list(tag, section);
    if (list.Buffer() == nullptr) return false;
    // Numbers outside 1..limit give the empty node, which AsMember turns into null, so those
    // records are skipped. A record without tag 1 gives the name "-" and colour 0.
    while (list.Next()) {
        OV5numberedMember* member = AsMember(FindById(list.Tag(), true));
        if (member == nullptr) continue;
        OVtlv record(list.Data(), list.Length());
        if (record.Find(1, true))
            member->SetTextData(record.Data(), record.Length());
        else
            member->SetTextData(nullptr, 0);
    }
    return true;
}

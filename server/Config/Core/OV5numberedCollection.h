#pragma once
// What users, groups and rooms have in common: numbered members with a name,
// a display name and a colour that devices show as "text data", and
// collections that create members from JSON up to a limit, keep them in
// numeric order, give each a unique name and summarise their badges.
#include <rapidjson/fwd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "OV5collection.h"

class OV5config;
class OVtlv;
class jsString;
class jsValue;

// The text a jsString holds, with its JSON escapes undone.
std::string OV5unescapeText(const std::string& escaped);

// Text data: what devices show for a user, group or room. When `color` is 1
// or more, the first byte is color + 16 (low 8 bits); then the bytes of
// `text`, as many as fit. No terminating zero. Returns the bytes written.
int OV5writeTextData(int color, const std::string& text, unsigned char* buffer, unsigned size);

// Text data read back (at most 63 bytes are looked at).
struct OV5textData {
    std::string name;
    int color = 0;
};
// An absent or empty text, or one whose name part is empty, gives the name
// "-". A first byte from 17 to 31 is the colour byte: colour = byte - 16 and
// the name follows it. A first byte from 2 to 16 is taken as a colour byte as
// well (the name follows it) but gives colour 0: this system never writes
// such a byte (colour 0 writes none, colour 1 writes 17), so it carries no
// colour, and as a control character it is no part of a name either. Any
// other first byte, including the first byte of a multi-byte character,
// begins the name (colour 0). The name ends at the first zero byte.
OV5textData OV5readTextData(const unsigned char* data, unsigned length);

// Longest text data sent to devices.
constexpr unsigned kMaxTextData = 63;

// A user, group or room.
class OV5numberedMember : public jsObject {
public:
    ~OV5numberedMember() override;

    int Index() override { return m_Number; }
    int Number() const { return m_Number; }
    // The identifier in the flat space shared by users, groups and rooms.
    virtual unsigned ObjectId() const = 0;
    // The text data (see OV5writeTextData): "DisplayName" when set, else "Name".
    int GetDataString(unsigned char* buffer, unsigned size);
    // Takes text data read back from the binary image (see OV5readTextData):
    // its name and colour. Should the collection have to make the name
    // unique, the text goes to "DisplayName", so that devices still show it.
    void SetTextData(const unsigned char* data, unsigned length);

    jsString* Name() const { return m_Name; }
    jsString* DisplayName() const { return m_DisplayName; }
    jsValue* Color() const { return m_Color; }
    jsValue* Badge() const { return m_Badge; }
    jsValue* Status() const { return m_Status; }

protected:
    OV5numberedMember(const char* key, const char* typeName);

    // Sends the text data to the devices when the name, display name or colour
    // changed, and gives an emptied name the text `emptyName`.
    void HandleTextChange(jsObject* origin, const char* emptyName);

    // Appends `child`, shown in the views of `mask` and written to the file
    // when `saved`; returns it.
    template <typename T>
    T* AddPart(T* child, unsigned mask = kMaskConfig, bool saved = true) {
        child->SetMask(mask);
        child->SetFileRelevant(saved);
        AddChild(child);
        return child;
    }

    int m_Number;
    jsString* m_Name = nullptr;
    jsString* m_DisplayName = nullptr;
    jsValue* m_Color = nullptr;
    jsValue* m_Badge = nullptr;
    jsValue* m_Status = nullptr;

private:
    friend class OV5numberedCollection;
    bool m_Linked = false;       // linked into a collection (link and unlink notifications alternate)
    bool m_NameIndexed = false;  // its name is in the collection's name index
    std::string m_IndexedName;
};

class OV5numberedCollection : public OV5collection {
public:
    OV5numberedCollection(const char* key, const char* typeName, const char* memberType, unsigned limit);
    ~OV5numberedCollection() override;

    void OnChanged(jsObject* origin) override;
    void OnChildAddRemove(jsObject* child, bool flag) override;
    // Object members create (up to the limit) and update members, null
    // members delete them (soft); a number above the limit is reported as
    // error 7 with the collection's path and skipped.
    void UpdateFromJson(const rapidjson::Value& json) override;

    // Member n (1..limit); with create, a missing one is made and inserted in
    // numeric order. The empty node when none.
    jsObject* FindById(unsigned number, bool create) override;
    // The member at a 1-based position in child order: its identifier (two
    // bytes, most significant first) followed by its text data. 0 when none.
    int GetTextAtIndex(unsigned position, unsigned char* buffer, unsigned size);
    // The text data of member n; 0 bytes when it does not exist.
    int GetTextAtId(unsigned number, unsigned char* buffer, unsigned size);

    unsigned Limit() const { return m_Limit; }

protected:
    // Links a new member in numeric order.
    jsObject* InsertMember(jsObject* member);

    // The binary image record of groups and rooms: the record `tag` of
    // `section` holds one record per member, tagged with its number, whose
    // tag 1 is the member's text data. False when it did not fit whole.
    bool AddTextRecords(OVtlv* section, unsigned tag);
    // Reads such a record back, creating the members it names. False when
    // the section holds none.
    bool LoadTextRecords(OVtlv* section, unsigned tag);

private:
    OV5numberedMember* AsMember(jsObject* node) const;
    // The live member with exactly this key (null when none).
    jsObject* FindForJson(const char* key, size_t length);
    void UpdateBadge();
    void OnMemberName(OV5numberedMember* member);
    void IndexName(OV5numberedMember* member);
    void UnindexName(OV5numberedMember* member);
    void MemberLinked(OV5numberedMember* member);
    void MemberUnlinked(OV5numberedMember* member);

    unsigned m_Limit;
    int m_HighestIndex = -1;                                // highest number ever linked
    std::vector<OV5numberedMember*> m_ByNumber;             // members with a plain decimal key, by number
    std::unordered_map<std::string, unsigned> m_NameCount;  // live members per name
};

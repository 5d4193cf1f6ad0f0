#pragma once
// Identifiers of users, groups and rooms, which share one flat number space:
// 0 none, 1..400 group n, 501..900 room (n - 500), 1025..4024 user (n - 1024)
// and the reserved value 1023. An OV5id keeps a live reference on the object
// its number designates, so the object knows who points at it and the id
// falls back to 0 when the object goes away.
#include "jsValues.h"

extern const char* const _jsTYPE_OV5id;
extern const char* const _jsTYPE_OV5sourceId;
// The devices' type name; an id under a device creates what it designates.
extern const char* const _jsTYPE_OV5device;

// Kind bits: which identifiers an OV5id accepts.
constexpr unsigned kIdKindNone = 1;       // 0
constexpr unsigned kIdKindGroup = 2;      // 1..400
constexpr unsigned kIdKindUser = 4;       // 1025..4024
constexpr unsigned kIdKindRoom = 8;       // 501..900
constexpr unsigned kIdKindReserved = 16;  // 1023

// The kinds in use.
constexpr unsigned kIdNoneGroupUser = kIdKindNone | kIdKindGroup | kIdKindUser;          // 7
constexpr unsigned kIdNoneUser = kIdKindNone | kIdKindUser;                              // 5
constexpr unsigned kIdNoneRoom = kIdKindNone | kIdKindRoom;                              // 9
constexpr unsigned kIdNoneGroup = kIdKindNone | kIdKindGroup;                            // 3
constexpr unsigned kIdNoneGroupReserved = kIdKindNone | kIdKindGroup | kIdKindReserved;  // 19

// The identifier ranges. A room's identifier is its number plus
// kIdRoomBase, a user's its number plus kIdUserBase, a group's its number.
constexpr int kIdNone = 0;
constexpr int kIdGroupFirst = 1, kIdGroupLast = 400;
constexpr int kIdRoomBase = 500, kIdRoomFirst = 501, kIdRoomLast = 900;
constexpr int kIdReserved = 1023;
constexpr int kIdUserBase = 1024, kIdUserFirst = 1025, kIdUserLast = 4024;

// Taken as long long, so that unsigned and int identifiers compare alike.
constexpr bool IsGroupId(long long id) { return id >= kIdGroupFirst && id <= kIdGroupLast; }
constexpr bool IsRoomId(long long id) { return id >= kIdRoomFirst && id <= kIdRoomLast; }
constexpr bool IsUserId(long long id) { return id >= kIdUserFirst && id <= kIdUserLast; }
// The number of the group, room or user an identifier of that range names.
constexpr unsigned GroupNumberOf(long long id) { return static_cast<unsigned>(id); }
constexpr unsigned RoomNumberOf(long long id) { return static_cast<unsigned>(id - kIdRoomBase); }
constexpr unsigned UserNumberOf(long long id) { return static_cast<unsigned>(id - kIdUserBase); }
// The identifier of group, room or user `number`.
constexpr unsigned GroupIdOf(unsigned number) { return number; }
constexpr unsigned RoomIdOf(unsigned number) { return number + kIdRoomBase; }
constexpr unsigned UserIdOf(unsigned number) { return number + kIdUserBase; }

// The JSON "Type" numbers of the identifier space.
enum OV5idType { kIdTypeNone = 0, kIdTypeUser = 1, kIdTypeGroup = 2, kIdTypeRoom = 3, kIdTypeReserved = 4 };

// True when `kind` accepts the identifier `value`.
bool OV5idKindAccepts(unsigned kind, int value);

// Splits an identifier into its JSON type and number (0, 0 for none or an
// identifier outside the space).
void OV5idDecompose(int value, int& type, int& number);

// Builds an identifier from a JSON type and number; number 0 and unknown
// types give 0.
int OV5idCompose(int type, int number);

class OV5id : public jsValue {
public:
    explicit OV5id(jsKeyArg name, jsObject* parent = nullptr, unsigned kind = kIdNoneGroupUser);
    ~OV5id() override;

    // Refuses identifiers the kind does not accept (false, nothing changes);
    // otherwise points the reference at the designated object and stores the value.
    bool SetInt(int value) override;
    // A number sets the identifier, an object {"Type":t,"Id":n} composes it,
    // null deletes the node; other JSON types are ignored.
    void UpdateFromJson(const rapidjson::Value& json) override;
    OV5id& operator=(jsObject* node) override;
    using jsValue::operator=;
    std::string Value() override;
    // Value's text, written straight into the buffer: users carry hundreds
    // of identifiers each.
    void AppendValue(jsStringBuffer& buffer) override;
    // The designated object is going away: the identifier becomes 0.
    void RefChanged(jsObject* source, bool deleted) override;
    std::string GetNullValue() override;
    std::string GetUndefinedValue() override;

    // Follows `node` and takes its identifier.
    void FollowObjectChildren(jsObject* node) override;

    // Stores a value read from a binary image as it is: no kind check; the
    // reference follows once the whole image is loaded.
    void SetFromBinary(int value);
    // Points the reference at the object the stored value designates now:
    // the root calls it for identifiers set before their object existed,
    // once the whole configuration is there (OV5configContext::ResolveLater).
    void ResolveReference();
    // True when the current value is accepted by `kind`.
    bool Is(unsigned kind) const { return OV5idKindAccepts(kind, m_Value); }
    void SetType(unsigned kind) { m_Kind = kind; }
    unsigned GetKind() const { return m_Kind; }
    // The designated object, or the empty node when there is none.
    jsObject* GetObject() const;
    // When the value is of the kind `isKind` accepts: the object it names in
    // its configuration, made when missing; null otherwise. An id set before
    // its object existed learns of it now, so that it falls back to 0 when
    // the object goes away.
    jsObject* NamedObject(bool (*isKind)(long long id));

protected:
    jsObjectRef m_Ref;

private:
    void Designate(int value);

    bool m_Resetting = false;  // the designated object is going away
    unsigned m_Kind;
};

// A device identity shown as eight upper-case hexadecimal digits, "" for 0.
class OV5sourceId : public jsValue {
public:
    explicit OV5sourceId(const char* name, jsObject* parent = nullptr);
    std::string Value() override;
};

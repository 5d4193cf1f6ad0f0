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

constexpr int kIdReserved = 1023;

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

    // Stores a value read from a binary image as it is: no kind check, no reference.
    void SetFromBinary(int value);
    // True when the current value is accepted by `kind`.
    bool Is(unsigned kind) const { return OV5idKindAccepts(kind, m_value); }
    void SetType(unsigned kind) { m_kind = kind; }
    unsigned GetKind() const { return m_kind; }
    // The designated object, or the empty node when there is none.
    jsObject* GetObject() const;

protected:
    jsObjectRef m_ref;

private:
    bool m_resetting = false;  // the designated object is going away
    unsigned m_kind;
};

// A device identity shown as eight upper-case hexadecimal digits, "" for 0.
class OV5sourceId : public jsValue {
public:
    explicit OV5sourceId(const char* name, jsObject* parent = nullptr);
    std::string Value() override;
};

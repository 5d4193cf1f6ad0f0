#pragma once
// Base of the collections of numbered or keyed members: a "keys" array that
// lists the members and, for most collections, a live "badge".
#include <string>

#include "jsObject.h"

class OV5keyArray;
class jsString;
class jsValue;

class OV5collection : public jsObject {
public:
    // memberType: type name of the members the "keys" array lists; ownMask:
    // the views the collection itself is shown in (before its children add theirs).
    OV5collection(const char* key, const char* typeName, const char* memberType, bool withBadge, unsigned ownMask = 1);

    void OnChildAddRemove(jsObject* child, bool flag) override;

    // A new, unlinked member with this key; null for collections whose
    // members are not created from requests.
    virtual jsObject* NewMember(const char* key);

    const char* MemberType() const { return m_MemberType; }
    OV5keyArray* Keys() const { return m_Keys; }
    jsValue* Badge() const { return m_Badge; }

    // The member with exactly this key, null when none (structural children
    // such as "keys" and "badge" are never members).
    jsObject* FindMember(const char* key);
    // Member number n (its decimal key); with create, a missing member is
    // made and inserted in numeric order. The empty node when none.
    virtual jsObject* FindById(unsigned number, bool create);
    // The member at a 1-based position in child order, null when none.
    jsObject* MemberAt(unsigned position);
    int GetListCount();

private:
    const char* m_MemberType;
    OV5keyArray* m_Keys = nullptr;
    jsValue* m_Badge = nullptr;
};

// Templates and dashboards: front-end documents that the server numbers. An
// object member updates the document of that name or, when there is none,
// creates one under the next free number (a saved configuration being loaded
// keeps its numbers); null deletes the document.
class OV5documentCollection : public OV5collection {
public:
    using OV5collection::OV5collection;

    // A saved change marks the configuration file changed; none does while
    // the collection itself is not saved (a built-in document being made).
    void OnChanged(jsObject* origin) override;
    void UpdateFromJson(const rapidjson::Value& json) override;
    // One above the largest document number (unsigned comparison); 1 when empty.
    int GetNextId();
};

// A member of a document collection, keyed by its number: "myId" (the key as
// text) and "Name" come first.
class OV5document : public jsObject {
public:
    ~OV5document() override;

    // The number the document was created with.
    unsigned Number() const { return m_Number; }
    jsString* Name() const { return m_Name; }

    // Members in order: "Name" takes a text, the server's own children stay
    // as they are, a member without a key is passed over (content needs a
    // name to be written under), and the rest goes to UpdateContent. Each
    // member counts as a change of the document (MemberApplied).
    void UpdateFromJson(const rapidjson::Value& json) override;

protected:
    OV5document(const char* key, const char* typeName);

    // The children that belong to the server: "myId" and "Name" here.
    virtual bool IsFixedChild(const jsObject* child) const;
    // One member of content; `existing` is the child of that key, null when none.
    virtual void UpdateContent(const char* name, const rapidjson::Value& value, jsObject* existing) = 0;
    virtual void MemberApplied() { Changed(this, 0); }

    jsString* m_MyId;
    jsString* m_Name;

private:
    unsigned m_Number;
};

// The direct child with exactly this key (no path walk), null when none or deleted.
jsObject* FindDirectChild(jsObject* parent, const char* key);

// The member of a collection that a delete request may destroy, null when the
// key names no member.
jsObject* FindCollectionMember(jsObject* collection, const char* key);

// Appends a new child for one JSON member the way a generic build does: an
// object becomes a plain node filled recursively, a string a text, a 32-bit
// integer a number; anything else, and a key without text, creates nothing.
void CreateMemberFromJson(jsObject* parent, const char* key, const rapidjson::Value& value);

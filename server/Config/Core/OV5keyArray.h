#pragma once
// Lists written as JSON arrays of keys: the members of a collection ("keys")
// and the objects that refer to a node (e.g. the devices using a script).
#include "jsObject.h"

class jsonArrayWriter;

extern const char* const _jsTYPE_OV5keyArray;
extern const char* const _jsTYPE_OV5referenceArray;

// A list of keys of objects its parent knows, written as a JSON array below
// the parent (never on its own) and never changed from JSON.
class OV5parentKeyList : public jsObject {
public:
    ~OV5parentKeyList() override;

    bool IsArray() override;
    bool GetJsonChildren(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                         int depth) override;

protected:
    OV5parentKeyList(const char* name, jsObject* parent, const char* typeName);

    // Adds the keys this list shows of `parent`'s objects, in order.
    virtual void AddKeys(jsonArrayWriter& list, jsObject* parent) = 0;
};

// The child "keys" of a collection: the keys of the collection's children of
// one type name (with a non-zero output mask), in child order. It marks itself
// changed whenever such a member is added or removed, so that a changed-only
// push repeats the whole list and clients learn of new and removed members.
class OV5keyArray : public OV5parentKeyList {
public:
    explicit OV5keyArray(const char* memberType, jsObject* parent = nullptr);

    // Told of members added to or removed from the collection (not of its own
    // children, it has none): the collection forwards its own notification.
    void OnChildAddRemove(jsObject* child, bool flag) override;

    // What a collection's OnChildAddRemove calls.
    void OnMemberAddRemove(jsObject* child, bool flag) { OnChildAddRemove(child, flag); }
    const char* MemberType() const { return m_MemberType; }

protected:
    void AddKeys(jsonArrayWriter& list, jsObject* parent) override;

private:
    const char* m_MemberType;
};

// The keys of the objects of one type name that hold a reference on this
// array's parent, in the order the references were added. The parent forwards
// its RefSubcribtion notifications here.
class OV5referenceArray : public OV5parentKeyList {
public:
    OV5referenceArray(const char* name, const char* ownerType, jsObject* parent = nullptr);

    // A reference held by `owner` joined or left the parent's list.
    void RefSubcribtion(jsObject* owner, bool removed) override;

    const char* OwnerType() const { return m_OwnerType; }

protected:
    void AddKeys(jsonArrayWriter& list, jsObject* parent) override;

private:
    const char* m_OwnerType;
};

jsDECLARE_TYPE(OV5keyArray);

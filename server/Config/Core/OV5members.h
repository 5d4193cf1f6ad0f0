#pragma once
// Live membership records of a group or room ("members"): one record per user
// channel (or user settings, line input, device channel) that currently talks
// or listens to the group, or sits in the room. Records are not saved; their
// owners rebuild them whenever an assignment changes.
#include <map>
#include <string>

#include "jsObject.h"

class jsString;
class jsValue;
class OV5audioLevel;
class OV5memberChildren;

extern const char* const _jsTYPE_OV5members;
extern const char* const _jsTYPE_OV5member;
extern const char* const _jsTYPE_OV5memberChildren;

// One record. Its key is "<type>_<id>_<channel>", e.g. "0_17_3" for channel 3
// of user 17.
class OV5member : public jsObject {
public:
    static constexpr int kInitialStatus = 2;

    // forwardLevel: the group's or room's "audioLevel", which this record's
    // level feeds.
    OV5member(int type, const char* idText, int channel, jsObject* forwardLevel, int initialStatus = kInitialStatus);
    ~OV5member() override;

    void OnDelete() override;
    // A record that starts or stops naming this one as its parent shows up in "children".
    void RefSubcribtion(jsObject* owner, bool removed) override;

    // Makes `member` (null for none) this record's parent.
    void SetParentMember(OV5member* member);
    OV5member* ParentMember() const;
    // The object the record stands for, null once it is gone.
    jsObject* Owner() const { return m_Owner.Get(); }
    void SetOwner(jsObject* owner) { m_Owner.Assign(owner); }

    jsValue* Status() const { return m_Status; }
    OV5audioLevel* AudioLevel() const { return m_AudioLevel; }
    jsString* Parent() const { return m_ParentText; }
    OV5memberChildren* Children() const { return m_Children; }
    // True when `ref` is the reference by which this record names its parent.
    bool IsParentRef(const jsObjectRef* ref) const { return ref == &m_ParentRef; }
    // True when some record holds a reference on this one (names it as parent).
    bool HasRecordRefs() const { return m_RecordRefs > 0; }

    static std::string MakeKey(int type, const char* idText, int channel);

private:
    friend class OV5members;
    void OnOwnerRef(jsObject* source, bool deleted);
    void OnParentRef(jsObject* source, bool deleted);

    jsValue* m_Type = nullptr;
    jsString* m_Id = nullptr;
    jsString* m_MyId = nullptr;
    jsValue* m_ChannelValue = nullptr;
    jsValue* m_Status = nullptr;
    OV5audioLevel* m_AudioLevel = nullptr;
    jsString* m_ParentText = nullptr;
    OV5memberChildren* m_Children = nullptr;
    jsObjectRef m_Owner;
    jsObjectRef m_ParentRef;

    // Bookkeeping of the list's status tally.
    bool m_Linked = false;   // linked into a list (link and unlink notifications alternate)
    bool m_Counted = false;  // its status is in the tally
    int m_CountedStatus = 0;
    // References of other records on this one: "children" walks the
    // reference list (its owners lie all over the memory) only when there are any.
    unsigned m_RecordRefs = 0;
};

// "children" of a record: the keys of the records whose parent it is.
class OV5memberChildren : public jsObject {
public:
    OV5memberChildren();
    bool IsArray() override { return true; }
    bool GetJsonChildren(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                         int depth) override;
};

// The "members" list of a group or room. The owner's "status" is kept at the
// largest "status" of the records (0 when there are none or all are below 0).
class OV5members : public jsObject {
public:
    // ownerStatus: the group's or room's "status".
    explicit OV5members(jsObject* ownerStatus);
    ~OV5members() override;

    void OnChanged(jsObject* origin) override;
    void OnChildAddRemove(jsObject* child, bool flag) override;

    // The record whose owner is `owner`; with create, a missing one is built
    // from type, id text and channel (its "status" starting at initialStatus)
    // and appended. Null when there is none and create is false.
    OV5member* FindMember(int type, const char* idText, int channel, jsObject* owner, bool create,
                          int initialStatus = OV5member::kInitialStatus);
    // The live record with the key of type, id text and channel; null when none.
    OV5member* FindMemberById(int type, const char* idText, int channel);
    // Gives every record but `except` the level.
    void OnAudioLevel(int level, OV5member* except);
    // Live (not deleted) records.
    int MemberCount();

private:
    friend class OV5member;
    void Count(OV5member* member);
    void Uncount(OV5member* member);
    void UpdateOwnerStatus();

    jsObjectRef m_OwnerStatus;
    // The owner's "audioLevel", which every record feeds; found once, since
    // looking it up by key for each new record walked all the owner's children.
    jsObject* m_OwnerLevel = nullptr;
    // How many counted records hold each status; the owner's status is the largest key.
    std::map<int, unsigned> m_StatusCounts;
};

jsDECLARE_TYPE(OV5member);
jsDECLARE_TYPE(OV5members);

#pragma once
// The groups (talk channels) of the configuration, keyed by number 1..400,
// and the shape groups share with rooms: a name, a colour and the live
// membership records of the user channels that talk or listen to them.
#include "OV5binaryImage.h"
#include "OV5id.h"
#include "OV5numberedCollection.h"

class OV5audioLevel;
class OV5members;

extern const char* const _jsTYPE_OV5groups;
extern const char* const _jsTYPE_OV5group;

// A group or a room.
class OV5groupRoom : public OV5numberedMember {
public:
    ~OV5groupRoom() override;

    void OnChanged(jsObject* origin) override;
    // References on a group or room need no reaction.
    void RefSubcribtion(jsObject* owner, bool removed) override;
    void RefChanged(jsObject* source, bool deleted) override;
    // Every channel identifier that names the group holds a reference on it,
    // and none of them cares for changes inside the group (its membership
    // records change all the time): they hear only of the group itself.
    bool OnlyDirectRefUpdate() override { return true; }

    OV5members* Members() const { return m_Members; }
    OV5audioLevel* AudioLevel() const { return m_AudioLevel; }
    jsString* Description() const { return m_Description; }

protected:
    // namePrefix: "Group" or "Room"; the default name is the prefix, a blank
    // and the key, and an emptied name becomes the prefix alone.
    OV5groupRoom(const char* key, const char* typeName, const char* namePrefix, bool statusRefusesJson);

private:
    const char* m_NamePrefix;
    jsString* m_Description = nullptr;
    OV5members* m_Members = nullptr;
    OV5audioLevel* m_AudioLevel = nullptr;
};

class OV5group : public OV5groupRoom {
public:
    explicit OV5group(const char* key);
    unsigned ObjectId() const override { return GroupIdOf(static_cast<unsigned>(m_Number)); }
};

// The groups or the rooms: up to `MemberLimit` members, and in the image one
// record (first-section tag `RecordTag`) of each member's number and text data.
template <typename Member, unsigned MemberLimit, unsigned RecordTag>
class OV5groupRoomCollection : public OV5numberedCollection, public OV5binarySection {
public:
    static constexpr unsigned kLimit = MemberLimit;
    jsObject* NewMember(const char* key) override { return new Member(key); }
    bool AddToBinary(OVtlv* section) override { return AddTextRecords(section, RecordTag); }
    bool LoadFromBinary(OVtlv* section) override { return LoadTextRecords(section, RecordTag); }

protected:
    OV5groupRoomCollection(const char* key, const char* typeName, const char* memberType)
        : OV5numberedCollection(key, typeName, memberType, kLimit) {}
};

class OV5groups : public OV5groupRoomCollection<OV5group, 400, OV5binarySections::kGroupsTag> {
public:
    OV5groups();
};

jsDECLARE_TYPE(OV5group);

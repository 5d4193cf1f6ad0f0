#pragma once
// A user's channels ("Channels"): the keys of the user's intercom devices.
// Each channel talks to a group (or calls a user), listens to a group, and
// shows a live status computed from what the devices report. While a channel
// names a group, the group's "members" hold a record for it.
//
// Device users have channels of the subclass OV5deviceUserChannel that follow
// a user's channel. A user channel learns of them through the references they
// hold on it: UpdateMembers re-checks their in-sync flag and runs their own
// UpdateMembers(), and UpdateStatus takes their talk, call, cue, member and
// listen states.
#include <rapidjson/fwd.h>

#include <vector>

#include "OV5addressMap.h"
#include "jsObject.h"

class OV5channelLevel;
class OV5audioLevel;
class OV5binaryStore;
class OVtlv;
class OV5id;
class OV5member;
class jsString;
class jsValue;

extern const char* const _jsTYPE_OV5userChannels;
extern const char* const _jsTYPE_OV5userChannel;
extern const char* const _jsTYPE_OV5deviceUserChannel;

class OV5userChannel : public jsObject {
public:
    static constexpr int kLocalAssignChannelMode = 7;  // "ChannelMode" that keeps a device's own "Assign"
    static constexpr int kPropertyRange = OV5addressMap::kChannelRange;

    // typeName: "OV5userChannel" for a user's channel, "OV5deviceUserChannel"
    // for a device user's.
    explicit OV5userChannel(int number, const char* typeName = _jsTYPE_OV5userChannel);
    ~OV5userChannel() override;

    void OnChanged(jsObject* origin) override;
    void OnDelete() override;
    // "Assign" takes part only while "ChannelMode" is not 7.
    void SyncFromObject(jsObject* source) override;
    bool CheckFromObject(jsObject* source) override;
    // A device channel that stops following this one no longer counts.
    void RefSubcribtion(jsObject* owner, bool removed) override;

    // Recomputes "talkState", "listenState" and "status".
    virtual void UpdateStatus();
    virtual bool AddMember() { return true; }
    // With setAssignments, rebuilds the talk and listen member records from
    // "Assign" and "Override"; then lets following device channels re-check
    // and update theirs, and recomputes the status.
    virtual void UpdateMembers(bool setAssignments);
    // A device channel's own member update (see OV5deviceUserChannel); a
    // user's channel has none.
    virtual void UpdateMembers() {}
    // The key of the owning user or device user.
    virtual const char* ParentId() const;
    // 0 for a user's channel.
    virtual int ParentType() const { return 0; }
    // Passes a device's audio level to the talk member record and the user.
    virtual void OnAudioLevel(int level);

    void SetChannelTalkAssignment(int id);
    void SetChannelListenAssignment(int id);
    // Null when there is no record.
    OV5member* GetTalkGroupMember() const;
    OV5member* GetListenGroupMember() const;
    // Status reported by a device: 9 "talkState", 8 "memberState".
    void OnStatusProperty(unsigned property, int value);
    // The status after the device channels that follow this one changed.
    void UpdateFromDeviceChannels() { UpdateStatus(); }
    static int CalculateStatus(int talk, int call, int cue, int member, int listen);

    // A device channel's in-sync flag: its "Assign" matches that of the user
    // channel it follows.
    void CheckInSyncWith(OV5userChannel* userChannel);
    bool IsInSync() const { return m_InSync; }
    // Channels above the user's channel count are kept but inactive: hidden
    // from JSON, without member records and status.
    void SetActive(bool active);
    bool IsActive() const { return m_Active; }

    int Number() const { return m_Number; }
    bool IsTalking() const { return m_Talking; }
    jsValue* Status() const { return m_Status; }
    OV5id* Assign() const { return m_Assign; }
    OV5id* Override() const { return m_Override; }
    jsValue* Talk() const { return m_Talk; }
    jsValue* TalkMode() const { return m_TalkMode; }
    jsValue* ChannelMode() const { return m_ChannelMode; }
    jsValue* ListenMode() const { return m_ListenMode; }
    jsValue* CallMode() const { return m_CallMode; }
    jsValue* CueMode() const { return m_CueMode; }
    jsValue* Priority() const { return m_Priority; }
    jsValue* Pan() const { return m_Pan; }
    OV5channelLevel* Level() const { return m_Level; }
    jsValue* Listen() const { return m_Listen; }
    jsValue* MemberState() const { return m_MemberState; }
    jsValue* TalkState() const { return m_TalkState; }
    jsValue* ListenState() const { return m_ListenState; }
    jsValue* CallState() const { return m_CallState; }
    jsValue* CueState() const { return m_CueState; }
    OV5audioLevel* AudioLevel() const { return m_AudioLevel; }

protected:
    // Calls `visit` once for every device channel that refers to this channel.
    template <typename Visit>
    void ForEachDeviceChannel(Visit visit);
    void ReleaseMembers();
    void SetLocalAssign();

    int m_Number;
    bool m_Talking = false;
    bool m_Constructed = false;
    bool m_Active = true;
    bool m_InSync = false;
    bool m_UpdatingStatus = false;
    jsObjectRef m_TalkMember;
    jsObjectRef m_ListenMember;

    jsString* m_MyId = nullptr;
    jsValue* m_Status = nullptr;
    OV5id* m_Assign = nullptr;
    OV5id* m_Override = nullptr;
    jsValue* m_Talk = nullptr;
    jsValue* m_TalkMode = nullptr;
    jsValue* m_ChannelMode = nullptr;
    jsValue* m_ListenMode = nullptr;
    jsValue* m_CallMode = nullptr;
    jsValue* m_CueMode = nullptr;
    jsValue* m_Priority = nullptr;
    jsValue* m_Pan = nullptr;
    OV5channelLevel* m_Level = nullptr;
    jsValue* m_Listen = nullptr;
    jsValue* m_MemberState = nullptr;
    jsValue* m_TalkState = nullptr;
    jsValue* m_ListenState = nullptr;
    jsValue* m_CallState = nullptr;
    jsValue* m_CueState = nullptr;
    OV5audioLevel* m_AudioLevel = nullptr;

private:
    // Member records are only held: their changes are no news to the channel.
    void OnMemberRef(jsObject* source, bool deleted);
    // The member record of this channel in group `id` (none for other ids);
    // `keep` is the other record, which stays even when it is left.
    OV5member* MoveMember(jsObjectRef& ref, const jsObjectRef& keep, int id);
};

template <typename Visit>
inline void OV5userChannel::ForEachDeviceChannel(Visit visit) {
    // A device channel holds two references on the channel it follows (its
    // own and its follow reference): visit it once.
    for (jsObjectRef* ref = GetRef(nullptr, _jsTYPE_OV5deviceUserChannel); ref != nullptr;
         ref = GetRef(ref, _jsTYPE_OV5deviceUserChannel)) {
        jsObject* owner = ref->GetOwner();
        bool seen = false;
        for (jsObjectRef* earlier = GetRef(nullptr, _jsTYPE_OV5deviceUserChannel); earlier != ref && !seen;
             earlier = GetRef(earlier, _jsTYPE_OV5deviceUserChannel))
            seen = earlier->GetOwner() == owner;
        if (!seen && owner != this) visit(static_cast<OV5userChannel*>(owner));
    }
}

class OV5userChannels : public jsObject {
public:
    static constexpr unsigned kMaxChannels = 248;
    static constexpr unsigned kDefaultChannels = 32;
    static constexpr unsigned kPropertyAddress = OV5addressMap::kChannels.address;
    static constexpr int kPropertyRange = OV5addressMap::kChannels.range;

    explicit OV5userChannels(unsigned count = kDefaultChannels);
    ~OV5userChannels() override;

    void OnDelete() override;
    // Object members update the active channel of their number; channels are
    // never created or deleted through JSON.
    void UpdateFromJson(const rapidjson::Value& json) override;

    // Creates channels 1..count (at most 248) that do not exist yet.
    void CreateChannels(unsigned count);
    // Channel n for 1 <= n <= the channel count, otherwise null.
    OV5userChannel* FindById(int n) const;
    // The channel count becomes n (at most 248): missing channels are
    // created, channels above n are kept but made inactive, and inactive
    // channels up to n become active again.
    void SetChannelCount(unsigned n);
    unsigned GetChannelCount() const { return m_Count; }
    void OnAudioLevel(int level);

    // Binary image: record 3 of the user record, tag n = the index of channel
    // n's packed record in destination 3 of the store (channels without
    // "Assign" pack to nothing and have no entry). Loading gives every
    // channel without an entry "Assign" 0; entries above the channel count
    // are ignored.
    bool AddToBinary(OVtlv* container, OV5binaryStore* store);
    bool LoadFromBinary(OVtlv* container, OV5binaryStore* store);
    // The highest channel number that record 3 of `container` names, 0 for none.
    static unsigned HighestBinaryChannel(OVtlv* container);

private:
    unsigned m_Count = 0;
    unsigned m_Created = 0;
    // As many as were created (32 for most users, up to 248): thousands of
    // users each held room for all 248.
    std::vector<OV5userChannel*> m_Channels;
};

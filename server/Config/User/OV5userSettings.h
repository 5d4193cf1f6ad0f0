#pragma once
// A user's general settings ("Settings": tones, reply and popup behaviour,
// room membership) and security settings ("Security": PIN code and what the
// user may change on a device). Device users carry subclasses of both.
#include "jsObject.h"

class OV5binaryStore;
class OV5id;
class OVtlv;
class OV5member;
class jsString;
class jsValue;

extern const char* const _jsTYPE_OV5userSettings;
extern const char* const _jsTYPE_OV5userSecuritySettings;

class OV5userSettings : public jsObject {
public:
    explicit OV5userSettings(const char* typeName = _jsTYPE_OV5userSettings);
    ~OV5userSettings() override;

    // A new "RoomId" moves the member record to that room's "members".
    void OnChanged(jsObject* origin) override;
    void OnDelete() override;
    // Following a device whose user is withdrawn: every value returns to a fixed value.
    void Unassign() override;

    // The key of the owner (the user's number).
    const char* ParentId() const;
    // 0 for a user's settings; device users' settings say otherwise.
    virtual int ParentType() const { return 0; }
    // Hook for settings whose room record hangs below another record.
    virtual void UpdateRoomMembership() {}
    // Gives the room member record the level.
    virtual void OnAudioLevel(int level);

    // The member record in the room, null when not in a room.
    OV5member* RoomMember() const;

    // Binary image: tag 5 of the user record = the index of the settings
    // record in destination 5 of the store; no tag when every value has its
    // record default (which for "RoomDim" is 0, not -12). Loading gives the
    // values missing from the record those defaults.
    bool AddToBinary(OVtlv* container, OV5binaryStore* store);
    bool LoadFromBinary(OVtlv* container, OV5binaryStore* store);

    jsValue* ActiveTime() const { return m_ActiveTime; }
    jsValue* ToneLevel() const { return m_ToneLevel; }
    jsValue* AlertTone() const { return m_AlertTone; }
    jsValue* ReplyMode() const { return m_ReplyMode; }
    jsValue* PriorityDim() const { return m_PriorityDim; }
    jsValue* PopupMode() const { return m_PopupMode; }
    jsValue* CueTimeout() const { return m_CueTimeout; }
    jsValue* Isolate() const { return m_Isolate; }
    OV5id* RoomId() const { return m_RoomId; }
    jsValue* RoomDim() const { return m_RoomDim; }
    jsValue* RoomPan() const { return m_RoomPan; }

protected:
    void ReleaseRoomMember();

    jsObjectRef m_RoomMember;

private:
    void UpdateRoom();
    // The room record is only held: its changes are no news to the settings.
    void OnRoomMemberRef(jsObject* source, bool deleted);

    jsValue* m_ActiveTime = nullptr;
    jsValue* m_ToneLevel = nullptr;
    jsValue* m_AlertTone = nullptr;
    jsValue* m_ReplyMode = nullptr;
    jsValue* m_PriorityDim = nullptr;
    jsValue* m_PopupMode = nullptr;
    jsValue* m_CueTimeout = nullptr;
    jsValue* m_Isolate = nullptr;
    OV5id* m_RoomId = nullptr;
    jsValue* m_RoomDim = nullptr;
    jsValue* m_RoomPan = nullptr;
};

class OV5userSecuritySettings : public jsObject {
public:
    static constexpr int kMaxPincode = 9999;

    explicit OV5userSecuritySettings(const char* typeName = _jsTYPE_OV5userSecuritySettings);
    ~OV5userSecuritySettings() override;

    // The PIN code as a number; 0 (no PIN code) for texts that are no
    // number, negative or above 9999.
    int GetPincode() const;
    // Stores the PIN code with four digits; 10000 and above store "0000".
    void SetPinCode(int pincode);

    // Binary image: tag 6 of the user record = the index of the security
    // record in destination 6 of the store; no tag when every access value is
    // 1. The PIN code travels in the user record itself.
    bool AddToBinary(OVtlv* container, OV5binaryStore* store);
    bool LoadFromBinary(OVtlv* container, OV5binaryStore* store);

    jsString* Pincode() const { return m_Pincode; }
    // The nine access values in address order (ChannelLevel .. Device).
    jsValue* Access(int index) const { return (index >= 0 && index < kAccessCount) ? m_Access[index] : nullptr; }
    static constexpr int kAccessCount = 9;

private:
    jsString* m_Pincode = nullptr;
    jsValue* m_Access[kAccessCount] = {};
};

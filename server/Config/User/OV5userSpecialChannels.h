#pragma once
// The four special channels of a user ("SpecialChannels"): program (a group
// heard as a background feed), announce, emergency and direct. Device users
// carry variants of the same classes.
#include "OV5id.h"
#include "jsObject.h"

class OV5binaryStore;
class OV5channelLevel;
class OVtlv;
class jsValue;

extern const char* const _jsTYPE_OV5userSpecialChannels;
extern const char* const _jsTYPE_OV5userSpecialChannelProgram;
extern const char* const _jsTYPE_OV5userSpecialChannelAnnounce;
extern const char* const _jsTYPE_OV5userSpecialChannelEmergency;
extern const char* const _jsTYPE_OV5userSpecialChannelDirect;

// Program, announce and emergency: a group, a level, a panning and a status.
class OV5userSpecialChannel : public jsObject {
public:
    ~OV5userSpecialChannel() override;

    void OnChanged(jsObject* origin) override;
    // "status" from "memberState": 1 for 0, 5 for 2 or 3, 3 otherwise.
    virtual void UpdateStatus();
    // Status reported by a device: 8 "memberState".
    void OnStatusProperty(unsigned property, int value);

    // The assigned group, null when none.
    jsObject* Group() const { return m_Group.Get(); }
    jsValue* Status() const { return m_Status; }
    OV5id* Assign() const { return m_Assign; }
    OV5channelLevel* Level() const { return m_Level; }
    jsValue* Pan() const { return m_Pan; }
    jsValue* MemberState() const { return m_MemberState; }
    // "Dim", for the program channel only (null otherwise).
    jsValue* Dim() const { return m_Dim; }

protected:
    // address: relative to "SpecialChannels" (OV5addressMap); assignKind: the identifiers
    // "Assign" accepts; withDim: the program channel's "Dim".
    OV5userSpecialChannel(const char* key, const char* typeName, unsigned address, unsigned assignKind, bool withDim);

    bool m_Constructed = false;
    jsObjectRef m_Group;
    jsValue* m_Status = nullptr;
    OV5id* m_Assign = nullptr;
    OV5channelLevel* m_Level = nullptr;
    jsValue* m_Pan = nullptr;
    jsValue* m_MemberState = nullptr;
    jsValue* m_Dim = nullptr;
};

class OV5userSpecialChannelProgram : public OV5userSpecialChannel {
public:
    // A user's program channel may also name the reserved source 1023.
    explicit OV5userSpecialChannelProgram(const char* typeName = _jsTYPE_OV5userSpecialChannelProgram,
                                          unsigned assignKind = kIdNoneGroupReserved);
};

class OV5userSpecialChannelAnnounce : public OV5userSpecialChannel {
public:
    explicit OV5userSpecialChannelAnnounce(const char* typeName = _jsTYPE_OV5userSpecialChannelAnnounce);
};

class OV5userSpecialChannelEmergency : public OV5userSpecialChannel {
public:
    explicit OV5userSpecialChannelEmergency(const char* typeName = _jsTYPE_OV5userSpecialChannelEmergency);
};

// The direct channel: level, priority, cue mode and panning of direct calls.
class OV5userSpecialChannelDirect : public jsObject {
public:
    explicit OV5userSpecialChannelDirect(const char* typeName = _jsTYPE_OV5userSpecialChannelDirect);
    ~OV5userSpecialChannelDirect() override;

    OV5channelLevel* Level() const { return m_Level; }
    jsValue* Priority() const { return m_Priority; }
    jsValue* CueMode() const { return m_CueMode; }
    jsValue* Pan() const { return m_Pan; }

private:
    OV5channelLevel* m_Level = nullptr;
    jsValue* m_Priority = nullptr;
    jsValue* m_CueMode = nullptr;
    jsValue* m_Pan = nullptr;
};

class OV5userSpecialChannels : public jsObject {
public:
    OV5userSpecialChannels();
    ~OV5userSpecialChannels() override;

    OV5userSpecialChannelProgram* Program() const { return m_Program; }
    OV5userSpecialChannelAnnounce* Announce() const { return m_Announce; }
    OV5userSpecialChannelEmergency* Emergency() const { return m_Emergency; }
    OV5userSpecialChannelDirect* Direct() const { return m_Direct; }

    // Binary image: record 4 of the user record, tag 1 direct, 2 program,
    // 3 announce, 4 emergency = the index of the packed record in destination
    // 4 of the store (records that pack to nothing have no entry). Loading
    // takes a missing entry for a record of zeros: no group, and a direct
    // channel at the off level with everything else 0.
    bool AddToBinary(OVtlv* container, OV5binaryStore* store);
    bool LoadFromBinary(OVtlv* container, OV5binaryStore* store);

protected:
    // For device users' special channels, which build their own variants.
    OV5userSpecialChannels(const char* typeName, bool createChannels);

    OV5userSpecialChannelProgram* m_Program = nullptr;
    OV5userSpecialChannelAnnounce* m_Announce = nullptr;
    OV5userSpecialChannelEmergency* m_Emergency = nullptr;
    OV5userSpecialChannelDirect* m_Direct = nullptr;
};

#pragma once
// The rooms of the configuration, keyed by number 1..100: shared spaces that
// users join (user settings "RoomId") with a level and panning.
#include "OV5groups.h"

extern const char* const _jsTYPE_OV5rooms;
extern const char* const _jsTYPE_OV5room;

class OV5room : public OV5groupRoom {
public:
    explicit OV5room(const char* key);
    unsigned ObjectId() const override { return RoomIdOf(static_cast<unsigned>(m_Number)); }
};

class OV5rooms : public OV5numberedCollection, public OV5binarySection {
public:
    static constexpr unsigned kLimit = 100;
    OV5rooms();
    jsObject* NewMember(const char* key) override { return new OV5room(key); }

    // The image's room record: each room's number and text data.
    bool AddToBinary(OVtlv* section) override;
    bool LoadFromBinary(OVtlv* section) override;
};

jsDECLARE_TYPE(OV5room);

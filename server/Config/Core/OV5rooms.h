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

class OV5rooms : public OV5groupRoomCollection<OV5room, 100, OV5binarySections::kRoomsTag> {
public:
    OV5rooms();
};

jsDECLARE_TYPE(OV5room);

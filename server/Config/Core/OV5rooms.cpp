#include "OV5rooms.h"

const char* const _jsTYPE_OV5rooms = "OV5rooms";
const char* const _jsTYPE_OV5room = "OV5room";

// Unlike a group's, a room's "status" may be set from JSON.
OV5room::OV5room(const char* key) : OV5groupRoom(key, _jsTYPE_OV5room, "Room", false) {}

OV5rooms::OV5rooms() : OV5groupRoomCollection("Rooms", _jsTYPE_OV5rooms, _jsTYPE_OV5room) {}

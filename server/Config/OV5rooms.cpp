/*
 * Creates room members whose index is the number parsed from their key. Both text lookups write
 * nothing and return 0 bytes.
 */
#include "OV5rooms.h"

#include <cstdlib>

const char* const _jsTYPE_OV5rooms = "OV5rooms";
const char* const _jsTYPE_OV5room = "OV5room";

// atoi gives 0 for a key that is not a number.
OV5room::OV5room(const char* key) : jsObject(key, nullptr, _jsTYPE_OV5room), m_Number(std::atoi(key)) {}

OV5rooms::OV5rooms() : OV5collection("Rooms", _jsTYPE_OV5rooms, _jsTYPE_OV5room, true) {}

int OV5rooms::GetTextAtIndex(unsigned /*position*/, unsigned char* /*buffer*/, unsigned /*size*/) { return 0; }

int OV5rooms::GetTextAtId(unsigned /*number*/, unsigned char* /*buffer*/, unsigned /*size*/) { return 0; }

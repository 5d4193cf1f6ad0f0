/*
 * Creates group members whose index is the number parsed from their key. The text lookups by
 * position and by number write nothing and return 0 bytes.
 */
#include "OV5groups.h"

#include <cstdlib>

const char* const _jsTYPE_OV5groups = "OV5groups";
const char* const _jsTYPE_OV5group = "OV5group";

// atoi gives 0 for a key that is not a number.
OV5group::OV5group(const char* key) : jsObject(key, nullptr, _jsTYPE_OV5group), m_Number(std::atoi(key)) {}

OV5groups::OV5groups() : OV5collection("Groups", _jsTYPE_OV5groups, _jsTYPE_OV5group, true) {}

int OV5groups::GetTextAtIndex(unsigned /*position*/, unsigned char* /*buffer*/, unsigned /*size*/) { return 0; }

int OV5groups::GetTextAtId(unsigned /*number*/, unsigned char* /*buffer*/, unsigned /*size*/) { return 0; }

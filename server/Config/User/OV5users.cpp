#include "OV5users.h"

#include <cstdlib>

const char* const _jsTYPE_OV5users = "OV5users";
const char* const _jsTYPE_OV5user = "OV5user";

OV5user::OV5user(const char* key) : jsObject(key, nullptr, _jsTYPE_OV5user), m_Number(std::atoi(key)) {}

OV5users::OV5users() : OV5collection("Users", _jsTYPE_OV5users, _jsTYPE_OV5user, true) {}

int OV5users::GetTextAtIndex(unsigned /*position*/, unsigned char* /*buffer*/, unsigned /*size*/) { return 0; }

int OV5users::GetTextAtId(unsigned /*number*/, unsigned char* /*buffer*/, unsigned /*size*/) { return 0; }

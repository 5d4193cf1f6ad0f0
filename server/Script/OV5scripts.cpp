#include "OV5scripts.h"

const char* const _jsTYPE_OV5scripts = "OV5scripts";
const char* const _jsTYPE_OV5script = "OV5script";

OV5script::OV5script(const char* key) : jsObject(key, nullptr, _jsTYPE_OV5script) {}

// The collection itself is never shown; it appears through its members and badge.
OV5scripts::OV5scripts() : OV5collection("Scripts", _jsTYPE_OV5scripts, _jsTYPE_OV5script, true, 0) {}

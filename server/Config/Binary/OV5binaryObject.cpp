#include "OV5binaryObject.h"

const char* const _jsTYPE_OV5binaryObject = "OV5binaryObject";

OV5binaryObject::OV5binaryObject() : jsObject("Binary", nullptr, _jsTYPE_OV5binaryObject) { SetMask(2); }

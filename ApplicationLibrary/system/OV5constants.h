#pragma once
// Values this system chose itself: texts and keys that stored files, devices
// and peers depend on. Each is documented once, here. Values that act as keys
// can be overridden by the environment variable named next to them (see README);
// the built-in value is the default.
#include <string>

namespace ov5constants {

// Reads an environment override, falling back to the built-in default.
std::string FromEnvironment(const char* variable, const std::string& builtIn);

// Script images: the 38-character text that the image digest starts with
// (the digest covers this text, header bytes 0-15, the code and the string
// table). Devices check images with the same text; changing it makes every
// existing image invalid.
extern const char* const kScriptImageDigestText;

}  // namespace ov5constants

#pragma once
// The version of this server as the front end and peers see it.
#include <string>

#include "jsObject.h"

extern const char* const _jsTYPE_OV5versionInfo;

class OV5versionInfo : public jsObject {
public:
    OV5versionInfo();
    // "Version", a hyphen and "BuildNr", e.g. 5.0.0-4432.
    std::string GetVersionInfoString();
};

jsDECLARE_TYPE(OV5versionInfo);

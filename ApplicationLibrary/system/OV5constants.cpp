#include "OV5constants.h"

#include <cstdlib>

namespace ov5constants {

std::string FromEnvironment(const char* variable, const std::string& builtIn) {
    const char* value = std::getenv(variable);
    return (value != nullptr && *value != '\0') ? std::string(value) : builtIn;
}

const char* const kScriptImageDigestText = "OV5 script image digest text, format 1";

}  // namespace ov5constants

#include "OV5constants.h"

#include <cstdlib>

namespace ov5constants {

std::string FromEnvironment(const char* variable, const std::string& builtIn) {
    const char* value = std::getenv(variable);
    return (value != nullptr && *value != '\0') ? std::string(value) : builtIn;
}

}  // namespace ov5constants

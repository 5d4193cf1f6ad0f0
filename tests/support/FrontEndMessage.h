#pragma once
// A command as a front end sends it over the websocket: its type and its
// JSON payload, written as they come.
#include <string>

namespace webtest {

inline std::string Msg(const std::string& type, const std::string& payload) {
    return "{\"type\":\"" + type + "\",\"payload\":" + payload + "}";
}

}  // namespace webtest

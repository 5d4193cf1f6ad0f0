#pragma once
// The texts of the websocket protocol as tests write them: a command as a
// front end sends it, and a message as the server sends it (a list holding
// one object of type and payload), their JSON payloads written as they come.
#include <string>

namespace webtest {

inline std::string Msg(const std::string& type, const std::string& payload) {
    return "{\"type\":\"" + type + "\",\"payload\":" + payload + "}";
}

inline std::string Envelope(const std::string& type, const std::string& payload) {
    return "[\n{ \"type\":\"" + type + "\",\"payload\":" + payload + "}\n]";
}

}  // namespace webtest

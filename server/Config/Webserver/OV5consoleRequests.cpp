#include "OV5consoleRequests.h"

#include "OV5constants.h"
#include "OV5monitoring.h"

namespace ov5console {

namespace {

const char kConsolePath[] = "/console/";
const char kConsoleFolder[] = "/console";
const char kKeyModule[] = "/console/key.mjs";

// The key as a JavaScript string literal.
std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

bool IsConsolePath(const std::string& target) { return ov5monitoring::PathOf(target).rfind(kConsolePath, 0) == 0; }

std::shared_ptr<const std::string> MadeAnswer(const std::string& target) {
    const std::string path = ov5monitoring::PathOf(target);
    if (path == kConsoleFolder) {
        return std::make_shared<const std::string>(
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /console/\r\nContent-Length: 0\r\n\r\n");
    }
    if (path != kKeyModule) return nullptr;
    // Every front end carries the key; the console gets it from the server
    // so that it is never written into a file of the web root.
    const std::string body = "export const challengeKey = " + Quoted(ov5constants::ChallengeKey()) + ";\n";
    return std::make_shared<const std::string>(
        "HTTP/1.1 200 OK\r\nContent-Type: text/javascript; charset=utf-8\r\nCache-Control: no-store\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace ov5console

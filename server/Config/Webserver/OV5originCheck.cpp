/*
 * Decides whether a websocket request's Origin belongs to a page this server served, and gathers
 * the machine's own names for that decision. OV5originAllowed first accepts an origin listed
 * verbatim or a listed "*"; otherwise it strips an http or https scheme and parses the origin's
 * authority and the Host header with ParseAuthority, using the same default port for both. It then
 * requires equal host and port and asks IsOwnHost whether that host is the connection's IPv4
 * address, "localhost" or a name in the policy. OV5ownHostNames fills that list of names.
 */
#include "OV5originCheck.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>

namespace {

constexpr const char* kAnyOrigin = "*";
constexpr const char* kLocalSuffix = ".local";

struct Authority {
    std::string host;  // lower case; an IPv6 address keeps its brackets
    int port = 0;
};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "host", "host:port", "[v6]" or "[v6]:port"; the port defaults to `defaultPort`.
std::optional<Authority> ParseAuthority(const std::string& text, int defaultPort) {
    if (text.empty() || text.find_first_of("/?#@ \t") != std::string::npos) return std::nullopt;
    Authority authority;
    std::string port;
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        authority.host = text.substr(0, close + 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            port = text.substr(close + 2);
            if (port.empty()) return std::nullopt;
        }
    } else {
        const size_t colon = text.rfind(':');
        authority.host = text.substr(0, colon);
        if (colon != std::string::npos) port = text.substr(colon + 1);
        if (colon != std::string::npos && port.empty()) return std::nullopt;
    }
    if (authority.host.empty()) return std::nullopt;
    authority.host = Lower(authority.host);
    // A name given fully qualified ends with a dot; it is the same name.
    if (authority.host.size() > 1 && authority.host.back() == '.') authority.host.pop_back();
    if (port.empty()) {
        authority.port = defaultPort;
        return authority;
    }
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    authority.port = std::stoi(port);
    if (authority.port < 1 || authority.port > 65535) return std::nullopt;
    return authority;
}

// Only a dotted IPv4 text is compared with the address, in host byte order; a localAddress of 0
// matches no address. A bracketed IPv6 host can only match through ownNames.
bool IsOwnHost(const OV5originPolicy& policy, const std::string& host, unsigned localAddress) {
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1)
        return localAddress != 0 && ntohl(address.s_addr) == localAddress;
    if (host == "localhost") return true;
    return std::find(policy.ownNames.begin(), policy.ownNames.end(), host) != policy.ownNames.end();
}

}  // namespace

bool OV5originAllowed(const OV5originPolicy& policy, const std::string& origin, const std::string& host,
                      unsigned localAddress) {
    for (const std::string& listed : policy.listed)
        if (listed == kAnyOrigin || listed == origin) return true;
    int defaultPort = 0;
    std::string rest;
    // Browsers write the scheme in lower case; anything else is no page of theirs.
    if (origin.rfind("http://", 0) == 0) {
        defaultPort = 80;
        rest = origin.substr(7);
    } else if (origin.rfind("https://", 0) == 0) {
        defaultPort = 443;
        rest = origin.substr(8);
    } else {
        return false;
    }
    const std::optional<Authority> page = ParseAuthority(rest, defaultPort);
    const std::optional<Authority> target = ParseAuthority(host, defaultPort);
    if (!page || !target || page->host != target->host || page->port != target->port) return false;
    return IsOwnHost(policy, page->host, localAddress);
}

// The buffer is zeroed and gethostname gets one byte less, so the name always ends in a zero.
// Example: "Box.lan" yields "box.lan", "box.lan.local", "box" and "box.local"; a name that starts
// with a dot adds no label, and duplicates are skipped.
std::vector<std::string> OV5ownHostNames() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return {};
    std::vector<std::string> names;
    const std::string name = Lower(buffer);
    const auto add = [&names](const std::string& text) {
        for (const std::string& candidate : {text, text + kLocalSuffix})
            if (std::find(names.begin(), names.end(), candidate) == names.end()) names.push_back(candidate);
    };
    add(name);
    if (const size_t dot = name.find('.'); dot != std::string::npos && dot != 0) add(name.substr(0, dot));
    return names;
}

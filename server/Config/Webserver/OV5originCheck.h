#pragma once
// Which web pages may open a websocket to the configuration: a browser names
// the page's origin in every websocket request, and any page the operator
// opens elsewhere could otherwise reconfigure the intercom through it.
#include <string>
#include <vector>

struct OV5originPolicy {
    // Further origins a deployment allows ("scheme://host[:port]", exactly as
    // browsers send them); "*" allows every origin.
    std::vector<std::string> listed;
    // This machine's host names, in lower case; pages served under one of
    // them (or "localhost", or the address the request came in on) are the
    // server's own.
    std::vector<std::string> ownNames;
};

// Whether a websocket request with the Origin header `origin` may open, given
// the request's Host header and the IPv4 address (first octet in the top byte)
// the connection reached. Allowed: a listed origin, or the server's own page,
// whose origin names the host and port the request was sent to (the Host
// header) under one of the server's own names or the connection's own
// address. Checking the name against the server's own ones keeps out pages
// of another site whose name an attacker pointed at this server's address.
bool OV5originAllowed(const OV5originPolicy& policy, const std::string& origin, const std::string& host,
                      unsigned localAddress);

// The names this machine goes by: its host name and, for a name with a
// domain, its first label, each also with ".local" (multicast DNS); lower case.
std::vector<std::string> OV5ownHostNames();

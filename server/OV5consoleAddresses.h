#pragma once
// Where a browser finds the operator console of a running server: printed at
// start, so that whoever started it knows what to open without reading docs.
#include <cstdint>
#include <string>
#include <vector>

// The schemes the web port answers: TLS with a certificate of the operator's
// (a self-made one serves only the links between servers, browsers would
// refuse it), and plain connections unless TLS alone is allowed.
struct OV5webPortSchemes {
    bool https = false;
    bool http = true;
};

// One line "Console: <scheme>://<address>:<port>/console/" per address (host
// order, first octet in the top byte) and scheme, in the order of the
// addresses, https before http; a repeated address is listed once.
std::vector<std::string> ConsoleAddressLines(const std::vector<std::uint32_t>& addresses, int port,
                                             const OV5webPortSchemes& schemes);

// The addresses a listener on every IPv4 interface is reached at: the loopback
// address, then those of the local interfaces as the system lists them now.
std::vector<std::uint32_t> LocalListeningAddresses();

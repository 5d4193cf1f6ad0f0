#pragma once
// How two servers of one configuration prove to each other that they know
// its configuration password, over the TLS connection of their link and
// without sending its hash: each side draws a nonce, and each answers with an
// HMAC-SHA-256 keyed with the 16 bytes of the configuration password hash
// over its role, the link's TLS end point and both nonces. The master proves
// itself first, so a server that only pretends to be the master learns
// nothing made from the hash. docs/server-links.md describes the exchange.
#include <string>

namespace ov5proof {

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string NewNonce();
bool IsNonce(const std::string& text);
// The 16 bytes of a hash in its UUID text form; false when the text is not one.
bool HashBytes(const std::string& hashText, unsigned char* hash16);
// A TLS end point (ov5net::Transport::TlsEndPoint): 64 lower-case hexadecimal digits.
bool IsEndPoint(const std::string& text);

// The end point is the master's certificate in the link's TLS session, as
// each side sees it: the master its own, the slave the one it was shown. A
// host in the middle, ending the slave's TLS and passing the texts on to the
// real master in a session of its own, shows the slave another certificate
// than the master's, and the proofs fail.
// 64 lower-case hexadecimal digits.
std::string MasterProof(const unsigned char* hash16, const std::string& endPoint, const std::string& slaveNonce,
                        const std::string& masterNonce);
std::string SlaveProof(const unsigned char* hash16, const std::string& endPoint, const std::string& slaveNonce,
                       const std::string& masterNonce);

}  // namespace ov5proof

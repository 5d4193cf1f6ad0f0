#pragma once
// How two servers of one configuration prove to each other that they know
// its configuration password without sending its hash: each side draws a
// nonce, and each answers with an HMAC-SHA-256 keyed with the 16 bytes of the
// configuration password hash over its role, both addresses and both nonces. The master
// proves itself first, so a server that only pretends to be the master learns
// nothing made from the hash. docs/server-links.md describes the exchange.
#include <string>

namespace ov5proof {

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string NewNonce();
bool IsNonce(const std::string& text);
// The 16 bytes of a hash in its UUID text form; false when the text is not one.
bool HashBytes(const std::string& hashText, unsigned char* hash16);

// The two ends of the link, as each sees them: the master's address is the
// one the slave dialled (the master's own address of the connection), the
// slave's the one the master sees (the slave's own address of it). A server
// in the middle, passing proofs between a slave and the real master, makes
// the two sides name different addresses, and the proofs fail.
struct Addresses {
    unsigned master = 0;
    unsigned slave = 0;
};

// 64 lower-case hexadecimal digits.
std::string MasterProof(const unsigned char* hash16, const Addresses& addresses, const std::string& slaveNonce,
                        const std::string& masterNonce);
std::string SlaveProof(const unsigned char* hash16, const Addresses& addresses, const std::string& slaveNonce,
                       const std::string& masterNonce);

}  // namespace ov5proof

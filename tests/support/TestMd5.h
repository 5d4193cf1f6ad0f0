#pragma once
// MD5 as lower-case hexadecimal, computed with OpenSSL directly, so that tests
// check the server's digests against an implementation that is not their own.
#include <openssl/evp.h>

#include <string>

namespace testmd5 {

inline std::string Md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

}  // namespace testmd5

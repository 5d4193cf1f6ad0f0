/*
 * Checks HmacSha256Hex against the RFC 4231 test vectors, including one whose key is longer than
 * the block, and checks that ConstantTimeEqual treats texts as equal only when both their contents
 * and their lengths match.
 */
#include "HmacSha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Key and message are std::string so the twenty 0x0b bytes and the 131 0xaa bytes keep their full
// length. The digest is the expected lowercase hex, which the test compares exactly.
struct Rfc4231Vector {
    std::string key;
    std::string message;
    const char* digest;
};

}  // namespace

TEST(HmacSha256Test, MatchesTheRfc4231Vectors) {
    const Rfc4231Vector vectors[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block is hashed first.
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Rfc4231Vector& vector : vectors) {
        SCOPED_TRACE(vector.message);
        // The key goes in as raw bytes with an explicit size, so its length, not a terminator,
        // bounds it.
        const auto* key = reinterpret_cast<const unsigned char*>(vector.key.data());
        EXPECT_EQ(HmacSha256Hex(key, vector.key.size(), vector.message), vector.digest);
    }
}

TEST(HmacSha256Test, ConstantTimeEqualComparesWholeTexts) {
    EXPECT_TRUE(ConstantTimeEqual("", ""));
    EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
    EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
    // A shared prefix is not enough: differing lengths compare unequal.
    EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
    EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

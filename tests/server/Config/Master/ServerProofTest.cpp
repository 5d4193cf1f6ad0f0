// The proofs of the configuration password between servers, against the
// example in docs/server-links.md (worked out there with a general HMAC tool).
#include "OV5serverProof.h"

#include <gtest/gtest.h>

#include <string>

TEST(ServerProofTest, TheDocumentedExampleGivesTheDocumentedProofs) {
    unsigned char hash[16];
    ASSERT_TRUE(ov5proof::HashBytes("6f9c2e1a-4b7d-4c3e-9a15-2d8e7f6b0c41", hash));
    EXPECT_EQ(hash[0], 0x6F);
    EXPECT_EQ(hash[15], 0x41);
    const std::string slaveNonce = "00112233445566778899aabbccddeeff";
    const std::string masterNonce = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
    const ov5proof::Addresses addresses{0x0AD70001, 0x0AD70002};  // 10.215.0.1, 10.215.0.2
    EXPECT_EQ(ov5proof::MasterProof(hash, addresses, slaveNonce, masterNonce),
              "6e45ca80cc8ab83e5c465f1b965ee80a175b1bd8f512c7e19c98c37792ff98ca");
    EXPECT_EQ(ov5proof::SlaveProof(hash, addresses, slaveNonce, masterNonce),
              "a4633987fd6cecba686e9659e8f3ea426f8fdf61eb4be9c48ee81acbc49eec08");
}

TEST(ServerProofTest, OnlyWellFormedNoncesAndHashesAreTaken) {
    EXPECT_TRUE(ov5proof::IsNonce(ov5proof::NewNonce()));
    EXPECT_NE(ov5proof::NewNonce(), ov5proof::NewNonce());
    for (const char* nonce : {"", "00112233445566778899aabbccddeef", "00112233445566778899AABBCCDDEEFF",
                              "00112233445566778899aabbccddeeffa", "0011223344556677889 aabbccddeeff"})
        EXPECT_FALSE(ov5proof::IsNonce(nonce)) << nonce;
    unsigned char hash[16];
    for (const char* text : {"", "6f9c2e1a4b7d4c3e9a152d8e7f6b0c41", "6f9c2e1a-4b7d-4c3e-9a15-2d8e7f6b0c4",
                             "6f9c2e1a-4b7d-4c3e-9a15-2d8e7f6b0c4g", "6f9c2e1a-4b7d-4c3e-9a15-2d8e7f6b0c411"})
        EXPECT_FALSE(ov5proof::HashBytes(text, hash)) << text;
}

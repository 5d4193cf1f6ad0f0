/*
 * Checks the AES-256 routines of Aes.h against the NIST and FIPS-197 vectors. It covers key
 * expansion word by word, CBC encryption and decryption of four blocks, and in-place use. It also
 * covers keys other than 32 bytes and data lengths that are not a multiple of 16. Every test
 * builds its schedule through ScheduleFor and hands each call an explicit IV, so chaining starts
 * from whatever vector the call is given.
 */
#include "Aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HexBytes.h"

namespace {

// NIST SP 800-38A, F.2.5 (CBC-AES256.Encrypt) and F.2.6 (CBC-AES256.Decrypt).
const std::string kKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kIv = "000102030405060708090a0b0c0d0e0f";
const std::string kPlain =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";
const std::string kCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd6"
    "9cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461"
    "b2eb05e2c39be9fcda6c19078c6a9d1b";

std::vector<unsigned char> ScheduleFor(const std::vector<unsigned char>& key) {
    // 240 bytes hold 15 round keys of 16 bytes, the schedule size AES-256 uses. The fill value
    // just makes the buffer's starting contents fixed.
    std::vector<unsigned char> schedule(240, 0xAA);
    Aes_ExpandKey(key.data(), schedule.data(), static_cast<unsigned>(key.size()));
    return schedule;
}

}  // namespace

TEST(Aes, ExpandKeyFollowsFips197ForA256BitKey) {
    // FIPS-197 Appendix A.3.
    const auto schedule = ScheduleFor(FromHex(kKey));
    struct Word {
        unsigned index;
        const char* hex;
    };
    // A word is 4 bytes, so word i starts at byte 4*i. Words 0 to 7 are the key itself, and 56 to
    // 59 form the last round key.
    const Word words[] = {
        {0, "603deb10"},  {7, "0914dff4"},  {8, "9ba35411"},  {9, "8e6925af"},
        {12, "a8b09c1a"}, {16, "d59aecb8"}, {56, "fe4890d1"}, {59, "706c631e"},
    };
    for (const auto& w : words) {
        const auto expected = FromHex(w.hex);
        EXPECT_EQ(0, std::memcmp(schedule.data() + 4 * w.index, expected.data(), 4)) << "word " << w.index;
    }
}

TEST(Aes, ShortKeyIsZeroPaddedAndLongKeyIsCut) {
    const std::vector<unsigned char> shortKey = {1, 2, 3, 4, 5};
    std::vector<unsigned char> padded(32, 0);
    std::copy(shortKey.begin(), shortKey.end(), padded.begin());
    // A 5-byte key must expand exactly like the same 5 bytes followed by 27 zeros.
    EXPECT_EQ(ScheduleFor(shortKey), ScheduleFor(padded));

    std::vector<unsigned char> longKey = FromHex(kKey);
    const auto exact = ScheduleFor(longKey);
    // Growing the key to 48 bytes must leave the schedule unchanged, because only the first 32
    // bytes are used.
    longKey.resize(48, 0x77);
    EXPECT_EQ(ScheduleFor(longKey), exact);
}

TEST(Aes, CbcMatchesNistVectors) {
    const auto schedule = ScheduleFor(FromHex(kKey));
    const auto iv = FromHex(kIv);
    const auto plain = FromHex(kPlain);
    const auto cipher = FromHex(kCipher);

    std::vector<unsigned char> out(plain.size());
    // The length is in bytes, here four 16-byte blocks, chained from the given IV.
    Aes_EncryptBlock(plain.data(), schedule.data(), out.data(), 64, iv.data());
    EXPECT_EQ(out, cipher);

    Aes_DecryptBlock(cipher.data(), schedule.data(), out.data(), 64, iv.data());
    EXPECT_EQ(out, plain);

    // Each call starts from the vector it is given: the second block alone
    // chains from the first ciphertext block.
    Aes_DecryptBlock(cipher.data() + 16, schedule.data(), out.data(), 16, cipher.data());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16, plain.begin() + 16));
}

TEST(Aes, WorksInPlace) {
    const auto schedule = ScheduleFor(FromHex(kKey));
    const auto iv = FromHex(kIv);
    auto data = FromHex(kPlain);
    // Source and destination are the same buffer.
    Aes_EncryptBlock(data.data(), schedule.data(), data.data(), 64, iv.data());
    EXPECT_EQ(data, FromHex(kCipher));
    Aes_DecryptBlock(data.data(), schedule.data(), data.data(), 64, iv.data());
    EXPECT_EQ(data, FromHex(kPlain));
}

TEST(Aes, PartialBlockIsNeitherReadNorWritten) {
    const auto schedule = ScheduleFor(FromHex(kKey));
    const auto iv = FromHex(kIv);
    const auto plain = FromHex(kPlain);
    const auto cipher = FromHex(kCipher);
    struct Case {
        unsigned length;
        unsigned processed;
    };
    // processed is the length rounded down to a multiple of 16: 20 gives 16, 47 gives 32, and
    // anything below 16 gives 0.
    const Case cases[] = {{0, 0}, {15, 0}, {20, 16}, {47, 32}};
    for (const auto& c : cases) {
        // The input ends right after the stated length, so ASan would catch a read of the remainder.
        std::vector<unsigned char> input(plain.begin(), plain.begin() + c.length);
        std::vector<unsigned char> out(64, 0x5C);
        Aes_EncryptBlock(input.data(), schedule.data(), out.data(), c.length, iv.data());
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.processed, cipher.begin())) << c.length;
        // Bytes past the whole blocks keep the 0x5C fill, so the partial tail is not written.
        for (unsigned i = c.processed; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0x5C) << "length " << c.length << " byte " << i;

        std::vector<unsigned char> back(64, 0x5C);
        std::vector<unsigned char> cipherIn(cipher.begin(), cipher.begin() + c.length);
        Aes_DecryptBlock(cipherIn.data(), schedule.data(), back.data(), c.length, iv.data());
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + c.processed, plain.begin())) << c.length;
        for (unsigned i = c.processed; i < back.size(); ++i)
            EXPECT_EQ(back[i], 0x5C) << "length " << c.length << " byte " << i;
    }
}

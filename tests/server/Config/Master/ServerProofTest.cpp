// The proofs of the configuration password between servers, against the
// worked example of docs/server-links.md: its inputs are read from the
// document, and what the code makes of them must be the texts and proofs
// the document gives (worked out there with a general HMAC tool).
#include "OV5serverProof.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "HmacSha256.h"

namespace {

// The rows "| name | `value` |" of the document's example table.
std::map<std::string, std::string> ExampleRows() {
    std::ifstream file(std::string(OV5_DOCS_DIR) + "/server-links.md");
    std::map<std::string, std::string> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("| ", 0) != 0) continue;
        const size_t nameEnd = line.find(" | `");
        const size_t valueEnd = line.rfind("` |");
        if (nameEnd == std::string::npos || valueEnd == std::string::npos || valueEnd <= nameEnd + 4) continue;
        rows[line.substr(2, nameEnd - 2)] = line.substr(nameEnd + 4, valueEnd - nameEnd - 4);
    }
    return rows;
}

}  // namespace

TEST(ServerProofTest, TheDocumentedExampleGivesTheDocumentedTextsAndProofs) {
    std::map<std::string, std::string> example = ExampleRows();
    for (const char* row : {"\"ConfigPassword\"", "K (hex)", "E", "Ns", "Nm", "text of Pm", "Pm", "text of Ps", "Ps"})
        ASSERT_EQ(example.count(row), 1u) << "no example row " << row;
    unsigned char hash[16];
    ASSERT_TRUE(ov5proof::HashBytes(example["\"ConfigPassword\""], hash));
    std::ostringstream key;
    for (unsigned char byte : hash) key << std::hex << (byte >> 4) << (byte & 0x0F);
    EXPECT_EQ(key.str(), example["K (hex)"]);
    const std::string& endPoint = example["E"];
    const std::string& slaveNonce = example["Ns"];
    const std::string& masterNonce = example["Nm"];
    ASSERT_TRUE(ov5proof::IsEndPoint(endPoint));
    ASSERT_TRUE(ov5proof::IsNonce(slaveNonce));
    ASSERT_TRUE(ov5proof::IsNonce(masterNonce));
    // The texts as the document spells them out, keyed as it says.
    EXPECT_EQ(HmacSha256Hex(hash, sizeof hash, example["text of Pm"]), example["Pm"]);
    EXPECT_EQ(HmacSha256Hex(hash, sizeof hash, example["text of Ps"]), example["Ps"]);
    EXPECT_EQ(ov5proof::MasterProof(hash, endPoint, slaveNonce, masterNonce), example["Pm"]);
    EXPECT_EQ(ov5proof::SlaveProof(hash, endPoint, slaveNonce, masterNonce), example["Ps"]);
    // Another end point (a host in the middle) gives other proofs.
    std::string other = endPoint;
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_NE(ov5proof::MasterProof(hash, other, slaveNonce, masterNonce), example["Pm"]);
}

TEST(ServerProofTest, OnlyWellFormedNoncesEndPointsAndHashesAreTaken) {
    EXPECT_TRUE(ov5proof::IsNonce(ov5proof::NewNonce()));
    EXPECT_NE(ov5proof::NewNonce(), ov5proof::NewNonce());
    for (const char* nonce : {"", "00112233445566778899aabbccddeef", "00112233445566778899AABBCCDDEEFF",
                              "00112233445566778899aabbccddeeffa", "0011223344556677889 aabbccddeeff"})
        EXPECT_FALSE(ov5proof::IsNonce(nonce)) << nonce;
    EXPECT_TRUE(ov5proof::IsEndPoint(std::string(64, 'a')));
    for (const std::string& endPoint :
         {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), std::string(63, 'a') + "g"})
        EXPECT_FALSE(ov5proof::IsEndPoint(endPoint)) << endPoint;
    unsigned char hash[16];
    for (const char* text : {"", "6f9c2e1a4b7d4c3e9a152d8e7f6b0c41", "6f9c2e1a-4b7d-4c3e-9a15-2d8e7f6b0c4",
                             "6f9c2e1a-4b7d-4c3e-9a15-2d8e7f6b0c4g", "6f9c2e1a-4b7d-4c3e-9a15-2d8e7f6b0c411"})
        EXPECT_FALSE(ov5proof::HashBytes(text, hash)) << text;
}

// "[CONFIG] compare": a configuration a front end holds against the current
// one, answered to that front end alone, for admins only.
#include <gtest/gtest.h>

#include <string>

#include "ConfigWebsocketFixture.h"
#include "OV5configCompare.h"

namespace {

using CompareCommandTest = ConfigWebsocketFixture<OV5config>;

std::string SavedText(OV5config& config) {
    jsStringBuffer text;
    config.ConfigString(text, false, false, kMaskAll, nullptr);
    return text.ToString();
}

TEST_F(CompareCommandTest, AConfigurationIsComparedWithTheCurrentOne) {
    const std::string before = SavedText(*config);
    Update(R"({"Users":{"1":{"Name":"Ann"}}})");
    Settle();

    // The whole configuration as an object, as "[FILE] load" takes it.
    Command(first, Msg("[CONFIG] compare", "{\"configuration\":" + before + "}"));
    EXPECT_EQ(first->Take(),
              Envelope("[CONFIG] compare result",
                       R"({"changes":1,"summary":["user \"User 1\" renamed to \"Ann\""],)"
                       R"("paths":[{"path":"Users/1/Name","old":"User 1","new":"Ann"}],"pathsLeftOut":0})"));
    EXPECT_EQ(second->Take(), "");

    // Or as the text of a file, and without the paths.
    jsStringBuffer quoted;
    quoted.AddEscaped(before.data(), static_cast<unsigned>(before.size()));
    Command(first, Msg("[CONFIG] compare", "{\"configuration\":\"" + quoted.ToString() + "\",\"paths\":false}"));
    EXPECT_EQ(first->Take(),
              Envelope("[CONFIG] compare result", R"({"changes":1,"summary":["user \"User 1\" renamed to \"Ann\""],)"
                                                  R"("paths":[],"pathsLeftOut":0})"));

    // A text that is no configuration is an error of the request.
    Command(first, Msg("[CONFIG] compare", R"({"configuration":"{\"Users\":"})"));
    const std::string error = first->Take();
    EXPECT_NE(error.find(R"("errorCode":1,"path":"","msg":"old: not JSON: )"), std::string::npos) << error;

    // Nothing to compare: ignored like any malformed payload.
    Command(first, Msg("[CONFIG] compare", R"({"configuration":5})"));
    Command(first, Msg("[CONFIG] compare", R"([])"));
    EXPECT_EQ(first->Take(), "");
}

TEST_F(CompareCommandTest, OnlyAdminsCompare) {
    const std::string before = SavedText(*config);
    SetAdminPassword("pw");
    FakeConnection* guest = Connect(2);
    Command(guest, Msg("[CONFIG] compare", "{\"configuration\":" + before + "}"));
    EXPECT_EQ(guest->Take(), "");
}

TEST(ComparisonJsonTest, RepliesAreBoundedInPathsAndBytes) {
    OV5configComparison comparison;
    comparison.valid = true;
    comparison.changes = 3;
    comparison.summary = {"3 users added"};
    for (const char* path : {"Users/1", "Users/2", "Users/3"})
        comparison.paths.push_back({path, "", "{\"Name\":\"x\"}"});
    EXPECT_EQ(OV5comparisonJson(comparison, 2, 1 << 20),
              R"({"changes":3,"summary":["3 users added"],"paths":[{"path":"Users/1","new":{"Name":"x"}},)"
              R"({"path":"Users/2","new":{"Name":"x"}}],"pathsLeftOut":1})");
    EXPECT_EQ(OV5comparisonJson(comparison, 10, 80),
              R"({"changes":3,"summary":["3 users added"],"paths":[],"pathsLeftOut":3})");
}

}  // namespace

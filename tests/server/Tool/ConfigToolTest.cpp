// ov5config's commands on good, bad and oversized files: what they print and
// the exit status a script or pipeline goes by.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "OV5configTool.h"
#include "TestFiles.h"

namespace {

using ov5tool::Exit;

const std::string kData = OV5_TEST_DATA_DIR;
// The two adjacent string literals are joined, so OV5_CONFIG_DATA_DIR must expand to a string
// literal.
const std::string kFull = OV5_CONFIG_DATA_DIR "/full_config.json";

struct Outcome {
    Exit exit;
    std::string out;
    std::string err;
};

// Run writes only to the streams it is handed, so output is captured in memory without starting a
// process.
Outcome RunTool(const std::vector<std::string>& arguments) {
    std::ostringstream out;
    std::ostringstream err;
    const Exit exit = ov5tool::Run(arguments, out, err);
    return {exit, out.str(), err.str()};
}

struct Case {
    std::vector<std::string> arguments;
    Exit exit;
    std::string out;  // the whole output; with a leading "~" a part of it
    std::string err;  // a part of the diagnostics ("" for none at all)
};

// The joined arguments go into SCOPED_TRACE so each failure shows its call. For example, out
// "~Text too long" passes if that text appears anywhere in the output. Only EXPECT is used, so one
// failing case does not stop the rest.
void Expect(const Case& c) {
    std::string call;
    for (const std::string& word : c.arguments) call += word + " ";
    SCOPED_TRACE(call);
    const Outcome outcome = RunTool(c.arguments);
    EXPECT_EQ(outcome.exit, c.exit) << outcome.out << outcome.err;
    if (!c.out.empty() && c.out[0] == '~')
        EXPECT_NE(outcome.out.find(c.out.substr(1)), std::string::npos) << outcome.out;
    else
        EXPECT_EQ(outcome.out, c.out);
    if (c.err.empty())
        EXPECT_EQ(outcome.err, "");
    else
        EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
}

// Findings come back as kFindings with the report on standard output and nothing on standard
// error. An unreadable path or a directory is kUsage, with the text only on standard error.
TEST(ConfigToolTest, CheckTakesWhatTheServerTakesAndSaysWhyNot) {
    const std::string notJson = kData + "/not_json.json";
    const std::string noObject = kData + "/no_object.json";
    const std::string aboveLimit = kData + "/user_above_limit.json";
    const std::string longName = kData + "/name_too_long.json";
    const std::string templates = kData + "/too_many_templates.json";
    const Case cases[] = {
        {{"check", kFull}, Exit::kOk, kFull + ": ok\n", ""},
        {{"check", kData + "/show.json"}, Exit::kOk, kData + "/show.json: ok\n", ""},
        {{"check", notJson}, Exit::kFindings, notJson + ": not JSON: Invalid value. (at byte 9)\n", ""},
        {{"check", noObject}, Exit::kFindings, noObject + ": not a configuration: no JSON object\n", ""},
        // Loaded, but not all of it: the server drops user 3001.
        {{"check", aboveLimit},
         Exit::kFindings,
         aboveLimit + ": Users: a member number above the collection's limit: that member is left out (error 7)\n",
         ""},
        // Over the server's bounds: refused whole.
        {{"check", longName},
         Exit::kFindings,
         longName + ": Users.1.Name: Text too long (3000 bytes, at most 2048) (error 2)\n",
         ""},
        {{"check", templates},
         Exit::kFindings,
         templates + ": Templates: Too many templates (129, at most 128) (error 2)\n",
         ""},
        {{"check", kData + "/missing.json"}, Exit::kUsage, "", "cannot read " + kData + "/missing.json"},
        {{"check", kData}, Exit::kUsage, "", "not a regular file"},
    };
    for (const Case& c : cases) Expect(c);
}

// Swapping the files swaps the old and new columns of --paths. A deleted group has an empty new
// column and an added one an empty old column. --paths is accepted before or after the file names.
TEST(ConfigToolTest, CompareSummarisesOrListsThePaths) {
    const std::string show = kData + "/show.json";
    const std::string edited = kData + "/show_edited.json";
    const Case cases[] = {
        {{"compare", show, show}, Exit::kOk, "no differences\n", ""},
        {{"compare", kFull, kFull}, Exit::kOk, "no differences\n", ""},
        {{"compare", show, edited},
         Exit::kFindings,
         "user \"Anna\" renamed to \"Ann\"\n"
         "channel 3 of \"Ann\" assigned to group \"Light\"\n"
         "group \"Stage\" deleted\n",
         ""},
        {{"compare", show, edited, "--paths"},
         Exit::kFindings,
         "Users/1/Name\t\"Anna\"\t\"Ann\"\n"
         "Users/1/Channels/3/Assign\t{\"Type\":0,\"Id\":0}\t{\"Type\":2,\"Id\":2}\n"
         "Groups/1\t{\"Name\":\"Stage\"}\t\n",
         ""},
        {{"compare", "--paths", edited, show},
         Exit::kFindings,
         "Users/1/Name\t\"Ann\"\t\"Anna\"\n"
         "Users/1/Channels/3/Assign\t{\"Type\":2,\"Id\":2}\t{\"Type\":0,\"Id\":0}\n"
         "Groups/1\t\t{\"Name\":\"Stage\"}\n",
         ""},
        {{"compare", show, kData + "/not_json.json"},
         Exit::kFindings,
         kData + "/not_json.json: not JSON: Invalid value. (at byte 9)\n",
         ""},
        {{"compare", show, kData + "/missing.json"}, Exit::kUsage, "", "cannot read " + kData + "/missing.json"},
    };
    for (const Case& c : cases) Expect(c);
}

TEST(ConfigToolTest, ImageIsCompiledOnlyFromAFileTheServerTakes) {
    const auto dir = testfiles::FreshTestDirectory("ov5config-image");
    const std::string image = (dir / "show.img").string();
    const Outcome made = RunTool({"image", kData + "/show.json", image});
    ASSERT_EQ(made.exit, Exit::kOk) << made.out << made.err;
    const std::string bytes = testfiles::ReadFile(image);
    EXPECT_EQ(made.out, image + ": " + std::to_string(bytes.size()) + " bytes\n");
    // The image is checked to start with the four bytes "ORV5". The output line reports the size
    // actually written.
    EXPECT_EQ(bytes.substr(0, 4), "ORV5");

    const std::string refused = (dir / "refused.img").string();
    Expect({{"image", kData + "/name_too_long.json", refused}, Exit::kFindings, "~Text too long", ""});
    // A refused source must leave no image file at all, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(refused));
    // A target in a directory that does not exist is a usage error, not a finding.
    Expect({{"image", kData + "/show.json", (dir / "no" / "such" / "dir.img").string()},
            Exit::kUsage,
            "",
            "cannot write"});
    std::filesystem::remove_all(dir);
}

TEST(ConfigToolTest, SummaryCountsWhatTheFileHolds) {
    const Outcome full = RunTool({"summary", kFull});
    ASSERT_EQ(full.exit, Exit::kOk) << full.err;
    // The counts and the exact file size must open the output. The image size is checked only for
    // presence.
    EXPECT_EQ(full.out.rfind("name: Full Config\nusers: 4\ngroups: 6\nrooms: 3\ndevices: 0\ntemplates: 2\n"
                             "dashboards: 1\nscripts: 0\nfile bytes: 102727\n",
                             0),
              0u)
        << full.out;
    EXPECT_NE(full.out.find("image bytes: "), std::string::npos);
    Expect({{"summary", kData + "/not_json.json"}, Exit::kFindings, "~not JSON", ""});
    // Counted as loaded; what the server leaves out is said after the counts.
    const Outcome dropped = RunTool({"summary", kData + "/user_above_limit.json"});
    EXPECT_EQ(dropped.exit, Exit::kFindings);
    EXPECT_NE(dropped.out.find("users: 1\n"), std::string::npos) << dropped.out;
    EXPECT_NE(dropped.out.find("that member is left out (error 7)\n"), std::string::npos) << dropped.out;
}

// Argument errors exit kUsage with text on standard error. --help, and -h even after a command,
// print the usage text to standard output and exit kOk.
TEST(ConfigToolTest, WrongArgumentsAreUsageErrors) {
    const Case cases[] = {
        {{}, Exit::kUsage, "", "no command"},
        {{"frob"}, Exit::kUsage, "", "unknown command frob"},
        {{"check"}, Exit::kUsage, "", "check takes 1 file"},
        {{"check", "a", "b"}, Exit::kUsage, "", "check takes 1 file"},
        {{"compare", "a"}, Exit::kUsage, "", "compare takes 2 files"},
        {{"compare", "a", "b", "--frob"}, Exit::kUsage, "", "unknown option --frob"},
        {{"check", "--paths", "a"}, Exit::kUsage, "", "unknown option --paths"},
        {{"--help"}, Exit::kOk, ov5tool::Usage(), ""},
        {{"summary", "-h"}, Exit::kOk, ov5tool::Usage(), ""},
    };
    for (const Case& c : cases) Expect(c);
}

}  // namespace

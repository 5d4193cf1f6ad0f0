// Files written whole or not at all: the save file and the console's named files.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestFiles.h"
#include "OV5wholeFile.h"

namespace fs = std::filesystem;

namespace {

using testfiles::ReadFile;

class WholeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Dir = testfiles::FreshTestDirectory("ov5-wholefile");
        std::ofstream(m_Dir / "config.json", std::ios::binary) << "old text";
    }
    void TearDown() override { fs::remove_all(m_Dir); }

    fs::path m_Dir;
};

TEST_F(WholeFileTest, ReplacesTheFileInsteadOfWritingIntoIt) {
    // A second name of the old file shows whether its bytes were overwritten.
    fs::create_hard_link(m_Dir / "config.json", m_Dir / "link.json");
    const std::string text = "{\r\n \"Settings\":{}\r\n}";
    ASSERT_TRUE(WriteWholeFile((m_Dir / "config.json").string(), text.data(), text.size()));
    EXPECT_EQ(ReadFile(m_Dir / "config.json"), text);
    EXPECT_EQ(ReadFile(m_Dir / "link.json"), "old text");
    EXPECT_FALSE(fs::exists(m_Dir / "config.json.part"));
}

TEST_F(WholeFileTest, AWriteThatStopsHalfWayLeavesTheOldFile) {
    // The child may write 1000 bytes per file; the text is longer, so the
    // write fails in the middle, as on a full disk.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        const std::string text(100000, 'x');
        _exit(WriteWholeFile((m_Dir / "config.json").string(), text.data(), text.size()) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write must be reported";
    EXPECT_EQ(ReadFile(m_Dir / "config.json"), "old text");
    EXPECT_FALSE(fs::exists(m_Dir / "config.json.part"));

    // A directory that does not exist: nothing written, nothing left behind.
    EXPECT_FALSE(WriteWholeFile((m_Dir / "missing" / "config.json").string(), "x", 1));
}

}  // namespace

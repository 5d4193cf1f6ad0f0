/*
 * Tests two things. ConsoleInput splits text read from a pipe into whitespace-separated words, and
 * it reports a wake when a second pipe has a byte. The path helpers find the executable's
 * directory, its web root and watermark file, its data directory, a program on a search path, and
 * the user data directory from the arguments. Pipe gives each ConsoleInput test a real pair of
 * descriptors and closes whatever is still open. The path tests build throwaway trees under the
 * temp directory and remove them again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "ConfigurationServer.h"
#include "OV5console.h"

namespace {

// fds[0] is the read end handed to ConsoleInput and fds[1] the write end the test fills; -1 marks
// an end already closed, so the destructor skips it.
struct Pipe {
    // O_CLOEXEC keeps both ends from being inherited by any program this process executes.
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    // A short write fails the test; ASSERT here returns only from Write, so the test body carries
    // on after a failure.
    void Write(const std::string& text) { ASSERT_EQ(write(fds[1], text.data(), text.size()), (ssize_t)text.size()); }
    void CloseWrite() {
        // Closing the write end lets the reader see end of input once the buffered text is used
        // up; setting -1 stops the destructor closing it a second time.
        close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

// "back" and "up" arrive in separate writes yet come out as one word, so a word is only cut at
// whitespace: tab, CR/LF and spaces all separate, and leading blanks give no empty word.
TEST(ConsoleInput, SplitsWordsOnAnyWhitespaceAcrossWrites) {
    Pipe input, wake;
    ConsoleInput console(input.fds[0], wake.fds[0]);
    input.Write("  s\tback");
    input.Write("up\r\nq ");
    std::string word;
    ASSERT_EQ(console.NextWord(word), ConsoleInput::Result::Word);
    EXPECT_EQ(word, "s");
    ASSERT_EQ(console.NextWord(word), ConsoleInput::Result::Word);
    EXPECT_EQ(word, "backup");
    ASSERT_EQ(console.NextWord(word), ConsoleInput::Result::Word);
    EXPECT_EQ(word, "q");
}

// After the write end closes, "name" has no trailing whitespace but is still returned as a word.
// After that, NextWord keeps waiting until the wake pipe has a byte, and ReadWakeByte then returns
// that byte's value, 0x0f = 15.
TEST(ConsoleInput, LastWordCountsAtEndOfInputThenOnlyTheWakeEndsWaiting) {
    Pipe input, wake;
    ConsoleInput console(input.fds[0], wake.fds[0]);
    input.Write("l name");
    input.CloseWrite();
    std::string word;
    ASSERT_EQ(console.NextWord(word), ConsoleInput::Result::Word);
    ASSERT_EQ(console.NextWord(word), ConsoleInput::Result::Word);
    EXPECT_EQ(word, "name");
    wake.Write(std::string(1, '\x0f'));
    EXPECT_EQ(console.NextWord(word), ConsoleInput::Result::Wake);
    EXPECT_EQ(console.ReadWakeByte(), 15);
}

TEST(ServerPaths, ComeFromTheProgramPathOrTheRunningExecutable) {
    struct Case {
        const char* argv0;
        const char* running;  // the executable the process runs; empty when unknown
        const char* exe;
    } cases[] = {
        // A path as started wins, also when it is a link to a program elsewhere.
        {"/opt/ov5/bin/ov5server", "/srv/build/ov5server", "/opt/ov5/bin"},
        {"./ov5server", "/opt/ov5/ov5server", "."},
        {"C:\\ov5\\ov5server", "", "C:\\ov5"},
        // A name found on PATH: where the running executable lies.
        {"ov5server", "/opt/ov5/ov5server", "/opt/ov5"},
        {"ov5server", "./ov5server", "."},
        {"ov5server", "", "."},
    };
    // The printed argv0 and running path identify which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(ExecutableDirectory(c.argv0, c.running), c.exe) << c.argv0 << " " << c.running;

    // This process runs the test program: a bare name finds its directory.
    const std::string running = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    // A bare name with no directory falls back to the running executable, which here is the test
    // program itself, so all three helpers resolve beside it.
    EXPECT_EQ(ExePath("ov5server"), running);
    EXPECT_EQ(FrontendPath("ov5server"), running + "/frontend");
    EXPECT_EQ(WatermarkPath("ov5server"), running + "/.ov5wm");
    // With a directory in argv0 that directory is used directly, without looking at the running
    // executable.
    EXPECT_EQ(FrontendPath("/opt/ov5/ov5server"), "/opt/ov5/frontend");
    EXPECT_EQ(WatermarkPath("/opt/ov5/ov5server"), "/opt/ov5/.ov5wm");
}

// ProgramDataDirectory takes the installed directory, relative to the executable's directory or
// absolute, only when it holds a frontend folder. The build row shows a frontend beside the
// executable winning over an installed one. The bare row shows an installed directory without a
// frontend falling back to the executable's directory.
TEST(ServerPaths, TheWebRootLiesBesideTheProgramOrInTheInstalledDataDirectory) {
    namespace fs = std::filesystem;
    // The process id in the name keeps concurrent runs of this test from sharing a tree;
    // remove_all clears anything left by an earlier run.
    const fs::path dir = fs::temp_directory_path() / ("ov5-dataroot-" + std::to_string(getpid()));
    fs::remove_all(dir);
    // build: the build tree's program with its web root beside it, and a data
    // directory that must not win over it; installed: bin and share/ov5server.
    for (const char* sub : {"build/frontend", "build/share/ov5server/frontend", "usr/bin",
                            "usr/share/ov5server/frontend", "bare/bin", "bare/share/ov5server", "opt/data/frontend"})
        fs::create_directories(dir / sub);
    const std::string root = dir.string();
    struct Case {
        std::string exe;
        std::string installed;
        std::string data;
    } cases[] = {
        {root + "/build", "share/ov5server", root + "/build"},
        {root + "/usr/bin", "../share/ov5server", root + "/usr/bin/../share/ov5server"},
        {root + "/usr/bin", root + "/opt/data", root + "/opt/data"},
        // An installed directory without a front end leaves the old place.
        {root + "/bare/bin", "../share/ov5server", root + "/bare/bin"},
        {root + "/usr/bin", "", root + "/usr/bin"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgramDataDirectory(c.exe, c.installed), c.data) << c.exe << " " << c.installed;
    fs::remove_all(dir);
}

// The search path is split on ':'. Entries are tried in order, and a missing directory, a file
// without execute permission and a directory of that name are all passed over. The first match is
// returned as directory + "/" + name, and the result is empty when nothing matches or the name is
// empty.
TEST(ServerPaths, ASearchPathGivesTheFirstExecutableOfTheName) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("ov5-searchpath-" + std::to_string(getpid()));
    fs::remove_all(dir);
    for (const char* sub : {"a", "b", "c"}) fs::create_directories(dir / sub);
    std::ofstream(dir / "a" / "ov5server") << "not executable";
    fs::create_directories(dir / "b" / "ov5server");  // a directory of that name
    std::ofstream(dir / "c" / "ov5server") << "#!/bin/sh\n";
    // owner_all gives the owner execute permission; the file in "a" keeps the default mode and so
    // does not count as executable.
    fs::permissions(dir / "c" / "ov5server", fs::perms::owner_all);
    const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();

    EXPECT_EQ(FindOnSearchPath("ov5server", "/nonexistent:" + a + ":" + b + ":" + c), c + "/ov5server");
    EXPECT_EQ(FindOnSearchPath("ov5server", a + ":" + b), "");
    EXPECT_EQ(FindOnSearchPath("", c), "");
    fs::remove_all(dir);
}

// Only an argument beginning with "user_data " followed by a path counts, and a later one replaces
// an earlier one (the "/b" row). "xuser_data" does not match, and with no match the directory is
// ".".
TEST(ServerPaths, UserDataDirectoryTakesTheLastUserDataArgument) {
    struct Case {
        std::vector<std::string> arguments;
        const char* directory;
    } cases[] = {
        {{"ov5server"}, "."},
        {{"ov5server", "user_data /var/lib/x"}, "/var/lib/x"},
        {{"ov5server", "user_data=/tmp/a"}, "user_data=/tmp/a"},
        {{"ov5server", "user_data /a", "l", "f.json", "user_data /b"}, "/b"},
        {{"ov5server", "xuser_data /a"}, "."},
    };
    for (const Case& c : cases) EXPECT_EQ(UserDataDirectory(c.arguments), c.directory);
}

}  // namespace

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "ConfigurationServer.h"
#include "OV5console.h"

namespace {

struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    void Write(const std::string& text) { ASSERT_EQ(write(fds[1], text.data(), text.size()), (ssize_t)text.size()); }
    void CloseWrite() {
        close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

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

TEST(ServerPaths, ComeFromTheProgramPath) {
    struct Case {
        const char* argv0;
        const char* exe;
    } cases[] = {
        {"/opt/ov5/bin/ov5server", "/opt/ov5/bin"}, {"ov5server", "ov5server"}, {"C:\\ov5\\ov5server", "C:\\ov5"}};
    for (const Case& c : cases) {
        EXPECT_EQ(ExePath(c.argv0), c.exe);
        EXPECT_EQ(FrontendPath(c.argv0), std::string(c.exe) + "/frontend");
        EXPECT_EQ(WatermarkPath(c.argv0), std::string(c.exe) + "/.ov5wm");
    }
}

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

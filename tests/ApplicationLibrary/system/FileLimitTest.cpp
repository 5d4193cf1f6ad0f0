// The open-file limit a server raises at start.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OV5fileLimit.h"

namespace {

// Runs `check` in a child process, whose limits the test may lower without
// touching its own; true when the child reports success.
template <class Check>
bool InChild(Check check) {
    const pid_t child = fork();
    if (child == 0) _exit(check() ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileLimitTest, TheSoftLimitIsRaisedToTheHardLimit) {
    EXPECT_TRUE(InChild([] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 128) return false;
        const rlim_t hard = limit.rlim_max == RLIM_INFINITY ? 4096 : limit.rlim_max;
        limit.rlim_cur = 64;
        limit.rlim_max = hard;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        const std::uint64_t raised = RaiseOpenFileLimit();
        return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur == hard && raised == hard;
    }));
}

TEST(FileLimitTest, AWarningOnlyWhenTheLimitStaysBelowWhatIsNeeded) {
    EXPECT_EQ(OpenFileLimitWarning(1024, 576, "for 512 connections"), "");
    EXPECT_EQ(OpenFileLimitWarning(576, 576, "for 512 connections"), "");
    EXPECT_EQ(OpenFileLimitWarning(256, 576, "for 512 connections"),
              "open files limited to 256, below the 576 for 512 connections");
    // A hard limit below the need leaves the soft one there, and says so.
    EXPECT_TRUE(InChild([] {
        rlimit limit{100, 100};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        const std::uint64_t raised = RaiseOpenFileLimit();
        return raised == 100 && !OpenFileLimitWarning(raised, 576, "needed").empty();
    }));
}

}  // namespace

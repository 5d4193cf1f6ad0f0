// Files written whole or not at all: the save file and the console's named files.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <functional>

#include "TestFiles.h"
#include "OV5wholeFile.h"

namespace fs = std::filesystem;

namespace {

using testfiles::ReadFile;

// Lists the names directly inside dir, without recursing; the tests compare them to find part
// files left behind.
std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Keeps the permission bits together with setuid, setgid and sticky (07777); if stat fails, the
// zeroed struct gives 0.
mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class WholeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Dir = testfiles::FreshTestDirectory("ov5-wholefile");
        // Every test starts with config.json holding "old text".
        std::ofstream(m_Dir / "config.json", std::ios::binary) << "old text";
    }
    void TearDown() override { fs::remove_all(m_Dir); }

    fs::path m_Dir;
};

TEST_F(WholeFileTest, ReplacesTheFileInsteadOfWritingIntoIt) {
    // A second name of the old file shows whether its bytes were overwritten.
    fs::create_hard_link(m_Dir / "config.json", m_Dir / "link.json");
    const std::string text = "{\r\n \"Settings\":{}\r\n}";
    // The new text goes into a new file that takes the name, so link.json keeps the old inode and
    // its old bytes.
    ASSERT_TRUE(WriteWholeFile((m_Dir / "config.json").string(), text.data(), text.size()));
    EXPECT_EQ(ReadFile(m_Dir / "config.json"), text);
    EXPECT_EQ(ReadFile(m_Dir / "link.json"), "old text");
    EXPECT_EQ(Names(m_Dir), (std::set<std::string>{"config.json", "link.json"})) << "a part file was left";
}

TEST_F(WholeFileTest, TheReplacedFileKeepsItsPermissionsAndANewFileIsTheOwnersAlone) {
    // A server run by hand has the shell's umask, often 022 or none at all.
    for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
        // umask returns the mask it replaces, and that mask is put back after the cases.
        const mode_t before = umask(mask);
        const struct {
            const char* name;
            int oldMode;  // -1: no file yet
            mode_t expected;
        } cases[] = {
            {"config.json", 0600, 0600},
            {"shared.json", 0664, 0664},
            {"script.json", 0750, 0750},
            {"new.json", -1, 0600},
        };
        // An existing file keeps its mode under either mask: 0664 stays 0664 even under 022, which
        // would give a fresh file 0644. A new file gets 0600 under both masks, so its mode doesn't
        // come from the umask.
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " umask " + std::to_string(mask));
            const fs::path path = m_Dir / c.name;
            // Removes what the previous round wrote, so each case starts from the old file or from
            // no file at all.
            fs::remove(path);
            if (c.oldMode >= 0) {
                std::ofstream(path, std::ios::binary) << "old text";
                ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.oldMode)), 0);
            }
            ASSERT_TRUE(WriteWholeFile(path.string(), "new", 3));
            EXPECT_EQ(ReadFile(path), "new");
            EXPECT_EQ(ModeOf(path), c.expected);
        }
        umask(before);
    }
}

TEST_F(WholeFileTest, ALinkAtThePathStaysALinkAndItsTargetIsReplaced) {
    fs::create_directories(m_Dir / "store");
    std::ofstream(m_Dir / "store" / "real.json", std::ios::binary) << "old text";
    const struct {
        const char* link;
        fs::path target;  // as written into the link
        fs::path written;
    } cases[] = {
        {"relative.json", "store/real.json", m_Dir / "store" / "real.json"},
        {"absolute.json", m_Dir / "store" / "real.json", m_Dir / "store" / "real.json"},
        {"chain.json", "relative.json", m_Dir / "store" / "real.json"},
        {"dangling.json", "store/later.json", m_Dir / "store" / "later.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const fs::path link = m_Dir / c.link;
        // Links are made in table order, so chain.json's target relative.json already exists when
        // chain.json is written through.
        fs::create_symlink(c.target, link);
        const std::string text = std::string("written through ") + c.link;
        ASSERT_TRUE(WriteWholeFile(link.string(), text.data(), text.size()));
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), c.target);
        // In the dangling case the write creates store/later.json through the link.
        EXPECT_EQ(ReadFile(c.written), text);
    }
    // Only the two targets are in store afterwards, so no part file was left there.
    EXPECT_EQ(Names(m_Dir / "store"), (std::set<std::string>{"real.json", "later.json"}));

    // A loop of links names no file: refused, nothing written.
    fs::create_symlink("loop-b.json", m_Dir / "loop-a.json");
    fs::create_symlink("loop-a.json", m_Dir / "loop-b.json");
    EXPECT_FALSE(WriteWholeFile((m_Dir / "loop-a.json").string(), "x", 1));
    EXPECT_TRUE(fs::is_symlink(m_Dir / "loop-a.json"));
}

TEST_F(WholeFileTest, AUsersFileNamedLikeAPartFileIsLeftAlone) {
    // A file that merely has the plain .part name is neither used for the write nor removed.
    std::ofstream(m_Dir / "config.json.part", std::ios::binary) << "the user's own";
    ASSERT_TRUE(WriteWholeFile((m_Dir / "config.json").string(), "new", 3));
    EXPECT_EQ(ReadFile(m_Dir / "config.json"), "new");
    EXPECT_EQ(ReadFile(m_Dir / "config.json.part"), "the user's own");
    EXPECT_EQ(Names(m_Dir), (std::set<std::string>{"config.json", "config.json.part"}));
}

TEST_F(WholeFileTest, TheNewFileReachesTheDiskBeforeTheRenameAndTheDirectoryAfterIt) {
    const fs::path path = m_Dir / "config.json";
    struct Flush {
        bool directory;
        std::string textAtPath;  // what the path held when the flush came
        ino_t inode;
    };
    std::vector<Flush> flushes;
    // Replaces the flush call. At each flush it records whether fd is a directory, what the path
    // reads at that moment, and the inode that was flushed.
    const auto sync = [&](int fd) {
        struct stat info {};
        fstat(fd, &info);
        flushes.push_back({S_ISDIR(info.st_mode), ReadFile(path), info.st_ino});
        return 0;
    };
    ASSERT_TRUE(WriteWholeFile(path.string(), "new text", 8, sync));

    struct stat written {};
    ASSERT_EQ(stat(path.c_str(), &written), 0);
    struct stat dir {};
    ASSERT_EQ(stat(m_Dir.c_str(), &dir), 0);
    ASSERT_EQ(flushes.size(), 2u);
    EXPECT_FALSE(flushes[0].directory);
    // The first flush hits the inode that ends up at the name while the path still reads "old
    // text", so the new file is flushed before the rename.
    EXPECT_EQ(flushes[0].inode, written.st_ino) << "the file flushed first is the one that takes the name";
    EXPECT_EQ(flushes[0].textAtPath, "old text") << "flushed before the rename";
    EXPECT_TRUE(flushes[1].directory);
    EXPECT_EQ(flushes[1].inode, dir.st_ino);
    EXPECT_EQ(flushes[1].textAtPath, "new text") << "the directory is flushed after the rename";

    // A file that cannot be flushed is not put in place.
    flushes.clear();
    // A flush that returns -1 makes the write fail: the old text stays and the part file is
    // removed.
    EXPECT_FALSE(WriteWholeFile(path.string(), "newer", 5, [](int) { return -1; }));
    EXPECT_EQ(ReadFile(path), "new text");
    EXPECT_EQ(Names(m_Dir), (std::set<std::string>{"config.json"}));
}

TEST_F(WholeFileTest, AWriteThatStopsHalfWayLeavesTheOldFile) {
    // The child may write 1000 bytes per file; the text is longer, so the
    // write fails in the middle, as on a full disk.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without this, going past RLIMIT_FSIZE sends SIGXFSZ and kills the child; with the signal
        // ignored, the write fails with EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        // Exit codes: 2 when the limit can't be set, 1 for an unexpected success, 3 for a
        // different error, 0 as expected.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        const std::string text(100000, 'x');
        int error = 0;
        // _exit keeps the child from running the parent's exit handlers and gtest teardown.
        if (WriteWholeFile((m_Dir / "config.json").string(), text.data(), text.size(), &error)) _exit(1);
        _exit(error == EFBIG ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write must be reported, with the system's reason";
    EXPECT_EQ(ReadFile(m_Dir / "config.json"), "old text");
    EXPECT_EQ(Names(m_Dir), (std::set<std::string>{"config.json"})) << "a part file was left";

    // A directory that does not exist: nothing written, nothing left behind.
    EXPECT_FALSE(WriteWholeFile((m_Dir / "missing" / "config.json").string(), "x", 1));
}

TEST_F(WholeFileTest, AFailedWriteSaysWhyAndLeavesTheOldFile) {
    // A directory named folder.json makes the write fail with EISDIR.
    fs::create_directories(m_Dir / "folder.json");
    fs::create_symlink("loop-b.json", m_Dir / "loop-a.json");
    fs::create_symlink("loop-a.json", m_Dir / "loop-b.json");
    // Sets errno itself, so the error reported for a failed flush comes from errno at that flush.
    const auto failingFlush = [](int) {
        errno = EIO;
        return -1;
    };
    const auto flush = [](int fd) { return fsync(fd); };
    const struct {
        const char* what;
        fs::path path;
        std::function<int(int)> sync;
        int error;
    } cases[] = {
        {"a folder that does not exist", m_Dir / "missing" / "config.json", flush, ENOENT},
        {"a loop of links", m_Dir / "loop-a.json", flush, ELOOP},
        {"a flush the disk refuses", m_Dir / "config.json", failingFlush, EIO},
        {"a folder at the name", m_Dir / "folder.json", flush, EISDIR},
    };
    // Snapshot taken after the fixtures exist; each failure must leave exactly these names.
    const std::set<std::string> names = Names(m_Dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int error = -1;
        EXPECT_FALSE(WriteWholeFile(c.path.string(), "new", 3, c.sync, &error));
        EXPECT_EQ(error, c.error) << FileErrorText(error);
        EXPECT_EQ(ReadFile(m_Dir / "config.json"), "old text");
        EXPECT_EQ(Names(m_Dir), names) << "a part file was left";
    }
    int error = -1;
    // On success the error slot is set to 0.
    EXPECT_TRUE(WriteWholeFile((m_Dir / "config.json").string(), "new", 3, &error));
    EXPECT_EQ(error, 0);
    // FileErrorText gives the system's message for an errno value.
    EXPECT_EQ(FileErrorText(ENOSPC), "No space left on device");
}

// What a write killed half-way leaves, and what only looks like it.
TEST_F(WholeFileTest, TheCleanUpRemovesTheWritersLeftoversOnlyAndNeverAFileInUse) {
    // Names that count: base, ".ov5-unfinished-", decimal pid, "-", 16 lowercase hex digits,
    // ".part", with a base that isn't empty. Older style: a listed prefix, ".", pid, "-", 8 hex
    // digits, ".part". Uppercase hex, 15 digits, an empty or non-numeric pid, an empty base, a
    // suffix after .part, or an unlisted prefix keep the file.
    const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {".temp.ov5.ov5-unfinished-4242-0123456789abcdef.part", true},
        {"copy.json.ov5-unfinished-1-fedcba9876543210.part", true},
        {"copy.json.ov5-unfinished-4194304-fedcba9876543210.part", true},  // the largest process number
        // Earlier versions, named after the server's own files.
        {".recovery.ov5.4242-89abcdef.part", true},
        {".changed.17-0000abcd.part", true},
        {"notes.part", false},
        {".temp.ov5.part", false},
        {"config.json.4242-89abcdef.part", false},  // the earlier pattern, but a file of the user's
        {".temp.ov5.4242-89abcdef0.part", false},
        {"x.ov5-unfinished-4242-0123456789ABCDEF.part", false},
        {"x.ov5-unfinished-4242-0123456789abcde.part", false},
        {"x.ov5-unfinished--0123456789abcdef.part", false},
        {"x.ov5-unfinished-42a-0123456789abcdef.part", false},
        {".ov5-unfinished-4242-0123456789abcdef.part", false},
        {"x.ov5-unfinished-4242-0123456789abcdef.part.bak", false},
    };
    // Removable files get 1000 bytes and the rest 10, so every reported size of 1000 shows only
    // matching files were measured.
    for (const auto& c : cases) testfiles::WriteFile(m_Dir / c.name, std::string(c.removed ? 1000 : 10, 'x'));
    // Not a file of the writer's: a folder, a link to a file of the user's,
    // a file below the folder, and one a write under way still holds.
    const std::string pattern = "config.json.ov5-unfinished-99-0123456789abcdef.part";
    // substr(11) drops "config.json", leaving ".ov5-unfinished-99-0123456789abcdef.part", so
    // folder, link and held names all match the pattern.
    fs::create_directories(m_Dir / ("folder" + pattern.substr(11)));
    testfiles::WriteFile(m_Dir / "below" / pattern, "below");
    fs::create_symlink("config.json", m_Dir / ("link" + pattern.substr(11)));
    const fs::path held = m_Dir / ("held" + pattern.substr(11));
    testfiles::WriteFile(held, "being written");
    // The held file carries an exclusive flock during the cleanup, as a write under way would; it
    // must survive.
    const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    // The list gives the prefixes whose older-style leftovers are also removed.
    const std::vector<OV5unfinishedWrite> found =
        RemoveUnfinishedWrites(m_Dir.string(), {".temp.ov5", ".recovery.ov5", ".changed"});
    // The lock is released only after the cleanup has returned.
    close(holder);

    std::set<std::string> removed;
    for (const OV5unfinishedWrite& write : found) {
        EXPECT_EQ(write.error, 0) << write.path;
        EXPECT_EQ(write.bytes, 1000u) << write.path;
        removed.insert(fs::path(write.path).filename().string());
        EXPECT_EQ(fs::path(write.path).parent_path(), m_Dir);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // IsUnfinishedWriteName accepts only the new style; the older names are removed only
        // because of the prefix list.
        EXPECT_EQ(IsUnfinishedWriteName(c.name),
                  c.removed && std::string(c.name).find("unfinished") != std::string::npos);
        EXPECT_EQ(removed.count(c.name), c.removed ? 1u : 0u);
        EXPECT_EQ(fs::exists(m_Dir / c.name), !c.removed);
    }
    // Three new-style and two older-style leftovers.
    EXPECT_EQ(removed.size(), 5u);
    EXPECT_TRUE(fs::is_directory(m_Dir / ("folder" + pattern.substr(11))));
    EXPECT_EQ(ReadFile(m_Dir / "below" / pattern), "below");
    EXPECT_TRUE(fs::is_symlink(m_Dir / ("link" + pattern.substr(11))));
    EXPECT_EQ(ReadFile(m_Dir / "config.json"), "old text");
    EXPECT_EQ(ReadFile(held), "being written");
}

TEST_F(WholeFileTest, AWriteUnderWayHasTheWritersNameAndOutlivesACleanUp) {
    const fs::path path = m_Dir / "config.json";
    std::vector<std::string> partNames;
    std::vector<OV5unfinishedWrite> removed;
    // Runs while the part file exists and before the rename, so the test can see its name and
    // start a cleanup in the middle of the write.
    const auto sync = [&](int fd) {
        struct stat info {};
        fstat(fd, &info);
        if (S_ISDIR(info.st_mode)) return 0;
        for (const std::string& name : Names(m_Dir)) {
            if (name != "config.json") partNames.push_back(name);
        }
        // Another server starting on the same folder now.
        removed = RemoveUnfinishedWrites(m_Dir.string(), {});
        return 0;
    };
    ASSERT_TRUE(WriteWholeFile(path.string(), "new text", 8, sync));
    ASSERT_EQ(partNames.size(), 1u);
    EXPECT_TRUE(IsUnfinishedWriteName(partNames[0])) << partNames[0];
    // The part name begins with the target's name, then ".ov5-unfinished-", then this process's
    // pid.
    EXPECT_EQ(partNames[0].rfind("config.json.ov5-unfinished-" + std::to_string(getpid()) + "-", 0), 0u)
        << partNames[0];
    // The cleanup removed nothing, and the part file still took the name afterwards.
    EXPECT_TRUE(removed.empty()) << "the write under way was taken away";
    EXPECT_EQ(ReadFile(path), "new text");
    EXPECT_EQ(Names(m_Dir), (std::set<std::string>{"config.json"}));
}

}  // namespace

#include "OV5wholeFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMostLinks = 40;  // as the kernel follows before it gives up (ELOOP)
constexpr int kNameAttempts = 100;

// The directory part of a path with its slash; empty for a bare name.
std::string DirectoryPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a path leads to, symbolic links followed (a relative target counts
// from the link's directory); the path itself when it is no link. False for a
// chain of links that does not end.
bool FinalPath(const std::string& path, std::string& final) {
    final = path;
    for (int step = 0; step < kMostLinks; ++step) {
        struct stat info;
        if (lstat(final.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
        std::vector<char> target(static_cast<size_t>(info.st_size) + 256);
        const ssize_t length = readlink(final.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) == target.size()) return false;
        const std::string next(target.data(), static_cast<size_t>(length));
        final = next[0] == '/' ? next : DirectoryPart(final) + next;
    }
    return false;
}

// Creates a file of a name nobody uses beside `final`; -1 when none can be made.
// Created exclusively: an existing file of that name is never opened.
int CreateUniqueFile(const std::string& final, std::string& name) {
    std::random_device device;
    std::mt19937 random(device());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof(suffix), ".%d-%08x.part", static_cast<int>(getpid()),
                      static_cast<unsigned>(random()));
        name = final + suffix;
        // The owner's alone: configurations carry the password hashes.
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// The replaced file's owner and permissions. The owner goes first: changing
// it may clear the set-id bits that the mode then sets again.
bool TakeOwnerAndMode(int fd, const std::string& final) {
    struct stat old;
    if (stat(final.c_str(), &old) != 0) return true;                        // a new file stays the owner's alone
    [[maybe_unused]] const int owner = fchown(fd, old.st_uid, old.st_gid);  // only where the process may
    return fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace

bool WriteWholeFile(const std::string& path, const char* data, size_t length) {
    return WriteWholeFile(path, data, length, [](int fd) { return fsync(fd); });
}

bool WriteWholeFile(const std::string& path, const char* data, size_t length, const std::function<int(int)>& sync) {
    std::string final;
    if (!FinalPath(path, final)) return false;
    std::string part;
    const int fd = CreateUniqueFile(final, part);
    if (fd < 0) return false;
    bool ok = TakeOwnerAndMode(fd, final) && WriteAll(fd, data, length);
    // On the disk before it takes the old file's name: a power loss after the
    // rename must not find the name on an empty file.
    ok = ok && sync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (!ok || std::rename(part.c_str(), final.c_str()) != 0) {
        std::remove(part.c_str());
        return false;
    }
    // The rename itself lives in the directory. Some file systems cannot flush
    // a directory; the new file is in place either way.
    const std::string directory = DirectoryPart(final);
    const int dir = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        sync(dir);
        close(dir);
    }
    return true;
}

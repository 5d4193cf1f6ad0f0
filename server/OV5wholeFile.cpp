#include "OV5wholeFile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMostLinks = 40;  // as the kernel follows before it gives up (ELOOP)
constexpr int kNameAttempts = 100;
// What the writer's own unfinished files are called after the name they are
// to replace: this tag, the process, 16 hex digits and the suffix.
constexpr char kUnfinishedTag[] = ".ov5-unfinished-";
constexpr char kUnfinishedSuffix[] = ".part";
constexpr size_t kUnfinishedHexDigits = 16;
constexpr size_t kOldHexDigits = 8;  // the pattern of earlier versions

// The error number of the call that just failed; some (a test's flush) set none.
int LastError() { return errno != 0 ? errno : EIO; }

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// `count` characters (at least one, when count is 0) of `text` from `at`
// that pass `test`; `at` moves past them.
template <class Test>
bool Take(const std::string& text, size_t& at, size_t count, Test test) {
    size_t end = at;
    while (end < text.size() && test(static_cast<unsigned char>(text[end]))) ++end;
    if (end == at || (count != 0 && end - at != count)) return false;
    at = end;
    return true;
}

bool IsDigit(unsigned char c) { return std::isdigit(c) != 0; }
bool IsLowerHex(unsigned char c) { return std::isdigit(c) != 0 || (c >= 'a' && c <= 'f'); }

// "<process>-<hex digits>.part" from `at` to the end of `name`.
bool IsProcessAndNumber(const std::string& name, size_t at, size_t hexDigits) {
    if (!Take(name, at, 0, IsDigit) || at >= name.size() || name[at] != '-') return false;
    ++at;
    return Take(name, at, hexDigits, IsLowerHex) && name.compare(at, std::string::npos, kUnfinishedSuffix) == 0;
}

bool IsOldUnfinishedName(const std::string& name, const std::vector<std::string>& ownNames) {
    for (const std::string& own : ownNames) {
        if (name.size() > own.size() + 1 && name.compare(0, own.size(), own) == 0 && name[own.size()] == '.' &&
            IsProcessAndNumber(name, own.size() + 1, kOldHexDigits))
            return true;
    }
    return false;
}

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
        char number[32];
        std::snprintf(number, sizeof(number), "%d-%08x%08x", static_cast<int>(getpid()),
                      static_cast<unsigned>(random()), static_cast<unsigned>(random()));
        name = final + kUnfinishedTag + number + kUnfinishedSuffix;
        // The owner's alone: configurations carry the password hashes.
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Held until the file is renamed or removed: the clean-up at a
            // start leaves a file alone while a write (of another server on
            // the same directory) still holds it.
            flock(fd, LOCK_EX | LOCK_NB);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            if (written == 0) errno = ENOSPC;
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

bool WriteWholeFile(const std::string& path, const char* data, size_t length, int* error) {
    return WriteWholeFile(
        path, data, length, [](int fd) { return fsync(fd); }, error);
}

bool WriteWholeFile(const std::string& path, const char* data, size_t length, const std::function<int(int)>& sync,
                    int* error) {
    int failed = 0;
    const auto fail = [&](int number) {
        failed = number;
        if (error != nullptr) *error = failed;
        return false;
    };
    if (error != nullptr) *error = 0;
    std::string final;
    if (!FinalPath(path, final)) return fail(ELOOP);
    std::string part;
    const int fd = CreateUniqueFile(final, part);
    if (fd < 0) return fail(LastError());
    errno = 0;
    bool ok = TakeOwnerAndMode(fd, final) && WriteAll(fd, data, length);
    if (!ok) failed = LastError();
    // On the disk before it takes the old file's name: a power loss after the
    // rename must not find the name on an empty file.
    errno = 0;
    if (ok && sync(fd) != 0) {
        ok = false;
        failed = LastError();
    }
    // Renamed while still open, so that its lock holds until it has its name.
    // Flushed, the file has nothing left for the close to report.
    errno = 0;
    if (ok && std::rename(part.c_str(), final.c_str()) != 0) {
        ok = false;
        failed = LastError();
    }
    if (!ok) std::remove(part.c_str());
    close(fd);
    if (!ok) return fail(failed);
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

std::string FileErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

bool IsUnfinishedWriteName(const std::string& name) {
    if (!EndsWith(name, kUnfinishedSuffix)) return false;
    const size_t tag = name.rfind(kUnfinishedTag);
    if (tag == std::string::npos || tag == 0) return false;
    return IsProcessAndNumber(name, tag + sizeof(kUnfinishedTag) - 1, kUnfinishedHexDigits);
}

std::vector<OV5unfinishedWrite> RemoveUnfinishedWrites(const std::string& directory,
                                                       const std::vector<std::string>& ownNames) {
    std::vector<OV5unfinishedWrite> found;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return found;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (IsUnfinishedWriteName(name) || IsOldUnfinishedName(name, ownNames)) names.push_back(name);
    }
    closedir(listing);
    for (const std::string& name : names) {
        const std::string path = directory + "/" + name;
        // Only regular files, never what a link leads to.
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info;
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)) {
            close(fd);
            continue;
        }
        OV5unfinishedWrite write{path, static_cast<std::uintmax_t>(info.st_size), 0};
        if (unlink(path.c_str()) != 0) write.error = LastError();
        close(fd);
        found.push_back(write);
    }
    return found;
}

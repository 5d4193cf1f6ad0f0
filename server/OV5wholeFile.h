#pragma once
// Writing a file so that nobody ever finds it half-written.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Writes the text to a new file of its own in the same directory (a unique
// name of the pattern UnfinishedWriteName describes, so no file of the user's
// is touched) and then renames it over `path`. Whoever reads the file, and
// whatever stops the program or the machine in the middle, finds the old file
// or the whole new one, never a part: the new file reaches the disk before the
// rename, and the rename before this returns.
//
// A symbolic link at `path` stays a link: the file it leads to is replaced.
// The replaced file's permissions (and owner, where the process may set it)
// carry over; a new file is readable and writable by its owner alone (0600),
// whatever the umask: configurations carry the password hashes. False when
// anything fails; the old file is then untouched, nothing is left behind, and
// `error` (when given) holds the system's error number of the step that failed.
bool WriteWholeFile(const std::string& path, const char* data, size_t length, int* error = nullptr);

// The same, with the call that flushes a descriptor to the disk given (fsync
// for the one above), so that a test can see what is flushed and when.
bool WriteWholeFile(const std::string& path, const char* data, size_t length, const std::function<int(int)>& sync,
                    int* error = nullptr);

// The system's words for an error number, such as "No space left on device".
std::string FileErrorText(int error);

// Only a process killed during a write (or a machine stopped) leaves the
// writer's own file behind: "<name>.ov5-unfinished-<process>-<16 hex>.part"
// beside the file it was to replace. True for such a name.
bool IsUnfinishedWriteName(const std::string& name);

struct OV5unfinishedWrite {
    std::string path;
    std::uintmax_t bytes = 0;
    int error = 0;  // why it could not be removed; 0 when it was
};

// Removes the files that writes stopped half-way left in `directory` (not
// below it): names IsUnfinishedWriteName accepts, and those of earlier
// versions, "<own name>.<process>-<8 hex>.part", for the server's own files
// `ownNames` only. A file a running write still holds is left alone. What
// was found, removed or not.
std::vector<OV5unfinishedWrite> RemoveUnfinishedWrites(const std::string& directory,
                                                       const std::vector<std::string>& ownNames);

#pragma once
// Writing a file so that nobody ever finds it half-written.
#include <cstddef>
#include <functional>
#include <string>

// Writes the text to a new file of its own in the same directory (a unique
// name, so no file of the user's is touched) and then renames it over `path`.
// Whoever reads the file, and whatever stops the program or the machine in the
// middle, finds the old file or the whole new one, never a part: the new file
// reaches the disk before the rename, and the rename before this returns.
//
// A symbolic link at `path` stays a link: the file it leads to is replaced.
// The replaced file's permissions (and owner, where the process may set it)
// carry over; a new file is readable and writable by its owner alone (0600),
// whatever the umask: configurations carry the password hashes. False when anything fails; the
// old file is then untouched and nothing is left behind.
bool WriteWholeFile(const std::string& path, const char* data, size_t length);

// The same, with the call that flushes a descriptor to the disk given (fsync
// for the one above), so that a test can see what is flushed and when.
bool WriteWholeFile(const std::string& path, const char* data, size_t length, const std::function<int(int)>& sync);

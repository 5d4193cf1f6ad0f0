#pragma once
// Writing a file so that nobody ever finds it half-written.
#include <cstddef>
#include <string>

// Writes the text to a file of its own next to `path` (`path` + ".part") and
// then renames it over `path`. Whoever reads the file, and whatever stops the
// program in the middle, finds the old file or the whole new one, never a part.
// False when anything fails; the old file is then untouched and the part gone.
bool WriteWholeFile(const std::string& path, const char* data, size_t length);

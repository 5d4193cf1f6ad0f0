#pragma once
// The process's open-file limit: every connection, socket and file takes one
// descriptor, so a server that means to hold many connections raises its soft
// limit towards the hard one at start.
#include <cstdint>
#include <string>

// Raises the soft limit of open files to the hard limit (or to what the
// system allows below it). Returns the soft limit in force afterwards, or 0
// when it cannot be read.
std::uint64_t RaiseOpenFileLimit();

// The line to print when `limit` descriptors do not cover `needed`; empty
// when they do.
std::string OpenFileLimitWarning(std::uint64_t limit, std::uint64_t needed, const char* why);

#pragma once
// ov5config, the offline tool for configuration files: checks a file with
// the server's own loader and bounds, compares two files, compiles a file's
// device image and counts what a file holds. No server runs; the tool builds
// a configuration root of its own for each file.
//
// Plain text for scripts and pipelines; the exit status says the outcome.
#include <ostream>
#include <string>
#include <vector>

namespace ov5tool {

enum class Exit : int {
    kOk = 0,
    kFindings = 1,  // differences, or a file the server would not take as it stands
    kUsage = 2,     // wrong arguments, or a file that cannot be read or written
};

// Runs the tool with its arguments (the program name not included); what it
// prints goes to `out`, diagnostics to `err`.
Exit Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// The text of --help.
std::string Usage();

}  // namespace ov5tool

#pragma once
// The requests of the operator console, which every browser may make: its
// files under /console/ and the two answers the server makes itself.
#include <memory>
#include <string>

namespace ov5console {

// True for a request target whose path lies under /console/.
bool IsConsolePath(const std::string& target);

// The answer made here rather than read from the web root: the module that
// carries the challenge key (/console/key.mjs) and the redirect of /console
// to /console/. Null for every other target.
std::shared_ptr<const std::string> MadeAnswer(const std::string& target);

}  // namespace ov5console

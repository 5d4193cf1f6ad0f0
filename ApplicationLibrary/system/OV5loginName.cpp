/*
 * Finds the user's name by trying the given login look-up first and then the password entry of the
 * effective user id.
 */
#include "OV5loginName.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace {

std::string EffectiveUserName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed maximum, and then 16384 bytes are used.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr)
        return std::string();
    return found->pw_name;
}

}  // namespace

std::string OV5loginName(int (*getLogin)(char* name, size_t size)) {
    char name[256] = {};
    // A failing look-up or an empty name falls through to the effective user.
    if (getLogin != nullptr && getLogin(name, sizeof name) == 0 && name[0] != '\0') return name;
    return EffectiveUserName();
}

std::string OV5loginName() { return OV5loginName(&getlogin_r); }

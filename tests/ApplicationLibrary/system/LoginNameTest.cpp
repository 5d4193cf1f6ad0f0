// The login name told to peers: services and test runs have no terminal, so
// getlogin_r fails there; the effective user's name stands in.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "OV5loginName.h"

namespace {

int NoTerminal(char* /*name*/, size_t /*size*/) { return ENOTTY; }
int EmptyName(char* name, size_t /*size*/) {
    name[0] = '\0';
    return 0;
}
int Operator(char* name, size_t size) {
    std::strncpy(name, "operator7", size);
    return 0;
}

TEST(LoginNameTest, WithoutALoginTheEffectiveUserIsNamed) {
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(OV5loginName(&NoTerminal), user->pw_name);
    EXPECT_EQ(OV5loginName(&EmptyName), user->pw_name);
    EXPECT_EQ(OV5loginName(nullptr), user->pw_name);
    EXPECT_EQ(OV5loginName(&Operator), "operator7") << "a session's login name comes first";
    EXPECT_FALSE(OV5loginName().empty());
}

}  // namespace

#pragma once
// The name of the operating-system user running the process, as peers are told.
#include <cstddef>
#include <string>

// The login name of the controlling terminal's session; when there is none (a
// service, a container, a test run) the name of the effective user; empty
// only when neither is known.
std::string OV5loginName();

// The same with the login look-up given (getlogin_r's signature), so that the
// fallback can be shown without taking the terminal away.
std::string OV5loginName(int (*getLogin)(char* name, size_t size));

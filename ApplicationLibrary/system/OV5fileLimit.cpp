#include "OV5fileLimit.h"

#include <sys/resource.h>

std::uint64_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit may still be refused (the kernel's own
        // ceiling applies); the soft limit then stays where it was.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::string OpenFileLimitWarning(std::uint64_t limit, std::uint64_t needed, const char* why) {
    if (limit >= needed) return std::string();
    return "open files limited to " + std::to_string(limit) + ", below the " + std::to_string(needed) + " " + why;
}

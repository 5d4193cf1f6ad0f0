/*
 * Draws single random integers. Each call reads a fresh 32-bit seed from /dev/urandom, or from
 * getrandom when the device fails, and seeds a new mt19937 with it. It then takes one value from a
 * uniform distribution. With neither source readable the process aborts.
 */
#include "Random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <utility>

namespace {

bool ReadFromDevice(uint32_t& seed) {
    const int device = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (device < 0) return false;
    unsigned char* out = reinterpret_cast<unsigned char*>(&seed);
    size_t got = 0;
    while (got < sizeof seed) {
        const ssize_t n = ::read(device, out + got, sizeof seed - got);
        // An interrupted read is retried. End of file or any other error stops the loop short, so
        // the seed counts as unread.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(device);
    return got == sizeof seed;
}

bool ReadFromKernel(uint32_t& seed) {
    unsigned char* out = reinterpret_cast<unsigned char*>(&seed);
    size_t got = 0;
    while (got < sizeof seed) {
        // With flags 0 getrandom blocks until the kernel's pool is ready, then may return fewer
        // bytes, which the loop requests again.
        const ssize_t n = getrandom(out + got, sizeof seed - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// A predictable value here would weaken logins and key material, so there is
// no clock-based fallback: without any working random source we stop.
uint32_t RandomSeed() {
    uint32_t seed = 0;
    if (ReadFromDevice(seed) || ReadFromKernel(seed)) return seed;
    std::fprintf(stderr, "getRandomInt: no random source could be read (/dev/urandom and getrandom failed)\n");
    std::abort();
}

}  // namespace

int getRandomInt(int low, int high) {
    // For example, getRandomInt(10, 1) draws from [1, 10].
    if (low > high) std::swap(low, high);
    std::mt19937 generator(RandomSeed());
    std::uniform_int_distribution<int> distribution(low, high);
    return distribution(generator);
}

int getRandomInt() { return getRandomInt(std::numeric_limits<int>::min(), std::numeric_limits<int>::max()); }

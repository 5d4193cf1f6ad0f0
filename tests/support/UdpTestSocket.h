#pragma once
// Plain UDP sockets for end-to-end tests that speak to ov5server's device
// sockets from inside the server's network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace udptest {

// A UDP socket bound to address:port (the address reused, so that it can sit
// beside the server's wildcard socket on the same port) whose receive gives up
// after `receiveTimeout`; -1 when it cannot be had.
inline int BoundSocket(const char* address, uint16_t port, std::chrono::microseconds receiveTimeout,
                       bool broadcast = false) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (broadcast) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    timeval timeout{static_cast<time_t>(receiveTimeout.count() / 1000000),
                    static_cast<suseconds_t>(receiveTimeout.count() % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one datagram to address:port; true when all of it went.
inline bool SendTo(int fd, const void* data, size_t size, const char* address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    return sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(size);
}
inline bool SendTo(int fd, const std::string& data, const char* address, uint16_t port) {
    return SendTo(fd, data.data(), data.size(), address, port);
}

}  // namespace udptest

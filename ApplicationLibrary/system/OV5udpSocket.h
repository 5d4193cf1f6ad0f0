#pragma once
// The few operations of a UDP socket that the device network's sockets use:
// BaseSocket implements them on the system's sockets; tests put a socket of
// their own in its place (tests/support/FakeUdpSocket.h).
#include <cstdint>
#include <vector>

// IPv4 addresses are 32-bit values in host byte order (first octet in the most
// significant byte).
struct ipInterface {
    uint32_t address = 0;
    uint32_t netmask = 0;
};

class OV5udpSocket {
public:
    virtual ~OV5udpSocket() = default;

    // sendPort 0 means the local port; bindAddress 0 is the wildcard address.
    virtual bool Open(uint16_t port, uint16_t sendPort, bool reuseAddress, uint32_t bindAddress) = 0;
    // Makes a Receive blocked on another thread return -1.
    virtual void Close() = 0;
    // address 0: every interface's directed broadcast address; port 0: the send port.
    virtual bool Send(const void* data, uint32_t length, uint32_t address, uint32_t port) = 0;
    // Sends from this socket's own port with `source` (an address of this
    // machine) as the datagram's source and out of the interface holding it:
    // a broadcast leaves by that interface alone, and answers to it reach this
    // socket. Port 0: the send port.
    virtual bool SendFrom(const void* data, uint32_t length, uint32_t address, uint32_t port, uint32_t source) = 0;
    // Blocks for one datagram and reads at most capacity - 1 bytes of it; -1
    // on error or when closed. The data is not terminated.
    virtual int Receive(void* buffer, uint32_t capacity, uint32_t& fromAddress, uint32_t* fromPort = nullptr) = 0;
    // Joins the group on every local interface; the hint is not used.
    virtual bool JoinMulticast(uint32_t group, uint32_t interfaceHint = 0) = 0;
    // Whether the address is one of this machine's own.
    virtual bool IsOwnAddress(uint32_t address) const = 0;
    // The machine's IPv4 interfaces (up, with an address, not the loopback);
    // with refresh the system is asked again first.
    virtual std::vector<ipInterface> LocalInterfaces(bool refresh) = 0;
    // Leaves and joins again every group joined so far, on every interface
    // now listed: interfaces that came up since get the groups too.
    virtual bool ReJoinAllMulticast() = 0;
};

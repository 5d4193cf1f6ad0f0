#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "OV5udpSocket.h"

// IPv4 addresses are 32-bit values in host byte order (first octet in the most
// significant byte); ports are in host order. Network order exists only at the
// system calls.

// The process-wide list of local IPv4 interfaces (up, with an address, not
// 127.0.0.1), in the order the system enumerates them. One instance, created
// during static initialisation and reached through GetSocketStartup(). A
// mutex guards the list, so a refresh may run while other threads read it.
class SocketStartup {
public:
    SocketStartup();
    SocketStartup(const SocketStartup&) = delete;
    SocketStartup& operator=(const SocketStartup&) = delete;

    // Rebuilds the list; when the system cannot enumerate, the old list stays.
    void UpdateInterfaceList();
    bool GetInterface(int index, ipInterface& out) const;
    bool GetInterfaceForIp(uint32_t address, ipInterface& out) const;
    int GetInterfaceCount() const;
    std::vector<ipInterface> Interfaces() const;

private:
    mutable std::mutex m_Mutex;
    std::vector<ipInterface> m_Interfaces;
};

SocketStartup& GetSocketStartup();

// An IPv4 UDP socket with a local port, a default destination port, broadcast
// sending and multicast groups joined on every local interface.
//
// One thread may block in Receive while others send; Close from any thread
// makes a blocked Receive return -1.
class BaseSocket : public OV5udpSocket {
public:
    // The flag is accepted for callers that pass one; the socket is always a datagram socket.
    explicit BaseSocket(bool stream = false);
    ~BaseSocket() override;
    BaseSocket(const BaseSocket&) = delete;
    BaseSocket& operator=(const BaseSocket&) = delete;

    // sendPort 0 means the local port. bindAddress 0 is the wildcard address.
    bool Open(uint16_t port, uint16_t sendPort, bool reuseAddress, uint32_t bindAddress) override;
    void Close() override;
    bool IsOpen() const;
    bool SetOption(int level, int option, int value);

    // address 0 sends to the directed broadcast address of every interface
    // (true also when there is none); port 0 means the send port.
    bool Send(const void* data, uint32_t length, uint32_t address, uint32_t port) override;
    // Reads at most capacity - 1 bytes of one datagram; -1 on error or when closed.
    int Receive(void* buffer, uint32_t capacity, uint32_t& fromAddress, uint32_t* fromPort = nullptr) override;
    bool SendFrom(const void* data, uint32_t length, uint32_t address, uint32_t port, uint32_t source) override;
    // Sends one copy to each interface's broadcast address, each with that
    // interface's address as its source; true when every copy was accepted.
    virtual bool SendToAllNICs(const void* data, uint32_t length);

    bool JoinMulticast(uint32_t group, uint32_t interfaceHint = 0) override;
    bool IsOwnAddress(uint32_t address) const override { return IsLocalAddress(address); }
    bool DropMulticast(uint32_t group, bool keepInList = false);
    void DropAllMulticast();
    bool ReJoinAllMulticast() override;
    std::vector<ipInterface> LocalInterfaces(bool refresh) override;
    bool IsMulticastMember(uint32_t group) const;
    std::vector<uint32_t> MulticastGroups() const;

    uint32_t Port() const { return m_Port; }
    uint32_t SendPort() const { return m_SendPort; }
    // The port the system actually bound (differs from Port() after Open(0, ...)); 0 when closed.
    uint16_t BoundPort() const;

    // Interface and address utilities over the process-wide list.
    static void UpdateInterfaceList();
    static int GetInterfaceCount();
    static bool GetInterface(int index, ipInterface& out);
    static uint32_t MyAddress(int index);
    static bool IsLocalAddress(uint32_t address);
    static bool IsReachable(uint32_t address);
    static std::string AddressToString(uint32_t address);
    static uint32_t StringToAddress(const char* text);
    static uint32_t StringToAddress(const std::string& text) { return StringToAddress(text.c_str()); }

protected:
    int m_Type;
    uint32_t m_Port = 0;
    uint32_t m_SendPort = 0;
    int m_Descriptor = -1;
    std::vector<uint32_t> m_Groups;

private:
    // Borrows the descriptor for one system call; Close waits for borrowers
    // before it releases the number, so a call never lands on a reused one.
    int AcquireDescriptor();
    // Returns whether the socket is still open on that descriptor.
    bool ReleaseDescriptor(int fd);
    bool SendTo(int fd, const void* data, uint32_t length, uint32_t address, uint32_t port);
    void SetMembership(int option, uint32_t group, uint32_t interfaceAddress);

    mutable std::mutex m_Mutex;
    std::condition_variable m_Released;
    int m_Borrowers = 0;
};

#pragma once
// The three UDP sockets of the device network and their receive threads:
// device packets (5810), client discovery (9221) and firmware update (6464).
// Each is a process-wide object; the server start opens them in the order
// network, discovery, update, and the stop closes them after the network
// thread. What the received datagrams mean to the configuration is decided by
// handlers installed while the sockets are stopped (the registry and the
// clients list); without a handler a datagram is dropped.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "BaseThread.h"
#include "OV5packets.h"
#include "OV5udpSocket.h"

// A socket with a thread that receives datagrams until the socket is stopped.
class OV5receiveSocket : public BaseThread {
public:
    // `socket` is the socket to use; a system socket when none is given.
    OV5receiveSocket(uint16_t port, unsigned capacity, std::unique_ptr<OV5udpSocket> socket);
    ~OV5receiveSocket() override;

    // Opens the port (address reuse, every local address) and starts the
    // receive thread; false, with nothing started, when the port cannot be
    // opened. A stopped socket can be initialised again.
    bool Initialize();
    // Closes the socket, which ends a blocked receive, and joins the thread.
    void Stop();
    bool IsStopped() const { return m_Stop; }

    void Worker() override;

    OV5udpSocket& Socket() { return *m_Socket; }
    uint16_t Port() const { return m_Port; }

protected:
    // One received datagram, exactly as long as it arrived.
    virtual void OnDatagram(std::span<unsigned char> datagram, uint32_t sender) = 0;
    // Called before each receive; a socket that must not receive now waits
    // here (datagrams stay queued) and returns false when it is stopped.
    virtual bool WaitUntilReceiving() { return !m_Stop; }
    // Waits up to ms or until Stop; false when stopped.
    bool SleepUnlessStopped(unsigned ms);

    std::atomic<bool> m_Stop{true};

private:
    uint16_t m_Port;
    unsigned m_Capacity;
    std::unique_ptr<OV5udpSocket> m_Socket;
    std::mutex m_StopMutex;
    std::condition_variable m_StopCondition;
};

// The handler a socket's receive thread calls, with the lock given at
// installation held around every call (the configuration mutex). Installed
// while the socket is stopped; nullptr removes it.
template <class Handler>
class OV5lockedHandler {
public:
    void Set(Handler* handler, std::mutex* lock) {
        m_Handler = handler;
        m_Lock = lock;
    }
    bool Installed() const { return m_Handler != nullptr; }
    // Runs `call` with the handler under the lock; nothing while none is installed.
    template <class Call>
    void Run(Call call) {
        if (m_Handler == nullptr) return;
        std::lock_guard<std::mutex> lock(*m_Lock);
        call(*m_Handler);
    }

private:
    Handler* m_Handler = nullptr;
    std::mutex* m_Lock = nullptr;
};

// What the registry does with device packets. Both run with the mutex given
// at installation held.
class OV5networkPacketHandler {
public:
    virtual ~OV5networkPacketHandler() = default;
    // An unscrambled configuration information packet ('h') from another address.
    virtual void HandleConfigInformation(const OV5_RECEIVED_PACKET& packet, uint32_t sender) = 0;
    // A status packet ('`' to 'g'; types below are read the same way).
    virtual void HandleStatusPacket(const OV5_STATUS_PACKET& status, uint32_t sender) = 0;
    // An unscrambled packet of types 'i' to 'o', long enough for its type and sub-code.
    virtual void HandleDevicePacket(const OV5_RECEIVED_PACKET& packet, uint32_t sender) = 0;
};

class OV5networkSocket : public OV5receiveSocket {
public:
    explicit OV5networkSocket(std::unique_ptr<OV5udpSocket> socket = nullptr);
    ~OV5networkSocket() override;

    // Installed while the socket is stopped; `lock` is held around every call
    // of the handler (the configuration mutex). nullptr removes it.
    void SetHandler(OV5networkPacketHandler* handler, std::mutex* lock) { m_Handler.Set(handler, lock); }

    // Writes the magic and sends it with the first `length` bytes of the
    // packet to address (0: every interface's broadcast address), port 5810.
    bool SendPacket(OV5networkSocketPacket& packet, unsigned length, uint32_t address);
    // Builds a packet of the type and sub-code around the payload, scrambles
    // it (types 'h' to 'o') and sends it; false when it does not fit a datagram.
    bool Send(uint8_t type, uint8_t subCode, std::span<const unsigned char> payload, uint32_t address);
    bool JoinMulticast(uint32_t group, uint32_t interfaceHint = 0);

    // One packet (the datagram after the magic) from sender.
    void HandlePacket(std::span<unsigned char> packet, uint32_t sender);

protected:
    void OnDatagram(std::span<unsigned char> datagram, uint32_t sender) override;

private:
    OV5lockedHandler<OV5networkPacketHandler> m_Handler;
};

// What the clients list does with front-end client programs that announce
// themselves on the discovery port.
class OV5discoveryHandler {
public:
    virtual ~OV5discoveryHandler() = default;
    // True while this server follows a master and the registry's hold-off is
    // zero: then nothing is received.
    virtual bool HoldDiscovery() = 0;
    // A client program at sender called `name` (at most 19 characters): its
    // time-out is reset, or it is added.
    virtual void OnDiscoveryClient(uint32_t sender, const std::string& name) = 0;
};

class OV5discoverySocket : public OV5receiveSocket {
public:
    static constexpr unsigned kReceiveCapacity = 1500;
    static constexpr unsigned kMaxNameLength = 19;
    // How often a held discovery socket looks again whether it may receive.
    static constexpr unsigned kHoldPollMs = 100;
    // The reply, sent with its terminating zero (46 bytes).
    static constexpr char kReply[] = "{\"type\":\"[serverIP] reply\",\"payload\":\"Hallo\"}";

    explicit OV5discoverySocket(std::unique_ptr<OV5udpSocket> socket = nullptr);
    ~OV5discoverySocket() override;

    // Installed while the socket is stopped.
    void SetHandler(OV5discoveryHandler* handler) { m_Handler = handler; }

    bool SendPacket(const void* text, unsigned length, uint32_t address);
    // One datagram of JSON text, not terminated: the client's name follows
    // "payload" and its quotes and colon, up to the next double quote; only
    // the received bytes are read.
    void HandlePacket(std::span<const unsigned char> text, uint32_t sender);
    // The client name in a discovery text; false when it names none.
    static bool ClientName(std::span<const unsigned char> text, std::string& name);

protected:
    void OnDatagram(std::span<unsigned char> datagram, uint32_t sender) override;
    bool WaitUntilReceiving() override;

private:
    OV5discoveryHandler* m_Handler = nullptr;
};

// What the firmware update does with its datagrams; runs with the mutex given
// at installation held.
class OV5firmwarePacketHandler {
public:
    virtual ~OV5firmwarePacketHandler() = default;
    virtual void HandleFirmwarePacket(std::span<const unsigned char> datagram, uint32_t sender) = 0;
};

class OV5updateSocket : public OV5receiveSocket {
public:
    static constexpr unsigned kReceiveCapacity = 1500;
    // Broadcasts that a device without a valid address must hear go here.
    static constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFF;

    explicit OV5updateSocket(std::unique_ptr<OV5udpSocket> socket = nullptr);
    ~OV5updateSocket() override;

    // Installed while the socket is stopped; `lock` is held around every call
    // of the handler (the configuration mutex).
    void SetHandler(OV5firmwarePacketHandler* handler, std::mutex* lock) { m_Handler.Set(handler, lock); }

    // A whole datagram (header included) to address, port 6464.
    bool SendPacket(std::span<const unsigned char> datagram, uint32_t address);
    // The datagram to the limited broadcast address once from every local
    // interface (the interface list refreshed first), each with that
    // interface's address as its source: the limited broadcast leaves by one
    // interface only otherwise. True when every copy was accepted.
    bool SendToAllNICs(std::span<const unsigned char> datagram);

protected:
    void OnDatagram(std::span<unsigned char> datagram, uint32_t sender) override;

private:
    OV5lockedHandler<OV5firmwarePacketHandler> m_Handler;
};

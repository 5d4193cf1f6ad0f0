/*
 * Gives tests a UDP socket with no network behind it. A single mutex guards all of its state, and
 * every change notifies one condition variable so that a Receive blocked on another thread and the
 * test's waits both wake. Open records its arguments, SendFrom records each datagram, Deliver
 * queues incoming ones, and Receive blocks until a datagram arrives or Close ends it. Call
 * counters let a test tell when the receiving thread has finished handling what it took.
 */
#pragma once
// A UDP socket that tests drive by hand: datagrams are delivered into its
// inbox, what is sent is recorded, and Close ends a blocked Receive like the
// system's sockets do.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "OV5udpSocket.h"

class FakeUdpSocket : public OV5udpSocket {
public:
    // Both the inbox and the record of sent datagrams use this type. Incoming ones leave source at
    // 0.
    struct Datagram {
        std::vector<unsigned char> data;
        uint32_t address = 0;
        uint32_t port = 0;
        uint32_t source = 0;  // given by SendFrom; 0: the socket's own
    };

    // The arguments and the open count are recorded even when the open fails, so a test can check
    // a refused attempt. A sendPort of 0 falls back to the bound port.
    bool Open(uint16_t port, uint16_t sendPort, bool reuseAddress, uint32_t bindAddress) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Opens;
        m_Port = port;
        m_SendPort = sendPort != 0 ? sendPort : port;
        m_ReuseAddress = reuseAddress;
        m_BindAddress = bindAddress;
        m_Open = !m_FailOpen;
        return m_Open;
    }
    void Close() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Wakes a blocked Receive, which then returns -1. Queued datagrams stay in the inbox.
        m_Open = false;
        m_Changed.notify_all();
    }
    bool Send(const void* data, uint32_t length, uint32_t address, uint32_t port) override {
        return SendFrom(data, length, address, port, 0);
    }
    bool SendFrom(const void* data, uint32_t length, uint32_t address, uint32_t port, uint32_t source) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto* bytes = static_cast<const unsigned char*>(data);
        // Port 0 falls back to the send port chosen at Open. Sending never fails, even on a socket
        // that is closed.
        m_Sent.push_back(
            {std::vector<unsigned char>(bytes, bytes + length), address, port != 0 ? port : m_SendPort, source});
        m_Changed.notify_all();
        return true;
    }
    int Receive(void* buffer, uint32_t capacity, uint32_t& fromAddress, uint32_t* fromPort) override {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // Counts the call and notifies before waiting, so WaitUntilDrained can see that the
        // receiver has come back for more.
        ++m_ReceiveCalls;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return !m_Open || !m_Inbox.empty(); });
        // A closed socket returns -1 even when datagrams are still queued.
        if (!m_Open) return -1;
        const Datagram datagram = m_Inbox.front();
        m_Inbox.pop_front();
        m_CallsAtLastTake = m_ReceiveCalls;
        // Copies at most one byte less than capacity and drops the rest. With capacity 4, a
        // 10-byte datagram yields 3 bytes, and a capacity of 0 or 1 yields none.
        const size_t count = std::min<size_t>(datagram.data.size(), capacity == 0 ? 0 : capacity - 1);
        if (count != 0) std::memcpy(buffer, datagram.data.data(), count);
        fromAddress = datagram.address;
        if (fromPort != nullptr) *fromPort = datagram.port;
        m_Changed.notify_all();
        return static_cast<int>(count);
    }
    bool JoinMulticast(uint32_t group, uint32_t /*interfaceHint*/) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Group 0 is refused; any other group is recorded, and the interface hint plays no part.
        if (group == 0) return false;
        m_Groups.insert(group);
        return true;
    }
    bool IsOwnAddress(uint32_t address) const override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_OwnAddresses.count(address) != 0;
    }
    std::vector<ipInterface> LocalInterfaces(bool refresh) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The same list is returned either way; refresh only bumps a counter.
        if (refresh) ++m_InterfaceRefreshes;
        return m_Interfaces;
    }
    bool ReJoinAllMulticast() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Only counts the call and always reports success.
        ++m_Rejoins;
        return true;
    }

    // --- driving it ---
    void Deliver(std::vector<unsigned char> data, uint32_t from, uint32_t port = 0) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Any thread may deliver; a blocked Receive wakes and takes the datagrams in order.
        m_Inbox.push_back({std::move(data), from, port});
        m_Changed.notify_all();
    }
    void AddOwnAddress(uint32_t address) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_OwnAddresses.insert(address);
    }
    // The interfaces the socket reports (none at first); each is also an own address.
    void SetInterfaces(std::vector<ipInterface> interfaces) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Own addresses added here remain after a later call replaces the interfaces.
        for (const ipInterface& nic : interfaces) m_OwnAddresses.insert(nic.address);
        m_Interfaces = std::move(interfaces);
    }
    // Forgets what was sent so far.
    void ClearSent() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Sent.clear();
    }
    void FailOpen(bool fail) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Affects only the next Open; a socket that is already open stays open.
        m_FailOpen = fail;
    }
    // Waits until the predicate over this socket holds; false after the time-out.
    template <class Predicate>
    bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // The predicate runs while m_Mutex is held, so it must use the unlocked getters. Getters
        // that lock, such as Sent or IsMember, would block on the non-recursive mutex.
        return m_Changed.wait_for(lock, timeout, [&] { return predicate(*this); });
    }
    // Waits until every delivered datagram was taken and the receiver is back
    // in Receive, so that all of them have been handled.
    bool WaitUntilDrained(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // Holds once the inbox is empty and Receive was entered again after the last take. With a
        // take at call 3, CallsAtLastTake is 3, so call 4 proves that datagram was handled. Before
        // any datagram is taken, both counts are 0, so at least one Receive call is still needed.
        return m_Changed.wait_for(lock, timeout,
                                  [this] { return m_Inbox.empty() && m_ReceiveCalls > m_CallsAtLastTake; });
    }

    // Read under the lock (WaitFor's predicate) or once the receiver stopped.
    bool IsOpen() const { return m_Open; }
    int Opens() const { return m_Opens; }
    uint16_t BoundPort() const { return m_Port; }
    uint16_t SendPort() const { return m_SendPort; }
    bool ReuseAddress() const { return m_ReuseAddress; }
    uint32_t BindAddress() const { return m_BindAddress; }
    size_t Pending() const { return m_Inbox.size(); }
    int ReceiveCalls() const { return m_ReceiveCalls; }
    std::vector<Datagram> Sent() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Returns a copy, so the test can read it while sends continue.
        return m_Sent;
    }
    bool IsMember(uint32_t group) const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Groups.count(group) != 0;
    }
    int InterfaceRefreshes() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_InterfaceRefreshes;
    }
    int Rejoins() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Rejoins;
    }

private:
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::deque<Datagram> m_Inbox;
    std::vector<Datagram> m_Sent;
    std::set<uint32_t> m_Groups;
    std::set<uint32_t> m_OwnAddresses;
    std::vector<ipInterface> m_Interfaces;
    int m_InterfaceRefreshes = 0;
    int m_Rejoins = 0;
    bool m_Open = false;
    bool m_FailOpen = false;
    bool m_ReuseAddress = false;
    int m_Opens = 0;
    int m_ReceiveCalls = 0;
    // The Receive call count at the last take. A later call means the handler of that datagram
    // returned.
    int m_CallsAtLastTake = 0;
    uint16_t m_Port = 0;
    uint16_t m_SendPort = 0;
    uint32_t m_BindAddress = 0;
};

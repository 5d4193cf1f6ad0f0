/*
 * Wraps an IPv4 UDP socket around POSIX calls, together with one process-wide list of local
 * interfaces. SocketStartup fills a mutex-guarded vector from getifaddrs, keeping only interfaces
 * that are up, IPv4 and not loopback. Broadcast sends, multicast membership and the address
 * queries all read a copy of that vector. BaseSocket keeps its descriptor under its own mutex;
 * each system call borrows it through AcquireDescriptor and ReleaseDescriptor, and Close waits for
 * every borrower before it closes the number. Joined groups are recorded in m_Groups so that Close
 * and ReJoinAllMulticast can drop or re-add them on every interface.
 */
#include "BaseSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1

// Converts the host-order address and port to network order; the port is cut to 16 bits.
sockaddr_in MakeAddress(uint32_t address, uint32_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address);
    result.sin_port = htons(static_cast<uint16_t>(port));
    return result;
}

// Reads the address as sockaddr_in; callers pass only entries already filtered to AF_INET.
uint32_t HostOrderAddress(const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

bool SetIntOption(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

uint32_t DirectedBroadcast(const ipInterface& nic) { return nic.address | ~nic.netmask; }

}  // namespace

// ---- SocketStartup ----

SocketStartup::SocketStartup() { UpdateInterfaceList(); }

void SocketStartup::UpdateInterfaceList() {
    ifaddrs* list = nullptr;
    // Returns before taking the lock, so the previous list stays in place.
    if (getifaddrs(&list) != 0) return;

    std::vector<ipInterface> found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 || entry->ifa_addr->sa_family != AF_INET)
            continue;
        ipInterface nic;
        nic.address = HostOrderAddress(entry->ifa_addr);
        if (nic.address == kLoopbackAddress) continue;
        // Without a mask the interface is treated as reaching only itself.
        nic.netmask = entry->ifa_netmask != nullptr ? HostOrderAddress(entry->ifa_netmask) : 0xFFFFFFFF;
        found.push_back(nic);
    }
    freeifaddrs(list);

    // The list is built without the lock, so readers wait only for the swap.
    std::lock_guard lock(m_Mutex);
    m_Interfaces = std::move(found);
}

bool SocketStartup::GetInterface(int index, ipInterface& out) const {
    std::lock_guard lock(m_Mutex);
    // A negative or too-large index returns false and leaves out unchanged.
    if (index < 0 || static_cast<size_t>(index) >= m_Interfaces.size()) return false;
    out = m_Interfaces[static_cast<size_t>(index)];
    return true;
}

bool SocketStartup::GetInterfaceForIp(uint32_t address, ipInterface& out) const {
    std::lock_guard lock(m_Mutex);
    for (const auto& nic : m_Interfaces) {
        if (nic.address == address) {
            out = nic;
            return true;
        }
    }
    return false;
}

int SocketStartup::GetInterfaceCount() const {
    std::lock_guard lock(m_Mutex);
    return static_cast<int>(m_Interfaces.size());
}

std::vector<ipInterface> SocketStartup::Interfaces() const {
    std::lock_guard lock(m_Mutex);
    return m_Interfaces;
}

SocketStartup& GetSocketStartup() {
    // The machine's interfaces are one list for the whole process.
    static SocketStartup instance;
    return instance;
}

namespace {
// Enumerate the interfaces before the entry point runs, as the device sockets expect.
[[maybe_unused]] SocketStartup& g_createdAtStartup = GetSocketStartup();
}  // namespace

// ---- BaseSocket: socket operations ----

BaseSocket::BaseSocket(bool /*stream*/) : m_Type(SOCK_DGRAM) {
    // Make sure the interface list is constructed before any socket, so that it
    // is destroyed after every socket, including static ones closed at exit.
    GetSocketStartup();
}

BaseSocket::~BaseSocket() { Close(); }

bool BaseSocket::Open(uint16_t port, uint16_t sendPort, bool reuseAddress, uint32_t bindAddress) {
    // Reopening closes the previous descriptor first, which drops and forgets every joined group.
    Close();
    m_Port = port;
    m_SendPort = sendPort != 0 ? sendPort : port;

    const int fd = socket(AF_INET, m_Type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;

    // Each step runs only if the previous one succeeded. SO_BROADCAST is needed for the
    // directed-broadcast sends in Send and SendToAllNICs.
    bool ok = !reuseAddress || SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    ok = ok && SetIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
    if (ok) {
        const int flags = fcntl(fd, F_GETFL);
        // Clears O_NONBLOCK so that Receive blocks until a datagram arrives or Close shuts the
        // socket down.
        ok = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }
    if (ok) {
        // Port 0 lets the system pick a port, which BoundPort then reports.
        const sockaddr_in local = MakeAddress(bindAddress, port);
        ok = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    }
    if (!ok) {
        ::close(fd);
        return false;
    }

    {
        std::lock_guard lock(m_Mutex);
        // The descriptor is published only after it is fully set up, so borrowers never see a
        // half-configured socket.
        m_Descriptor = fd;
    }
    // Keep multicast on the local segment; a failure here leaves the socket usable.
    return SetIntOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, 1);
}

void BaseSocket::Close() {
    std::unique_lock lock(m_Mutex);
    if (m_Descriptor < 0) return;
    const int fd = m_Descriptor;
    // This takes SocketStartup's mutex while holding m_Mutex. The multicast methods instead copy
    // the list before locking.
    const auto nics = GetSocketStartup().Interfaces();
    for (uint32_t group : m_Groups)
        for (const auto& nic : nics) SetMembership(IP_DROP_MEMBERSHIP, group, nic.address);
    m_Groups.clear();

    // Once this is -1, AcquireDescriptor fails, so the borrower count can only fall while Close
    // waits.
    m_Descriptor = -1;
    // close() alone does not wake a thread blocked in recvfrom on Linux;
    // shutdown does, and Receive then sees the socket closed.
    shutdown(fd, SHUT_RDWR);
    // The wait releases m_Mutex, so that borrowers can call ReleaseDescriptor.
    m_Released.wait(lock, [this] { return m_Borrowers == 0; });
    ::close(fd);
}

bool BaseSocket::IsOpen() const {
    std::lock_guard lock(m_Mutex);
    return m_Descriptor >= 0;
}

int BaseSocket::AcquireDescriptor() {
    std::lock_guard lock(m_Mutex);
    if (m_Descriptor < 0) return -1;
    // The count changes under the same mutex that Close checks, so no borrow slips past Close's
    // wait.
    ++m_Borrowers;
    return m_Descriptor;
}

bool BaseSocket::ReleaseDescriptor(int fd) {
    std::lock_guard lock(m_Mutex);
    // Close sets -1 before waiting, so a borrower that finishes after a shutdown gets false.
    if (--m_Borrowers == 0) m_Released.notify_all();
    return m_Descriptor == fd;
}

bool BaseSocket::SetOption(int level, int option, int value) {
    const int fd = AcquireDescriptor();
    if (fd < 0) return false;
    const bool ok = SetIntOption(fd, level, option, value);
    ReleaseDescriptor(fd);
    return ok;
}

uint16_t BaseSocket::BoundPort() const {
    std::lock_guard lock(m_Mutex);
    if (m_Descriptor < 0) return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(m_Descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

bool BaseSocket::SendTo(int fd, const void* data, uint32_t length, uint32_t address, uint32_t port) {
    const sockaddr_in target = MakeAddress(address, port != 0 ? port : m_SendPort);
    const ssize_t sent =
        sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    // A partial send counts as a failure.
    return sent >= 0 && static_cast<size_t>(sent) == length;
}

bool BaseSocket::Send(const void* data, uint32_t length, uint32_t address, uint32_t port) {
    if (data == nullptr && length != 0) return false;
    const int fd = AcquireDescriptor();
    if (fd < 0) return false;

    bool ok = true;
    // Address 0 means one directed broadcast per interface, stopping at the first failure. With no
    // interfaces, ok stays true.
    if (address != 0) {
        ok = SendTo(fd, data, length, address, port);
    } else {
        for (const auto& nic : GetSocketStartup().Interfaces()) {
            ok = SendTo(fd, data, length, DirectedBroadcast(nic), port);
            if (!ok) break;
        }
    }
    ReleaseDescriptor(fd);
    return ok;
}

bool BaseSocket::SendFrom(const void* data, uint32_t length, uint32_t address, uint32_t port, uint32_t source) {
    if (data == nullptr && length != 0) return false;
    const int fd = AcquireDescriptor();
    if (fd < 0) return false;
    // A second socket bound to the source address and this port would be the
    // better match for unicast answers while it is open, and they would be
    // lost with it; the source chosen per datagram keeps them on this socket.
    // The system sends a limited broadcast out of the interface that holds its
    // source address, and routes any other by its destination.
    sockaddr_in target = MakeAddress(address, port != 0 ? port : m_SendPort);
    // iovec holds a non-const pointer; sendmsg only reads the data.
    iovec part{const_cast<void*>(data), length};
    // The control buffer is aligned for cmsghdr and zeroed, so the unused in_pktinfo fields are 0.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &target;
    message.msg_namelen = sizeof target;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // Only ipi_spec_dst is set, which picks the source address. ipi_ifindex stays 0, so the
    // interface is chosen as the comment above describes.
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    ReleaseDescriptor(fd);
    return sent >= 0 && static_cast<size_t>(sent) == length;
}

int BaseSocket::Receive(void* buffer, uint32_t capacity, uint32_t& fromAddress, uint32_t* fromPort) {
    if (buffer == nullptr || capacity == 0) return -1;
    const int fd = AcquireDescriptor();
    if (fd < 0) return -1;

    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t received;
    do {
        fromLength = sizeof from;
        // One byte of the buffer is always left unused. A longer datagram is cut short, and its
        // excess bytes are discarded.
        received = recvfrom(fd, buffer, capacity - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    } while (received < 0 && errno == EINTR);

    // After a shutdown by Close, recvfrom reports 0 bytes rather than an error.
    const bool stillOpen = ReleaseDescriptor(fd);
    // A 0 from a socket that is still open is a real empty datagram and is returned as 0.
    if (received < 0 || !stillOpen) return -1;
    fromAddress = ntohl(from.sin_addr.s_addr);
    if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
    return static_cast<int>(received);
}

bool BaseSocket::SendToAllNICs(const void* data, uint32_t length) {
    // Refreshes the list first, so interfaces that appeared since the last refresh get a copy too.
    UpdateInterfaceList();
    bool ok = true;
    for (const auto& nic : GetSocketStartup().Interfaces())
        ok = SendFrom(data, length, DirectedBroadcast(nic), 0, nic.address) && ok;
    return ok;
}

// ---- BaseSocket: multicast ----

void BaseSocket::SetMembership(int option, uint32_t group, uint32_t interfaceAddress) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(group);
    request.imr_interface.s_addr = htonl(interfaceAddress);
    // Callers hold m_Mutex. A group is recorded once, after its first successful add; a drop never
    // removes it from the list.
    if (setsockopt(m_Descriptor, IPPROTO_IP, option, &request, sizeof request) == 0 && option == IP_ADD_MEMBERSHIP &&
        std::find(m_Groups.begin(), m_Groups.end(), group) == m_Groups.end())
        m_Groups.push_back(group);
}

bool BaseSocket::JoinMulticast(uint32_t group, uint32_t /*interfaceHint*/) {
    // While closed, nothing is joined or recorded, so a later ReJoinAllMulticast will not add the
    // group.
    if (group == 0) return false;
    const auto nics = GetSocketStartup().Interfaces();
    std::lock_guard lock(m_Mutex);
    if (m_Descriptor < 0) return true;
    for (const auto& nic : nics) SetMembership(IP_ADD_MEMBERSHIP, group, nic.address);
    return true;
}

bool BaseSocket::DropMulticast(uint32_t group, bool keepInList) {
    const auto nics = GetSocketStartup().Interfaces();
    std::lock_guard lock(m_Mutex);
    const auto listed = std::find(m_Groups.begin(), m_Groups.end(), group);
    // A group that is not listed returns true without any system call.
    if (listed == m_Groups.end()) return true;
    if (m_Descriptor >= 0)
        for (const auto& nic : nics) SetMembership(IP_DROP_MEMBERSHIP, group, nic.address);
    // keepInList leaves the group recorded, so ReJoinAllMulticast adds it back.
    if (!keepInList) m_Groups.erase(listed);
    return true;
}

void BaseSocket::DropAllMulticast() {
    // Iterates over a copy, because DropMulticast erases from m_Groups.
    for (uint32_t group : MulticastGroups()) DropMulticast(group, false);
}

bool BaseSocket::ReJoinAllMulticast() {
    const auto nics = GetSocketStartup().Interfaces();
    std::lock_guard lock(m_Mutex);
    if (m_Descriptor < 0) return true;
    // Every recorded group is dropped and then added again on each current interface, so
    // memberships follow the refreshed list. A drop that fails is ignored.
    for (uint32_t group : m_Groups)
        for (const auto& nic : nics) SetMembership(IP_DROP_MEMBERSHIP, group, nic.address);
    for (uint32_t group : m_Groups)
        for (const auto& nic : nics) SetMembership(IP_ADD_MEMBERSHIP, group, nic.address);
    return true;
}

bool BaseSocket::IsMulticastMember(uint32_t group) const {
    std::lock_guard lock(m_Mutex);
    return std::find(m_Groups.begin(), m_Groups.end(), group) != m_Groups.end();
}

std::vector<uint32_t> BaseSocket::MulticastGroups() const {
    std::lock_guard lock(m_Mutex);
    return m_Groups;
}

// ---- BaseSocket: interface and address utilities ----

void BaseSocket::UpdateInterfaceList() { GetSocketStartup().UpdateInterfaceList(); }

std::vector<ipInterface> BaseSocket::LocalInterfaces(bool refresh) {
    if (refresh) UpdateInterfaceList();
    return GetSocketStartup().Interfaces();
}

int BaseSocket::GetInterfaceCount() { return GetSocketStartup().GetInterfaceCount(); }

bool BaseSocket::GetInterface(int index, ipInterface& out) { return GetSocketStartup().GetInterface(index, out); }

uint32_t BaseSocket::MyAddress(int index) {
    ipInterface nic;
    // An index out of range yields 0.
    return GetInterface(index, nic) ? nic.address : 0;
}

bool BaseSocket::IsLocalAddress(uint32_t address) {
    ipInterface nic;
    return GetSocketStartup().GetInterfaceForIp(address, nic);
}

bool BaseSocket::IsReachable(uint32_t address) {
    for (const auto& nic : GetSocketStartup().Interfaces())
        if (((address ^ nic.address) & nic.netmask) == 0) return true;
    return false;
}

std::string BaseSocket::AddressToString(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 255u, (address >> 16) & 255u,
                  (address >> 8) & 255u, address & 255u);
    return text;
}

uint32_t BaseSocket::StringToAddress(const char* text) {
    in_addr parsed{};
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return 0;
    return ntohl(parsed.s_addr);
}

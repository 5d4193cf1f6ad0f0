// Broadcast, interface-list and multicast behaviour of BaseSocket, tested only
// inside network namespaces this test creates (veth pairs on 10.77.x.x), so no
// datagram or membership report ever reaches the machine's own interfaces.
// Needs root and the `ip` tool; skipped otherwise.
#include "BaseSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Receivers in namespace B bind kPort, and the BaseSocket under test binds kPort + 1, where the
// responder's answers come back.
constexpr uint16_t kPort = 47810;
constexpr uint32_t kGroup = 0xEF4D0001;  // 239.77.0.1

// Expected addresses are compared with ntohl-decoded ones such as 0xFFFFFFFFu, so this relies on
// StringToAddress giving host byte order.
uint32_t Ip(const char* text) { return BaseSocket::StringToAddress(text); }

// Returns the first executable found. An empty result makes SetUp skip the test.
std::string IpTool() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0) return path;
    return {};
}

// Moves the calling thread into a named namespace; back out (and the process-wide
// interface list back to this namespace's view) on destruction.
class NamespaceScope {
public:
    explicit NamespaceScope(const std::string& name) {
        // The current namespace is kept open so the destructor can return to it. /var/run/netns
        // holds the handles that "ip netns add" creates.
        m_Original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        // Entered is true only when both descriptors opened and setns succeeded. setns moves only
        // the calling thread, so each test makes its sockets on the thread that holds the scope.
        m_Entered = m_Original >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
        // Refreshed even when entering failed, so the list always matches the namespace this
        // thread is in.
        BaseSocket::UpdateInterfaceList();
    }
    ~NamespaceScope() {
        // If returning fails, every later test would run inside the namespace, hence the abort.
        if (m_Entered && setns(m_Original, CLONE_NEWNET) != 0)
            std::abort();  // the rest of the test run would go to the wrong network
        if (m_Original >= 0) close(m_Original);
        BaseSocket::UpdateInterfaceList();
    }
    bool Entered() const { return m_Entered; }

private:
    int m_Original = -1;
    bool m_Entered = false;
};

struct Datagram {
    uint32_t source = 0;
    uint32_t destination = 0;
    std::string payload;
};

// A plain receiving socket that also reports each datagram's destination address.
class Listener {
public:
    // The socket is bound to the port on every address, so it takes broadcasts as well as
    // unicasts.
    explicit Listener(uint16_t port) {
        m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // IP_PKTINFO makes recvmsg attach each datagram's destination address, which tells a
        // subnet broadcast from a limited broadcast.
        setsockopt(m_Fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        m_Bound = bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~Listener() { close(m_Fd); }
    bool Bound() const { return m_Bound; }

    // Everything that arrives until the line stays quiet for quietMs.
    std::vector<Datagram> Collect(int quietMs) {
        // With a receive timeout, recvmsg fails once nothing arrives for quietMs, and that ends
        // the loop. For example, 300 becomes {0, 300000}.
        timeval timeout{quietMs / 1000, (quietMs % 1000) * 1000};
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::vector<Datagram> received;
        for (;;) {
            char data[256];
            char control[128];
            sockaddr_in from{};
            iovec part{data, sizeof data};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            // Any error, the timeout included, ends collection and returns what arrived.
            const ssize_t n = recvmsg(m_Fd, &message, 0);
            if (n < 0) return received;
            Datagram d;
            d.source = ntohl(from.sin_addr.s_addr);
            d.payload.assign(data, static_cast<size_t>(n));
            // destination stays 0 if no pktinfo control message is present.
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    d.destination = ntohl(info.ipi_addr.s_addr);
                }
            }
            received.push_back(d);
        }
    }

private:
    int m_Fd = -1;
    bool m_Bound = false;
};

// Answers every datagram on its port at once, to the sender's address and
// `answerPort`, as a device answers a scan.
class Responder {
public:
    Responder(uint16_t port, uint16_t answerPort) : m_AnswerPort(answerPort) {
        m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        m_Bound = bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        // A 100 ms timeout makes Run recheck m_Stop at least that often, so the join in the
        // destructor returns.
        timeval timeout{0, 100 * 1000};
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Room for a whole burst of scans: a busy machine may run this
        // thread late, and a scan dropped here is an answer never sent.
        const int room = 4 << 20;
        // SO_RCVBUFFORCE may exceed the system's buffer limit but needs privilege, which the root
        // requirement provides.
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        // The thread starts only on a bound socket. Otherwise there is nothing to join.
        if (m_Bound) m_Thread = std::thread([this] { Run(); });
    }
    ~Responder() {
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
        close(m_Fd);
    }
    bool Bound() const { return m_Bound; }

private:
    void Run() {
        while (!m_Stop) {
            char data[256];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(m_Fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) continue;
            // The answer goes to the sender's address but on answerPort, which is the sending
            // BaseSocket's own port.
            from.sin_port = htons(m_AnswerPort);
            sendto(m_Fd, data, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }

    int m_Fd = -1;
    bool m_Bound = false;
    uint16_t m_AnswerPort;
    // Atomic because the destructor writes it while Run reads it on the other thread.
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// Devices of the calling thread's namespace that are members of the group.
std::set<std::string> DevicesInGroup(uint32_t group) {
    // Eight hex digits plus the terminator.
    char wanted[9];
    std::snprintf(wanted, sizeof wanted, "%08X", htonl(group));  // the kernel prints the raw network-order word
    std::ifstream table("/proc/thread-self/net/igmp");
    std::set<std::string> devices;
    std::string line;
    std::string device;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        // In the igmp table, a device line starts with a numeric index followed by the device
        // name. Group lines start with a tab and belong to the last device line read. The header
        // line starts with letters, so it matches neither branch.
        if (!line.empty() && line[0] != '\t' && !first.empty() && std::isdigit(static_cast<unsigned char>(first[0])))
            fields >> device;
        else if (!line.empty() && line[0] == '\t' && first == wanted)
            devices.insert(device);
    }
    return devices;
}

// Three namespaces: A with two up links (10.77.1.1/24, 10.77.2.1/24) and one
// down link (10.77.3.1/24); B on the far side of A's up links (10.77.1.2,
// 10.77.2.2); C with nothing but loopback.
class BaseSocketNetns : public testing::Test {
protected:
    // Skips rather than fails without root, the ip tool or namespace support. Namespace names
    // carry the process id, so concurrent runs do not clash.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
        m_Ip = IpTool();
        if (m_Ip.empty()) GTEST_SKIP() << "the ip tool is missing";
        const std::string suffix = std::to_string(getpid());
        m_A = "ov5sys-a-" + suffix;
        m_B = "ov5sys-b-" + suffix;
        m_C = "ov5sys-c-" + suffix;
        if (!Run("netns add " + m_A)) {
            // Cleared so TearDown does not delete a namespace this run never made. m_B and m_C are
            // still empty at that point.
            m_A.clear();
            GTEST_SKIP() << "network namespaces are not available here";
        }
        ASSERT_TRUE(Run("netns add " + m_B));
        ASSERT_TRUE(Run("netns add " + m_C));
        for (const auto& ns : {m_A, m_B, m_C}) ASSERT_TRUE(Run("-n " + ns + " link set lo up"));
        ASSERT_TRUE(Link("ov5a0", "10.77.1.1/24", "ov5b0", "10.77.1.2/24"));
        ASSERT_TRUE(Link("ov5a1", "10.77.2.1/24", "ov5b1", "10.77.2.2/24"));
        // A link that is down: its address must not count as an interface.
        ASSERT_TRUE(Run("-n " + m_A + " link add ov5a2 type veth peer name ov5a3"));
        ASSERT_TRUE(Run("-n " + m_A + " addr add 10.77.3.1/24 dev ov5a2"));
    }

    void TearDown() override {
        // Only names that were set are deleted.
        for (const auto& ns : {m_A, m_B, m_C})
            if (!ns.empty()) Run("netns del " + ns);
    }

    bool Run(const std::string& arguments) {
        // Output is discarded; only the exit status decides success.
        return std::system((m_Ip + " " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    }

    bool Link(const std::string& inA, const std::string& addressA, const std::string& inB,
              const std::string& addressB) {
        // Each veth pair is made with one end in A and the other in B, then addressed and brought
        // up. The && chain stops at the first failing step.
        return Run("link add " + inA + " netns " + m_A + " type veth peer name " + inB + " netns " + m_B) &&
               Run("-n " + m_A + " addr add " + addressA + " dev " + inA) &&
               Run("-n " + m_B + " addr add " + addressB + " dev " + inB) &&
               Run("-n " + m_A + " link set " + inA + " up") && Run("-n " + m_B + " link set " + inB + " up");
    }

    // A listener bound to kPort inside namespace B (the socket stays there
    // after the scope ends); null when it cannot be made.
    std::unique_ptr<Listener> ListenInB() {
        // The socket is created inside B and stays in B after the scope returns this thread to its
        // own namespace, so tests in A can send to it.
        NamespaceScope inB(m_B);
        if (!inB.Entered()) return nullptr;
        auto listener = std::make_unique<Listener>(kPort);
        return listener->Bound() ? std::move(listener) : nullptr;
    }

    std::string m_Ip;
    std::string m_A;
    std::string m_B;
    std::string m_C;
};

// Collected into a set so the comparison ignores arrival order.
std::set<std::pair<uint32_t, uint32_t>> SourcesAndDestinations(const std::vector<Datagram>& datagrams) {
    std::set<std::pair<uint32_t, uint32_t>> result;
    for (const auto& d : datagrams) result.insert({d.source, d.destination});
    return result;
}

}  // namespace

TEST_F(BaseSocketNetns, InterfaceListHoldsTheUpIpv4AddressesOnly) {
    NamespaceScope inA(m_A);
    ASSERT_TRUE(inA.Entered());
    // Only the two up links count. Loopback and the down ov5a2 are left out.
    ASSERT_EQ(BaseSocket::GetInterfaceCount(), 2);
    std::set<std::pair<uint32_t, uint32_t>> listed;
    for (int i = 0; i < 2; ++i) {
        ipInterface nic;
        ASSERT_TRUE(BaseSocket::GetInterface(i, nic));
        listed.insert({nic.address, nic.netmask});
    }
    const std::set<std::pair<uint32_t, uint32_t>> expected = {{Ip("10.77.1.1"), Ip("255.255.255.0")},
                                                              {Ip("10.77.2.1"), Ip("255.255.255.0")}};
    EXPECT_EQ(listed, expected);

    ipInterface nic;
    EXPECT_TRUE(GetSocketStartup().GetInterfaceForIp(Ip("10.77.2.1"), nic));
    EXPECT_EQ(nic.netmask, Ip("255.255.255.0"));
    // The address of the down link is not found.
    EXPECT_FALSE(GetSocketStartup().GetInterfaceForIp(Ip("10.77.3.1"), nic));

    struct Case {
        const char* address;
        bool local;
        bool reachable;
    };
    const Case cases[] = {
        {"10.77.1.1", true, true},    {"10.77.2.1", true, true},   {"10.77.1.2", false, true},
        {"10.77.2.254", false, true}, {"10.77.3.1", false, false}, {"127.0.0.1", false, false},
        {"10.77.4.1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BaseSocket::IsLocalAddress(Ip(c.address)), c.local) << c.address;
        EXPECT_EQ(BaseSocket::IsReachable(Ip(c.address)), c.reachable) << c.address;
    }
}

TEST_F(BaseSocketNetns, SendToAddressZeroLeavesOncePerInterfaceToItsBroadcastAddress) {
    std::unique_ptr<Listener> listener = ListenInB();
    ASSERT_TRUE(listener);
    NamespaceScope inA(m_A);
    ASSERT_TRUE(inA.Entered());
    BaseSocket socket;
    ASSERT_TRUE(socket.Open(kPort + 1, kPort, true, 0));
    // Address 0 makes BaseSocket send one copy per listed interface, each to that interface's
    // broadcast address.
    ASSERT_TRUE(socket.Send("all", 3, 0, 0));

    const auto received = listener->Collect(300);
    // Exactly two arrive: nothing leaves through the down ov5a2.
    ASSERT_EQ(received.size(), 2u);
    std::set<uint32_t> destinations;
    for (const auto& d : received) {
        destinations.insert(d.destination);
        EXPECT_EQ(d.payload, "all");
    }
    EXPECT_EQ(destinations, (std::set<uint32_t>{Ip("10.77.1.255"), Ip("10.77.2.255")}));
}

TEST_F(BaseSocketNetns, SendToAddressZeroWithOnlyLoopbackSendsNothingAndSucceeds) {
    NamespaceScope inC(m_C);
    ASSERT_TRUE(inC.Entered());
    // C has only loopback, so the list is empty. Sending to address 0 then has no copy to send,
    // yet still succeeds.
    EXPECT_EQ(BaseSocket::GetInterfaceCount(), 0);
    Listener listener(kPort);
    ASSERT_TRUE(listener.Bound());
    BaseSocket socket;
    ASSERT_TRUE(socket.Open(kPort + 1, kPort, true, 0));
    EXPECT_TRUE(socket.Send("none", 4, 0, 0));
    EXPECT_TRUE(listener.Collect(200).empty());
}

TEST_F(BaseSocketNetns, SendToAllNICsSendsEachCopyFromItsOwnInterface) {
    std::unique_ptr<Listener> listener = ListenInB();
    ASSERT_TRUE(listener);
    NamespaceScope inA(m_A);
    ASSERT_TRUE(inA.Entered());
    BaseSocket socket;
    ASSERT_TRUE(socket.Open(kPort + 1, kPort, true, 0));
    // Each copy must carry its own interface's address as source, as the source and destination
    // pairs below check.
    EXPECT_TRUE(socket.SendToAllNICs("nic", 3));

    const auto received = listener->Collect(300);
    const std::set<std::pair<uint32_t, uint32_t>> expected = {{Ip("10.77.1.1"), Ip("10.77.1.255")},
                                                              {Ip("10.77.2.1"), Ip("10.77.2.255")}};
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(SourcesAndDestinations(received), expected);
}

TEST_F(BaseSocketNetns, SendFromSendsALimitedBroadcastOutOfTheSourcesInterfaceOnly) {
    std::unique_ptr<Listener> listener = ListenInB();
    ASSERT_TRUE(listener);
    NamespaceScope inA(m_A);
    ASSERT_TRUE(inA.Entered());
    BaseSocket socket;
    ASSERT_TRUE(socket.Open(kPort + 1, kPort, true, 0));
    for (const char* source : {"10.77.1.1", "10.77.2.1"}) {
        // 0xFFFFFFFF is the limited broadcast. Sent from one source, it must leave only through
        // that source's interface, so B sees exactly one datagram from that address each round.
        EXPECT_TRUE(socket.SendFrom("one", 3, 0xFFFFFFFF, 0, Ip(source)));
        const auto received = listener->Collect(300);
        ASSERT_EQ(received.size(), 1u) << source;
        EXPECT_EQ(received[0].source, Ip(source));
        EXPECT_EQ(received[0].destination, 0xFFFFFFFFu);
    }
}

// Devices answer a broadcast at once; no answer may land on another socket of
// the port while the copies go out.
TEST_F(BaseSocketNetns, AnswersToBroadcastsFromEveryInterfaceReachTheSendingSocket) {
    // The responder is made inside B and keeps serving B's socket after this thread returns to its
    // own namespace.
    std::unique_ptr<Responder> responder;
    {
        NamespaceScope inB(m_B);
        ASSERT_TRUE(inB.Entered());
        responder = std::make_unique<Responder>(kPort, kPort + 1);
        ASSERT_TRUE(responder->Bound());
    }
    NamespaceScope inA(m_A);
    ASSERT_TRUE(inA.Entered());
    BaseSocket socket;
    ASSERT_TRUE(socket.Open(kPort + 1, kPort, true, 0));
    // Room for every answer of the burst: none may be dropped for want of it.
    ASSERT_TRUE(socket.SetOption(SOL_SOCKET, SO_RCVBUFFORCE, 4 << 20));
    std::atomic<int> answers{0};
    // Counts every answer until Close makes Receive return a negative value.
    std::thread receiver([&] {
        char data[64];
        uint32_t from = 0;
        while (socket.Receive(data, sizeof data, from) >= 0) ++answers;
    });
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) {
        // Each round sends three scans: one copy per up interface from SendToAllNICs, plus one
        // SendFrom through 10.77.1.1. That makes 3 * kRounds answers expected.
        EXPECT_TRUE(socket.SendToAllNICs("scan", 4));
        EXPECT_TRUE(socket.SendFrom("scan", 4, 0xFFFFFFFF, 0, Ip("10.77.1.1")));
    }
    // Waits up to 5 seconds in 10 ms steps for every answer before closing.
    for (int waited = 0; answers < 3 * kRounds && waited < 5000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Closing ends the receiver's loop, and the join comes before the count is checked.
    socket.Close();
    receiver.join();
    EXPECT_EQ(answers, 3 * kRounds);
}

TEST_F(BaseSocketNetns, MulticastMembershipFollowsJoinDropAndClose) {
    NamespaceScope inA(m_A);
    ASSERT_TRUE(inA.Entered());
    const std::set<std::string> both = {"ov5a0", "ov5a1"};
    BaseSocket socket;
    ASSERT_TRUE(socket.Open(kPort, 0, true, 0));

    // Group 0 is refused.
    EXPECT_FALSE(socket.JoinMulticast(0));
    EXPECT_TRUE(socket.JoinMulticast(kGroup));
    EXPECT_TRUE(socket.JoinMulticast(kGroup, Ip("10.77.1.1")));  // the hint is ignored
    // Joining the same group a second time, hint or not, adds no second entry, and both up devices
    // hold the membership.
    EXPECT_EQ(socket.MulticastGroups(), std::vector<uint32_t>{kGroup}) << "listed once";
    EXPECT_EQ(DevicesInGroup(kGroup), both);

    // Dropping with true leaves the kernel membership but keeps the group listed, which is what
    // lets ReJoinAllMulticast restore it. Dropping with false also removes it from the list.
    EXPECT_TRUE(socket.DropMulticast(kGroup, true));
    EXPECT_TRUE(socket.IsMulticastMember(kGroup)) << "kept in the list";
    EXPECT_TRUE(DevicesInGroup(kGroup).empty());

    EXPECT_TRUE(socket.ReJoinAllMulticast());
    EXPECT_EQ(DevicesInGroup(kGroup), both);

    EXPECT_TRUE(socket.DropMulticast(kGroup, false));
    EXPECT_FALSE(socket.IsMulticastMember(kGroup));
    EXPECT_TRUE(DevicesInGroup(kGroup).empty());
    EXPECT_TRUE(socket.DropMulticast(kGroup, false)) << "dropping an unlisted group does nothing";

    const uint32_t second = kGroup + 1;
    socket.JoinMulticast(kGroup);
    socket.JoinMulticast(second);
    // Closing leaves every joined group on every device and empties the list.
    socket.Close();
    EXPECT_TRUE(socket.MulticastGroups().empty());
    EXPECT_TRUE(DevicesInGroup(kGroup).empty());
    EXPECT_TRUE(DevicesInGroup(second).empty());
}

TEST_F(BaseSocketNetns, ReJoinFollowsAnInterfaceThatCameUp) {
    // ov5a1 goes down before entering A, so the interface list built on entry holds one interface.
    ASSERT_TRUE(Run("-n " + m_A + " link set ov5a1 down"));
    NamespaceScope inA(m_A);
    ASSERT_TRUE(inA.Entered());
    ASSERT_EQ(BaseSocket::GetInterfaceCount(), 1);
    BaseSocket socket;
    ASSERT_TRUE(socket.Open(kPort, 0, true, 0));
    socket.JoinMulticast(kGroup);
    EXPECT_EQ(DevicesInGroup(kGroup), std::set<std::string>{"ov5a0"});

    ASSERT_TRUE(Run("-n " + m_A + " link set ov5a1 up"));
    // The list is refreshed before the rejoin, so ReJoinAllMulticast can see ov5a1.
    BaseSocket::UpdateInterfaceList();
    ASSERT_EQ(BaseSocket::GetInterfaceCount(), 2);
    EXPECT_TRUE(socket.ReJoinAllMulticast());
    EXPECT_EQ(DevicesInGroup(kGroup), (std::set<std::string>{"ov5a0", "ov5a1"}));
    // The rejoin adds the new device without listing the group twice.
    EXPECT_EQ(socket.MulticastGroups(), std::vector<uint32_t>{kGroup});
}

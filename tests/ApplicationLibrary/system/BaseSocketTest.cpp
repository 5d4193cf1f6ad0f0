// Socket tests on the loopback interface only. Behaviour that depends on the
// interface list (broadcast, multicast) is tested in BaseSocketNetnsTest.cpp
// inside network namespaces the test creates.
#include "BaseSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A port that was free a moment ago (the system's choice of ephemeral port).
uint16_t FreeUdpPort() {
    BaseSocket probe;
    // Port 0 lets the system choose, and BoundPort then reads back the port actually bound rather
    // than the one requested.
    EXPECT_TRUE(probe.Open(0, 0, false, kLoopback));
    return probe.BoundPort();
}

}  // namespace

TEST(BaseSocketAddress, TextAndNumberConvertBothWays) {
    struct Case {
        const char* text;
        uint32_t address;
    };
    const Case cases[] = {
        {"192.168.1.20", 0xC0A80114}, {"10.0.0.1", 0x0A000001}, {"255.255.255.255", 0xFFFFFFFF},
        {"127.0.0.1", kLoopback},     {"0.0.0.0", 0},           {"1.2.3.4", 0x01020304},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BaseSocket::StringToAddress(c.text), c.address) << c.text;
        EXPECT_EQ(BaseSocket::AddressToString(c.address), c.text);
    }
}

TEST(BaseSocketAddress, TextThatIsNotAnAddressGivesZero) {
    const char* bad[] = {"",         "abc",      "1.2.3",  "1.2.3.4.5", "256.1.1.1",
                         "1.2.3.4x", " 1.2.3.4", "1..2.3", "::1",       "-1.2.3.4"};
    for (const char* text : bad) EXPECT_EQ(BaseSocket::StringToAddress(text), 0u) << '"' << text << '"';
    EXPECT_EQ(BaseSocket::StringToAddress(nullptr), 0u);
}

TEST(BaseSocketAddress, UtilitiesAnswerFromTheInterfaceList) {
    // Whatever this machine has: every listed address is local and reachable,
    // loopback is never listed, and indexes past the end give nothing.
    const int count = BaseSocket::GetInterfaceCount();
    for (int i = 0; i < count; ++i) {
        ipInterface nic;
        ASSERT_TRUE(BaseSocket::GetInterface(i, nic));
        // MyAddress(i) must agree with the interface record at the same index.
        EXPECT_EQ(BaseSocket::MyAddress(i), nic.address);
        EXPECT_NE(nic.address, kLoopback);
        EXPECT_TRUE(BaseSocket::IsLocalAddress(nic.address));
        EXPECT_TRUE(BaseSocket::IsReachable(nic.address));
    }
    ipInterface nic;
    // Both ends are out of range: the index equal to the count and a negative one.
    EXPECT_FALSE(BaseSocket::GetInterface(count, nic));
    EXPECT_FALSE(BaseSocket::GetInterface(-1, nic));
    EXPECT_EQ(BaseSocket::MyAddress(count), 0u);
    EXPECT_FALSE(BaseSocket::IsLocalAddress(kLoopback));
}

TEST(BaseSocket, OpenWithoutSendPortSendsToItsOwnPort) {
    const uint16_t port = FreeUdpPort();
    BaseSocket socket;
    // A send port of 0 makes the socket send to its own bound port.
    ASSERT_TRUE(socket.Open(port, 0, true, kLoopback));
    EXPECT_EQ(socket.Port(), port);
    EXPECT_EQ(socket.SendPort(), port);

    // Port 0 here means "use the socket's send port", which is its own port, so the datagram comes
    // back to this socket.
    ASSERT_TRUE(socket.Send("ping", 4, kLoopback, 0));
    char buffer[16] = {};
    uint32_t from = 0;
    uint32_t fromPort = 0;
    // Receive returns the byte count; the sender's port is written only when a pointer is passed.
    ASSERT_EQ(socket.Receive(buffer, sizeof buffer, from, &fromPort), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(from, kLoopback);
    EXPECT_EQ(fromPort, port);
}

TEST(BaseSocket, ExplicitPortOverridesTheSendPort) {
    BaseSocket receiver;
    ASSERT_TRUE(receiver.Open(FreeUdpPort(), 0, true, kLoopback));
    BaseSocket sender;
    const uint16_t unused = FreeUdpPort();
    // The send port is a free port nobody listens on, so the datagram can reach the receiver only
    // through the explicit port given to Send.
    ASSERT_TRUE(sender.Open(FreeUdpPort(), unused, true, kLoopback));
    ASSERT_TRUE(sender.Send("x", 1, kLoopback, receiver.Port()));

    char buffer[4];
    uint32_t from = 0;
    EXPECT_EQ(receiver.Receive(buffer, sizeof buffer, from), 1);
    EXPECT_EQ(from, kLoopback);
}

TEST(BaseSocket, ReceiveReadsAtMostOneByteLessThanTheCapacity) {
    BaseSocket receiver;
    ASSERT_TRUE(receiver.Open(FreeUdpPort(), 0, true, kLoopback));
    BaseSocket sender;
    ASSERT_TRUE(sender.Open(FreeUdpPort(), receiver.Port(), true, kLoopback));

    const std::vector<char> datagram(1500, 'd');
    ASSERT_TRUE(sender.Send(datagram.data(), 1500, kLoopback, 0));
    std::vector<char> buffer(1501, '#');
    uint32_t from = 0;
    uint32_t fromPort = 0;
    // A capacity of 1500 yields 1499 bytes of the 1500-byte datagram, and the rest of it is not
    // returned.
    EXPECT_EQ(receiver.Receive(buffer.data(), 1500, from, &fromPort), 1499);
    EXPECT_EQ(buffer[1498], 'd');
    // The buffer is one byte longer than the capacity and pre-filled with '#', so any write at
    // index 1499 would show.
    EXPECT_EQ(buffer[1499], '#') << "neither data nor a terminator past capacity - 1";
    EXPECT_EQ(fromPort, sender.Port());

    ASSERT_TRUE(sender.Send("", 0, kLoopback, 0));  // an empty datagram is not an error
    EXPECT_EQ(receiver.Receive(buffer.data(), 1500, from), 0);
    // A zero capacity is refused with -1, unlike the empty datagram, which reads as 0.
    EXPECT_EQ(receiver.Receive(buffer.data(), 0, from), -1);
}

TEST(BaseSocket, CloseWakesABlockedReceive) {
    BaseSocket socket;
    ASSERT_TRUE(socket.Open(FreeUdpPort(), 0, true, kLoopback));
    // The future is declared after the socket, so it is destroyed first, and its destructor waits
    // for the task before the captured socket goes away.
    auto result = std::async(std::launch::async, [&socket] {
        char buffer[64];
        uint32_t from = 0;
        return socket.Receive(buffer, sizeof buffer, from);
    });
    // Still pending after 100 ms shows Receive is blocked, not returning early.
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout) << "Receive should block";
    socket.Close();
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << "Close did not wake Receive";
    EXPECT_EQ(result.get(), -1);
    EXPECT_FALSE(socket.IsOpen());
}

TEST(BaseSocket, ClosedSocketRefusesEverything) {
    BaseSocket socket;
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_EQ(socket.Port(), 0u);
    EXPECT_EQ(socket.SendPort(), 0u);
    char buffer[8];
    uint32_t from = 0;
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer, from), -1);
    EXPECT_FALSE(socket.Send("x", 1, kLoopback, 9));
    EXPECT_FALSE(socket.SetOption(SOL_SOCKET, SO_BROADCAST, 1));
    // On a closed socket JoinMulticast still reports success, yet the next line shows that no
    // membership is recorded.
    EXPECT_TRUE(socket.JoinMulticast(0xEF4D0001));
    EXPECT_FALSE(socket.IsMulticastMember(0xEF4D0001)) << "nothing joined, nothing recorded";
    socket.Close();  // closing twice is harmless
}

TEST(BaseSocket, OpenFailsWhenThePortIsTakenWithoutReuse) {
    BaseSocket first;
    ASSERT_TRUE(first.Open(FreeUdpPort(), 0, false, kLoopback));
    BaseSocket second;
    // Port() is cast because Open takes a uint16_t port.
    EXPECT_FALSE(second.Open(static_cast<uint16_t>(first.Port()), 0, false, kLoopback));
    EXPECT_FALSE(second.IsOpen());
}

TEST(BaseSocket, ReopenClosesThePreviousDescriptor) {
    BaseSocket socket;
    const uint16_t firstPort = FreeUdpPort();
    ASSERT_TRUE(socket.Open(firstPort, 0, false, kLoopback));
    const uint16_t secondPort = FreeUdpPort();
    // Opening again without Close must replace the first descriptor, not keep both.
    ASSERT_TRUE(socket.Open(secondPort, 0, false, kLoopback));
    EXPECT_EQ(socket.BoundPort(), secondPort);

    BaseSocket other;
    // This bind succeeds only if the reopen released the first port.
    EXPECT_TRUE(other.Open(firstPort, 0, false, kLoopback)) << "the first port was released";
}

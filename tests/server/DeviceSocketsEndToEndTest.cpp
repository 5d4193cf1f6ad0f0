// The real ov5server's device sockets, the server in a network namespace of
// its own (loopback only); the test's sockets join that namespace from a thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "ServerProcess.h"
#include "UdpTestSocket.h"
#include "WebTestClient.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kDiscoveryPort = 9221;
constexpr uint16_t kNetworkPort = 5810;

// Sends `datagram` to the server's `port` from a socket of the test inside
// the server's namespace until an answer comes, and gives the answer.
void AskUntilAnswered(const ServerProcess& server, uint16_t port, const std::string& datagram, std::string& answer) {
    const bool joined = webtest::RunInNetworkNamespace(server.NetworkNamespacePath(), [&] {
        // The test listens on an address of its own, so the server's
        // wildcard socket and the test's never take each other's datagrams.
        const int fd = udptest::BoundSocket("127.0.0.2", port, 200ms);
        ASSERT_GE(fd, 0);
        // The server opens its device sockets just after its web service
        // reports; like a client program or a device, send again until answered.
        char buffer[1500];
        ssize_t received = -1;
        for (int attempt = 0; attempt < 25 && received <= 0; ++attempt) {
            ASSERT_TRUE(udptest::SendTo(fd, datagram, "127.0.0.1", port));
            received = recv(fd, buffer, sizeof buffer, 0);
        }
        close(fd);
        ASSERT_GT(received, 0);
        answer.assign(buffer, static_cast<size_t>(received));
    });
    ASSERT_TRUE(joined);
}

class DeviceSocketsEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CanUseNetworkNamespaces()) GTEST_SKIP() << "needs root to run the server in a network namespace";
        m_Dir = fs::temp_directory_path() / ("ov5-sockets-e2e-" + std::to_string(getpid()));
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
    }
    void TearDown() override {
        if (!m_Dir.empty()) fs::remove_all(m_Dir);
    }

    fs::path m_Dir;
};

}  // namespace

// A client program announcing itself on the discovery port gets the server's
// reply on that port; the server still stops cleanly with its sockets open.
TEST_F(DeviceSocketsEndToEndTest, DiscoveryIsAnsweredOnItsPort) {
    ServerProcess server;
    ASSERT_TRUE(server.Start(OV5SERVER_PATH, {}, m_Dir.string()));
    ASSERT_TRUE(server.WaitForOutput("WEB DONE\n")) << server.Output() << server.Error();

    const std::string hello = "{\"type\":\"[clientIP] hello\",\"payload\":\"Front desk\"}";
    std::string reply;
    ASSERT_NO_FATAL_FAILURE(AskUntilAnswered(server, kDiscoveryPort, hello, reply));
    EXPECT_EQ(reply, std::string("{\"type\":\"[serverIP] reply\",\"payload\":\"Hallo\"}") + '\0');
    EXPECT_EQ(server.Error().find("could not be opened"), std::string::npos) << server.Error();

    server.Write("q\n");
    EXPECT_EQ(server.WaitForExit(), 0);
}

// A device that runs no configuration announces itself with a status packet;
// the registry, installed on the network socket at start, asks it at once
// with a device verification sent to the device's address.
TEST_F(DeviceSocketsEndToEndTest, AnUnknownDeviceIsAskedToVerify) {
    ServerProcess server;
    ASSERT_TRUE(server.Start(OV5SERVER_PATH, {}, m_Dir.string()));
    ASSERT_TRUE(server.WaitForOutput("WEB DONE\n")) << server.Output() << server.Error();

    // Magic "Q5", then type '`', three free bytes, configuration 0, device 0x1234.
    std::string status = {'Q', '5', '`', 0, 0, 0};
    status += std::string(8, '\0');
    status += std::string{0x34, 0x12, 0, 0};
    std::string verify;
    ASSERT_NO_FATAL_FAILURE(AskUntilAnswered(server, kNetworkPort, status, verify));
    ASSERT_GE(verify.size(), 2u + 12u + 16u);
    EXPECT_EQ(verify.substr(0, 2), "Q5");
    EXPECT_EQ(verify[2], 'k');
    EXPECT_EQ(verify[3] & 0x7F, 0) << "a request";

    server.Write("q\n");
    EXPECT_EQ(server.WaitForExit(), 0);
}

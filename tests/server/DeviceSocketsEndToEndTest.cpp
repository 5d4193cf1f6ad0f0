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
#include "WebTestClient.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kDiscoveryPort = 9221;
constexpr uint16_t kNetworkPort = 5810;

// A UDP socket bound to address:port, with a receive time-out of 200 ms.
int BoundSocket(const char* address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    timeval timeout{0, 200000};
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

bool SendTo(int fd, const std::string& data, const char* address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(data.size());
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

    std::string reply;
    const bool joined = webtest::RunInNetworkNamespace(server.NetworkNamespacePath(), [&] {
        // The client listens on an address of its own, so the server's
        // wildcard socket and the client's never take each other's datagrams.
        const int fd = BoundSocket("127.0.0.2", kDiscoveryPort);
        ASSERT_GE(fd, 0);
        // The server opens its device sockets just after its web service
        // reports; like a client program, announce again until answered.
        const std::string hello = "{\"type\":\"[clientIP] hello\",\"payload\":\"Front desk\"}";
        char buffer[200];
        ssize_t received = -1;
        for (int attempt = 0; attempt < 25 && received <= 0; ++attempt) {
            ASSERT_TRUE(SendTo(fd, hello, "127.0.0.1", kDiscoveryPort));
            received = recv(fd, buffer, sizeof buffer, 0);
        }
        close(fd);
        ASSERT_GT(received, 0);
        reply.assign(buffer, static_cast<size_t>(received));
    });
    ASSERT_TRUE(joined);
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

    std::string verify;
    const bool joined = webtest::RunInNetworkNamespace(server.NetworkNamespacePath(), [&] {
        const int fd = BoundSocket("127.0.0.2", kNetworkPort);
        ASSERT_GE(fd, 0);
        // Magic "Q5", then type '`', three free bytes, configuration 0, device 0x1234.
        std::string status = {'Q', '5', '`', 0, 0, 0};
        status += std::string(8, '\0');
        status += std::string{0x34, 0x12, 0, 0};
        char buffer[1500];
        ssize_t received = -1;
        for (int attempt = 0; attempt < 25 && received <= 0; ++attempt) {
            ASSERT_TRUE(SendTo(fd, status, "127.0.0.1", kNetworkPort));
            received = recv(fd, buffer, sizeof buffer, 0);
        }
        close(fd);
        ASSERT_GT(received, 0);
        verify.assign(buffer, static_cast<size_t>(received));
    });
    ASSERT_TRUE(joined);
    ASSERT_GE(verify.size(), 2u + 12u + 16u);
    EXPECT_EQ(verify.substr(0, 2), "Q5");
    EXPECT_EQ(verify[2], 'k');
    EXPECT_EQ(verify[3] & 0x7F, 0) << "a request";

    server.Write("q\n");
    EXPECT_EQ(server.WaitForExit(), 0);
}

// Two servers of one configuration on one network, end to end: each ov5server
// in a network namespace of its own, the two namespaces joined by a veth pair
// (10.215.0.0/24). A device on that network (a socket of the test at
// 10.215.0.9, beside the first server) sends its status packets as devices
// do, so both servers choose that network and announce their configuration
// on it. The server started first has run longer: the other one follows it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "EndToEnd.h"
#include "OV5config.h"
#include "OV5hostedConfig.h"
#include "OV5configSettings.h"
#include "OV5net.h"
#include "OV5networkCrypt.h"
#include "OV5packets.h"
#include "OV5remoteLink.h"
#include "OVtlv.h"
#include "ServerProcess.h"
#include "TestFiles.h"
#include "UdpTestSocket.h"
#include "WebTestClient.h"
#include "jsJson.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kMasterSlaveKey[] = "e2e-Key-217";
const char kMasterAddress[] = "10.215.0.1";
const char kSlaveAddress[] = "10.215.0.2";
const char kDeviceAddress[] = "10.215.0.9";
const char kBroadcast[] = "10.215.0.255";
// Announcements every 5 s; a server follows the first one it hears after it started.
constexpr auto kElection = 15s;

// A configuration "Studio" with the users Alice, Bob, Carol and Dave and
// the configuration password `password`, as its file holds it; `changed`
// (when given) the same configuration after its password became `newPassword`.
std::string ConfigurationFile(const std::string& password, const std::string& newPassword = std::string(),
                              std::string* changed = nullptr) {
    OV5hostedConfig config;
    config.CreateNew("Studio", 48000, password, "");
    jsonHandler users;
    users.Parse(
        "{\"Users\":{\"1\":{\"Name\":\"Alice\"},\"2\":{\"Name\":\"Bob\"},\"3\":{\"Name\":\"Carol\"},"
        "\"4\":{\"Name\":\"Dave\"}}}");
    config.Update(users, false);
    jsStringBuffer text;
    config.ConfigString(text, false, false, kMaskAll, nullptr);
    if (changed != nullptr) {
        jsonHandler change;
        change.Parse(("{\"oldPassword\":\"" + password + "\",\"newPassword\":\"" + newPassword + "\"}").c_str());
        {
            std::lock_guard<std::mutex> lock(config.ConfigMutex());
            config.Settings()->ChangeConfigPassword(change);
        }
        jsStringBuffer after;
        config.ConfigString(after, false, false, kMaskAll, nullptr);
        *changed = after.ToString();
    }
    return text.ToString();
}

bool Shell(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

std::string NamespaceOf(const std::string& path) {
    std::error_code error;
    return fs::read_symlink(path, error).string();
}

// Waits until the process at `holder` runs in a network namespace other
// than the calling thread's: before that, naming it would reach this one.
bool HasOwnNamespace(const ServerProcess& holder) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    const std::string mine = NamespaceOf("/proc/thread-self/ns/net");
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string theirs = NamespaceOf(holder.NetworkNamespacePath());
        if (!theirs.empty() && theirs != mine) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The identifier and the configuration password hash a configuration file holds.
void FileIdentity(const std::string& file, uint64_t& configId, std::string& hash) {
    jsonHandler document;
    ASSERT_EQ(document.Parse(file.c_str()), 0);
    const rapidjson::Value& settings = document["Settings"];
    const std::string id = jsonText(settings, "configId");
    ASSERT_EQ(id.size(), 17u) << id;
    configId = std::stoull(id.substr(0, 8), nullptr, 16) << 32 | std::stoull(id.substr(9), nullptr, 16);
    hash = jsonText(settings, "ConfigPassword");
    ASSERT_FALSE(hash.empty());
}

// A server on the network that only pretends to be a master of the
// configuration `configId`: from its own namespace it announces that
// configuration, with an uptime no server has, to `victim` every 500 ms; its
// web port answers every websocket with a challenge, then claims the login
// complete and sends a configuration of its own. It keeps what it receives.
class ForgedMaster : private ov5net::EventHandler {
public:
    ~ForgedMaster() override { Stop(); }
    bool Start(const std::string& networkNamespace, const char* own, const char* victim, uint64_t configId) {
        m_Thread = std::thread([this, networkNamespace, own, victim, configId] {
            ov5net::EventLoop loop;
            m_Loop = &loop;
            const int fd =
                webtest::JoinNetworkNamespace(networkNamespace) && loop.Listen("0.0.0.0", e2e::kWebPort, this)
                    ? udptest::BoundSocket(own, 5810, 100ms, false)
                    : -1;
            m_Started = fd >= 0 ? 1 : -1;
            if (fd < 0) return;
            const std::vector<unsigned char> datagram = Announcement(configId);
            auto next = std::chrono::steady_clock::now();
            while (!m_Stop) {
                if (std::chrono::steady_clock::now() >= next) {
                    udptest::SendTo(fd, datagram.data(), datagram.size(), victim, 5810);
                    next += 500ms;
                }
                loop.Poll(20);
            }
            close(fd);
            loop.Shutdown();
        });
        while (m_Started == 0) std::this_thread::sleep_for(1ms);
        return m_Started > 0;
    }
    void Stop() {
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
    }
    int Logins() const { return m_Logins.load(); }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Received;
    }

private:
    static std::vector<unsigned char> Announcement(uint64_t configId) {
        std::vector<unsigned char> records(256);
        OVtlv tlv(records.data(), static_cast<unsigned>(records.size()), true);
        unsigned char id[8];
        for (int i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(configId >> (8 * i));
        tlv.WriteBlock(1, id, 8);
        tlv.WriteBlock(4, reinterpret_cast<const unsigned char*>("Studio"), 6);
        tlv.WriteInt(11, 0x7FFFFFFF);
        records.resize(tlv.Position());
        std::vector<unsigned char> payload(records.size() + 1);
        payload.resize(OV5encodeTlvPayload(records, payload));
        std::vector<unsigned char> datagram(kOV5networkMagic.begin(), kOV5networkMagic.end());
        datagram.resize(kOV5networkMagic.size() + kOV5networkMaxPacket);
        const std::span<unsigned char> packet = std::span<unsigned char>(datagram).subspan(kOV5networkMagic.size());
        unsigned length = OV5encodePacket('h', 1, payload, packet);
        length = OV5networkEncryptPacket(packet, length);
        datagram.resize(kOV5networkMagic.size() + length);
        return datagram;
    }
    void Send(ov5net::ConnectionId id, const std::string& text) {
        m_Loop->SendText(id, std::make_shared<const std::string>(text), ov5net::TextKind::kPlain);
    }
    void OnHttpRequest(ov5net::ConnectionId id, const ov5net::HttpRequest&) override {
        if (!m_Loop->UpgradeToWebsocket(id)) return;
        ++m_Logins;
        Send(id, "[\n{ \"type\":\"[CHALLENGE] value\",\"payload\":1234}\n]");
    }
    void OnWebsocketMessage(ov5net::ConnectionId id, const char* data, std::size_t size) override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Received.emplace_back(data, size);
        }
        Send(id, "[\n{ \"type\":\"[CHALLENGE] complete\",\"payload\":true}\n]");
        Send(id,
             "[\n{ \"type\":\"[CONFIG] update\",\"payload\":{\"Settings\":{\"Name\":\"PWNED\"},"
             "\"Users\":{\"1\":{\"Name\":\"Mallory\"}}}}\n]");
    }
    void OnWebsocketClosed(ov5net::ConnectionId) override {}

    std::thread m_Thread;
    std::atomic<int> m_Started{0};
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Logins{0};
    ov5net::EventLoop* m_Loop = nullptr;
    std::mutex m_Mutex;
    std::vector<std::string> m_Received;
};

// A device on the network: its status packet ('`', running a configuration
// of its own) to the broadcast address every 500 ms, as a running device does.
class Device {
public:
    ~Device() { Stop(); }
    bool Start(const std::string& networkNamespace) {
        m_Thread = std::thread([this, networkNamespace] {
            const int fd = webtest::JoinNetworkNamespace(networkNamespace)
                               ? udptest::BoundSocket(kDeviceAddress, 5810, 100ms, true)
                               : -1;
            m_Started = fd >= 0 ? 1 : -1;
            if (fd < 0) return;
            OV5_STATUS_PACKET status;
            status.configId = 0x0102030405060708ull;
            status.deviceId = 0x215;
            std::vector<unsigned char> datagram(kOV5networkMagic.begin(), kOV5networkMagic.end());
            datagram.resize(datagram.size() + OV5_STATUS_PACKET::kSize);
            OV5encodeStatus(status, std::span<unsigned char>(datagram).subspan(kOV5networkMagic.size()));
            std::unique_lock<std::mutex> lock(m_Mutex);
            while (!m_Stop) {
                udptest::SendTo(fd, datagram.data(), datagram.size(), kBroadcast, 5810);
                m_Wake.wait_for(lock, 500ms, [this] { return m_Stop; });
            }
            close(fd);
        });
        while (m_Started == 0) std::this_thread::sleep_for(1ms);
        return m_Started > 0;
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stop = true;
        }
        m_Wake.notify_all();
        if (m_Thread.joinable()) m_Thread.join();
    }

private:
    std::thread m_Thread;
    std::atomic<int> m_Started{0};
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Stop = false;
};

// Listens in `networkNamespace` (where no server runs yet) for the
// configuration information of the server at `from`; true once one arrives
// with an uptime of at least `minUptime` seconds.
bool HearAnnouncement(const std::string& networkNamespace, const char* from, int minUptime,
                      std::chrono::milliseconds timeout) {
    bool heard = false;
    webtest::RunInNetworkNamespace(networkNamespace, [&] {
        const int fd = udptest::BoundSocket("0.0.0.0", 5810, 100ms, true);
        if (fd < 0) return;
        in_addr wanted{};
        inet_pton(AF_INET, from, &wanted);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!heard && std::chrono::steady_clock::now() < deadline) {
            std::vector<unsigned char> datagram(2048);
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            const ssize_t got =
                recvfrom(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
            if (got <= 0 || sender.sin_addr.s_addr != wanted.s_addr) continue;
            datagram.resize(static_cast<size_t>(got));
            std::span<const unsigned char> framed;
            if (!OV5unframeDatagram(datagram, framed) || framed.empty() || framed[0] != 'h') continue;
            std::vector<unsigned char> packet(framed.begin(), framed.end());
            unsigned payloadLength = 0;
            OV5_RECEIVED_PACKET received;
            if (!OV5networkDecryptPacket(packet, payloadLength) ||
                !OV5splitPacket(std::span<const unsigned char>(packet).first(OV5_PROTOCOL_HDR::kSize + payloadLength),
                                received))
                continue;
            OVtlv tlv(received.payload.data(), static_cast<unsigned>(received.payload.size()));
            int uptime = -1;
            heard = tlv.FindInt(11, uptime) && uptime >= minUptime;
        }
        close(fd);
    });
    return heard;
}

// A front end's websocket and everything it received, so that a test can
// look for a text among those that arrived after a point, in any order.
class FrontEnd {
public:
    bool LogIn() { return m_Client.Connect(e2e::kWebPort) && m_Client.Login(kMasterSlaveKey); }
    bool Send(const std::string& text) { return m_Client.Send(text); }
    size_t Mark() const { return m_Seen.size(); }
    // Reads until `pattern` matches within the texts received after `mark`.
    bool WaitFor(const std::string& pattern, size_t mark = 0, std::chrono::milliseconds timeout = 5s) {
        const std::regex expression(pattern);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (std::regex_search(m_Seen.begin() + static_cast<std::ptrdiff_t>(std::min(mark, m_Seen.size())),
                                  m_Seen.end(), expression))
                return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            std::string text;
            if (left.count() <= 0 || !m_Client.Read(text, left)) return false;
            m_Seen += text;
            m_Seen += '\n';
        }
    }
    // The end of what arrived, for failure messages (whole trees are long).
    std::string Seen() const { return m_Seen.substr(m_Seen.size() > 4000 ? m_Seen.size() - 4000 : 0); }

private:
    webtest::WebsocketClient m_Client;
    std::string m_Seen;
};

class MasterSlaveEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CanUseNetworkNamespaces()) GTEST_SKIP() << "needs root to run the servers in network namespaces";
        m_Dir = testfiles::FreshTestDirectory("ov5-master-slave-e2e");
        fs::create_directories(m_Dir / "master");
        fs::create_directories(m_Dir / "slave");
        setenv("OV5_CHALLENGE_KEY", kMasterSlaveKey, 1);
        // The servers' first announcement comes soon, so that the test takes seconds.
        setenv("OV5_FIRST_ANNOUNCEMENT_MS", "1500", 1);
        // Two namespaces, each held by a process of its own, joined by a veth pair.
        for (ServerProcess* holder : {&m_MasterNet, &m_SlaveNet}) {
            ASSERT_TRUE(holder->Start("/bin/sleep", {"120"}, m_Dir.string()));
            ASSERT_TRUE(HasOwnNamespace(*holder));
        }
        const std::string inMaster = "nsenter --net=" + m_MasterNet.NetworkNamespacePath() + " ";
        const std::string inSlave = "nsenter --net=" + m_SlaveNet.NetworkNamespacePath() + " ";
        ASSERT_TRUE(
            Shell(inMaster + "ip link add ov5m type veth peer name ov5s netns " + std::to_string(m_SlaveNet.Pid())))
            << "needs iproute2 and nsenter";
        ASSERT_TRUE(Shell(inMaster + "ip addr add " + kMasterAddress + "/24 dev ov5m"));
        ASSERT_TRUE(Shell(inMaster + "ip addr add " + kDeviceAddress + "/24 dev ov5m"));
        ASSERT_TRUE(Shell(inMaster + "ip link set ov5m up"));
        ASSERT_TRUE(Shell(inSlave + "ip addr add " + std::string(kSlaveAddress) + "/24 dev ov5s"));
        ASSERT_TRUE(Shell(inSlave + "ip link set ov5s up"));
        ASSERT_TRUE(m_Device.Start(m_MasterNet.NetworkNamespacePath()));
    }
    void TearDown() override {
        m_Device.Stop();
        for (ServerProcess* server : {&m_Slave, &m_Master}) e2e::Quit(*server);
        unsetenv("OV5_CHALLENGE_KEY");
        unsetenv("OV5_FIRST_ANNOUNCEMENT_MS");
        if (!m_Dir.empty()) fs::remove_all(m_Dir);
    }

    void StartServer(ServerProcess& server, ServerProcess& network, const std::string& name,
                     const std::string& configuration) {
        const fs::path file = m_Dir / name / "studio.ov5";
        std::ofstream(file, std::ios::binary) << configuration;
        server.JoinNetworkNamespace(network.NetworkNamespacePath());
        ASSERT_TRUE(server.Start(OV5SERVER_PATH, {"l", file.string()}, (m_Dir / name).string()));
        ASSERT_TRUE(server.WaitForOutput("WEB DONE\n")) << server.Output() << server.Error();
    }

    // The master runs first; the slave starts once the master has announced
    // itself with an uptime of a second or more, so it has run longer.
    void StartBoth(const std::string& masterFile, const std::string& slaveFile) {
        StartServer(m_Master, m_MasterNet, "master", masterFile);
        ASSERT_TRUE(HearAnnouncement(m_SlaveNet.NetworkNamespacePath(), kMasterAddress, 1, 10s)) << m_Master.Output();
        StartServer(m_Slave, m_SlaveNet, "slave", slaveFile);
    }

    // The later server follows the first, mirrors it and forwards its front
    // ends' edits; the configuration has the password given.
    void FollowMirrorAndForward(const std::string& password);

    // Runs `work` on a thread in the master's namespace; it may move to the
    // slave's with webtest::JoinNetworkNamespace (sockets stay where they were opened).
    void AsClients(const std::function<void()>& work) {
        EXPECT_TRUE(webtest::RunInNetworkNamespace(m_MasterNet.NetworkNamespacePath(), work));
    }

    fs::path m_Dir;
    ServerProcess m_MasterNet;
    ServerProcess m_SlaveNet;
    Device m_Device;
    ServerProcess m_Master;
    ServerProcess m_Slave;
};

void MasterSlaveEndToEndTest::FollowMirrorAndForward(const std::string& password) {
    AsClients([&] {
        const std::string file = ConfigurationFile(password);
        FrontEnd master;
        StartServer(m_Master, m_MasterNet, "master", file);
        ASSERT_TRUE(master.LogIn());
        // While the slave is not there yet, the master's configuration moves on.
        ASSERT_TRUE(
            master.Send(e2e::Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Renamed on the master\"}}}")));
        ASSERT_TRUE(master.Send(e2e::Msg("[CONFIG] delete", "{\"Users\":[\"4\"]}")));
        ASSERT_TRUE(master.WaitFor("\"Renamed on the master\"")) << master.Seen();
        ASSERT_TRUE(HearAnnouncement(m_SlaveNet.NetworkNamespacePath(), kMasterAddress, 1, 10s)) << m_Master.Output();
        StartServer(m_Slave, m_SlaveNet, "slave", file);

        ASSERT_TRUE(webtest::JoinNetworkNamespace(m_SlaveNet.NetworkNamespacePath()));
        FrontEnd slave;
        ASSERT_TRUE(slave.LogIn());
        ASSERT_TRUE(slave.WaitFor("\"following\":1", 0, kElection)) << m_Slave.Output() << slave.Seen();
        // The master lists its slave: logged in as client type 2 with the
        // slave's login name and version.
        const std::string listed =
            "\"hostName\":\"" + OV5loginName() + "\",\"clientType\":2,\"ipAddress\":\"" + kSlaveAddress + "\"";
        EXPECT_TRUE(master.WaitFor(listed)) << master.Seen();
        EXPECT_TRUE(master.WaitFor(listed + "[^}]*\"clientVersion\":\"5\\.0\\.0")) << master.Seen();

        // The slave shows the master's configuration, without the member deleted there.
        EXPECT_TRUE(slave.WaitFor("\"Renamed on the master\"")) << slave.Seen();
        EXPECT_TRUE(slave.WaitFor("\"4\":null")) << slave.Seen();

        // An edit on the slave's front end runs on the master and comes back.
        size_t onMaster = master.Mark();
        size_t onSlave = slave.Mark();
        ASSERT_TRUE(slave.Send(e2e::Msg("[CONFIG] request", "{\"Users\":{\"2\":{\"Name\":\"Edited on the slave\"}}}")));
        EXPECT_TRUE(master.WaitFor("\"Edited on the slave\"", onMaster)) << master.Seen();
        EXPECT_TRUE(slave.WaitFor("\"Edited on the slave\"", onSlave)) << slave.Seen();

        // A member deleted on the master goes on the slave as well.
        onSlave = slave.Mark();
        ASSERT_TRUE(master.Send(e2e::Msg("[CONFIG] delete", "{\"Users\":[\"3\"]}")));
        EXPECT_TRUE(slave.WaitFor("\"3\":null", onSlave)) << slave.Seen();

        // The master goes away: the slave no longer follows.
        onSlave = slave.Mark();
        m_Master.Write("q\n");
        EXPECT_EQ(m_Master.WaitForExit(), 0) << m_Master.Output();
        m_Master.CloseInput();
        EXPECT_TRUE(slave.WaitFor("\"following\":0", onSlave)) << slave.Seen();
    });
}

TEST_F(MasterSlaveEndToEndTest, TheLaterServerFollowsTheFirstMirrorsItAndForwardsItsEdits) {
    FollowMirrorAndForward("");
}

TEST_F(MasterSlaveEndToEndTest, WithAConfigurationPasswordTheTwoProveItToEachOtherAndWorkAlike) {
    FollowMirrorAndForward("studio secret");
}

TEST_F(MasterSlaveEndToEndTest, ASlaveWithAnotherConfigurationPasswordIsRefused) {
    // The slave's copy of the file is from before the password changed.
    std::string changed;
    const std::string before = ConfigurationFile("old secret", "new secret", &changed);
    ASSERT_NE(changed, before);
    StartBoth(changed, before);
    AsClients([&] {
        ASSERT_TRUE(webtest::JoinNetworkNamespace(m_SlaveNet.NetworkNamespacePath()));
        FrontEnd slave;
        ASSERT_TRUE(slave.LogIn());
        EXPECT_TRUE(slave.WaitFor("\\[CONNECTION\\] error\",\"payload\":\\{\"errorCode\":6,\"path\":\"Wrong password\"",
                                  0, kElection))
            << m_Slave.Output() << slave.Seen();
        EXPECT_TRUE(slave.WaitFor("\"following\":0")) << slave.Seen();
    });
}

// The probe of an attacker on the network: one forged announcement used to
// make a server follow it, hand it the configuration password hash and apply
// whatever it sent; the hash then logged in to the real server as a slave.
TEST_F(MasterSlaveEndToEndTest, AForgedMasterChangesNothingAndCapturesNoHash) {
    const std::string file = ConfigurationFile("studio secret");
    uint64_t configId = 0;
    std::string hash;
    FileIdentity(file, configId, hash);
    StartServer(m_Master, m_MasterNet, "master", file);
    ForgedMaster forged;
    AsClients([&] {
        FrontEnd watcher;
        ASSERT_TRUE(watcher.LogIn());
        // Announced only now: the failure is told once, to who is logged in.
        ASSERT_TRUE(forged.Start(m_SlaveNet.NetworkNamespacePath(), kSlaveAddress, kMasterAddress, configId));
        EXPECT_TRUE(
            watcher.WaitFor("\"errorCode\":6,\"path\":\"Wrong password\",\"msg\":\"10\\.215\\.0\\.2 did not prove the "
                            "configuration password\"",
                            0, 10s))
            << m_Master.Output() << watcher.Seen();
        // Its announcements go on; it is not followed again meanwhile.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(forged.Logins(), 1);
        const std::vector<std::string> received = forged.Received();
        ASSERT_EQ(received.size(), 1u) << "only the answer to its challenge";
        EXPECT_EQ(received[0].find(hash), std::string::npos) << received[0];
        EXPECT_EQ(received[0].find("passwordHash"), std::string::npos) << received[0];

        // Nothing it sent was applied: a new front end gets the configuration as it was.
        FrontEnd later;
        ASSERT_TRUE(later.LogIn());
        EXPECT_TRUE(later.WaitFor("\"Name\":\"Alice\"")) << later.Seen();
        EXPECT_TRUE(later.WaitFor("\"Name\":\"Studio\"")) << later.Seen();
        EXPECT_FALSE(later.WaitFor("PWNED|Mallory", 0, 500ms)) << later.Seen();

        // The hash itself, however it was learnt, logs nobody in as a slave.
        webtest::WebsocketClient slave;
        ASSERT_TRUE(slave.Connect(e2e::kWebPort));
        int challenge = -1;
        ASSERT_TRUE(slave.ReadChallenge(challenge));
        ASSERT_TRUE(slave.Send(webtest::ChallengeAnswer(webtest::Md5Hex(std::to_string(challenge) + kMasterSlaveKey), 2,
                                                        ",\"username\":\"probe\",\"passwordHash\":\"" + hash + "\"")));
        std::string answer;
        EXPECT_TRUE(slave.ReadUntil("[CHALLENGE]", answer)) << answer;
        EXPECT_NE(answer.find("[CHALLENGE] failed"), std::string::npos) << answer;
    });
    forged.Stop();
}

}  // namespace

// Two servers of one configuration on one network, end to end: each ov5server
// in a network namespace of its own, the two namespaces joined by a veth pair
// (10.215.0.0/24). A device on that network (a socket of the test at
// 10.215.0.9, beside the first server) sends its status packets as devices
// do, so both servers choose that network and announce their configuration
// on it. The server started first has run longer: the other one follows it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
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
#include "OV5serverProof.h"
#include "OVtlv.h"
#include "ServerProcess.h"
#include "TestCertificates.h"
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

// "Studio" with a configuration password and an admin password, as its file holds it.
std::string StudioFile(const std::string& configPassword, const std::string& adminPassword) {
    OV5hostedConfig config;
    config.CreateNew("Studio", 48000, configPassword, adminPassword);
    jsonHandler users;
    users.Parse("{\"Users\":{\"1\":{\"Name\":\"Alice\"},\"2\":{\"Name\":\"Bob\"}}}");
    config.Update(users, false);
    jsStringBuffer text;
    config.ConfigString(text, false, false, kMaskAll, nullptr);
    return text.ToString();
}

// The stored hashes of a configuration file: "ConfigPassword", "AdminPassword".
std::vector<std::string> FileHashes(const std::string& file) {
    jsonHandler document;
    if (document.Parse(file.c_str()) != 0 || !document.HasMember("Settings")) return {};
    return {jsonText(document["Settings"], "ConfigPassword"), jsonText(document["Settings"], "AdminPassword")};
}

// The forms a hash may take on the wire: its text, its digits alone, its 16 bytes.
std::vector<std::string> WireForms(const std::string& hash) {
    std::string digits;
    for (char c : hash)
        if (c != '-') digits += c;
    std::string bytes;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return {hash, digits, bytes};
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
            // Over TLS, as a server of this version takes its slaves.
            const int fd = webtest::JoinNetworkNamespace(networkNamespace) && loop.UseOwnServerTls() &&
                                   loop.Listen("0.0.0.0", e2e::kWebPort, this)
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

// A sniffer on the wire: every frame that crosses the interface `device` of
// a network namespace, in both directions, read raw (AF_PACKET) from a
// thread in that namespace until Stop.
class WireCapture {
public:
    ~WireCapture() { Stop(); }
    bool Start(const std::string& networkNamespace, const std::string& device) {
        m_Thread = std::thread([this, networkNamespace, device] {
            const int fd = webtest::JoinNetworkNamespace(networkNamespace)
                               ? socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL))
                               : -1;
            sockaddr_ll where{};
            where.sll_family = AF_PACKET;
            where.sll_protocol = htons(ETH_P_ALL);
            where.sll_ifindex = static_cast<int>(if_nametoindex(device.c_str()));
            timeval wait{0, 100 * 1000};
            const bool ready = fd >= 0 && where.sll_ifindex != 0 &&
                               bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
                               setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
            m_Started = ready ? 1 : -1;
            while (ready && !m_Stop) {
                std::string frame(65536, '\0');
                const ssize_t got = recv(fd, frame.data(), frame.size(), 0);
                if (got <= 0) continue;
                frame.resize(static_cast<size_t>(got));
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Frames.push_back(std::move(frame));
            }
            if (fd >= 0) close(fd);
        });
        while (m_Started == 0) std::this_thread::sleep_for(1ms);
        return m_Started > 0;
    }
    void Stop() {
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
    }
    // Every byte seen, frames one after the other.
    std::string All() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::string all;
        for (const std::string& frame : m_Frames) all += frame;
        return all;
    }
    // The payloads of the IPv4 TCP segments from or to `port`.
    std::vector<std::string> TcpPayloads(int port) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> payloads;
        for (const std::string& frame : m_Frames) {
            const auto byte = [&](size_t at) { return at < frame.size() ? static_cast<unsigned char>(frame[at]) : 0u; };
            if (frame.size() < 14 + 20 || byte(12) != 0x08 || byte(13) != 0x00 || byte(14 + 9) != 6) continue;
            const size_t ip = 14;
            const size_t tcp = ip + (byte(ip) & 0x0F) * 4u;
            const size_t data = tcp + (byte(tcp + 12) >> 4) * 4u;
            const unsigned total = byte(ip + 2) << 8 | byte(ip + 3);
            const unsigned from = byte(tcp) << 8 | byte(tcp + 1);
            const unsigned to = byte(tcp + 2) << 8 | byte(tcp + 3);
            if ((from != static_cast<unsigned>(port) && to != static_cast<unsigned>(port)) || data >= ip + total ||
                ip + total > frame.size())
                continue;
            payloads.push_back(frame.substr(data, ip + total - data));
        }
        return payloads;
    }

private:
    std::thread m_Thread;
    std::atomic<int> m_Started{0};
    std::atomic<bool> m_Stop{false};
    std::mutex m_Mutex;
    std::vector<std::string> m_Frames;
};

// A host that tries to log in to the master at `master` as a slave, as a
// server does (over TLS, with a nonce, then its proof keyed with
// `keyHash`), or with an old login's `passwordHash` when `oldLogin`. Runs on
// the calling thread, in its network namespace.
struct SlaveProbe : private ov5net::EventHandler {
    bool complete = false;
    bool failed = false;
    std::string received;  // every text the master sent

    SlaveProbe(const char* master, const std::string& keyHash, bool oldLogin = false)
        : m_KeyHash(keyHash), m_OldLogin(oldLogin) {
        ov5net::ClientTarget target{master, e2e::kWebPort, "/", true};
        target.provenByOwner = true;
        m_Link = m_Loop.ConnectClient(target, this);
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        while (!m_Ended && !failed && std::chrono::steady_clock::now() < deadline &&
               !(complete && std::chrono::steady_clock::now() > m_CompleteAt + 2s))
            m_Loop.Poll(20);
        m_Loop.Shutdown();
    }

private:
    void Send(const std::string& text) {
        m_Loop.SendText(m_Link, std::make_shared<const std::string>(text), ov5net::TextKind::kPlain);
    }
    void OnHttpRequest(ov5net::ConnectionId, const ov5net::HttpRequest&) override {}
    void OnWebsocketClosed(ov5net::ConnectionId) override { m_Ended = true; }
    void OnWebsocketMessage(ov5net::ConnectionId, const char* data, std::size_t size) override {
        const std::string text(data, size);
        received += text + "\n";
        jsonHandler document;
        if (document.Parse(text.c_str()) != 0 || !document.IsArray() || document.Empty()) return;
        const rapidjson::Value& message = document[0];
        const std::string type = jsonText(message, "type");
        if (type == "[CHALLENGE] value" && message["payload"].IsInt()) {
            const std::string md5 = webtest::Md5Hex(std::to_string(message["payload"].GetInt()) + kMasterSlaveKey);
            Send(webtest::ChallengeAnswer(md5, 2,
                                          m_OldLogin ? ",\"username\":\"probe\",\"passwordHash\":\"" + m_KeyHash + "\""
                                                     : ",\"username\":\"probe\",\"nonce\":\"" + m_Nonce + "\""));
        } else if (type == "[CHALLENGE] master proof") {
            unsigned char key[16] = {};
            ov5proof::HashBytes(m_KeyHash, key);
            Send("{\"type\":\"[CHALLENGE] slave proof\",\"payload\":{\"proof\":\"" +
                 ov5proof::SlaveProof(key, m_Loop.TlsEndPoint(m_Link), m_Nonce, jsonText(message["payload"], "nonce")) +
                 "\"}}");
        } else if (type == "[CHALLENGE] complete") {
            complete = true;
            m_CompleteAt = std::chrono::steady_clock::now();
        } else if (type == "[CHALLENGE] failed") {
            failed = true;
        }
    }

    const std::string m_KeyHash;
    const bool m_OldLogin;
    const std::string m_Nonce = ov5proof::NewNonce();
    ov5net::EventLoop m_Loop;
    ov5net::ConnectionId m_Link = 0;
    bool m_Ended = false;
    std::chrono::steady_clock::time_point m_CompleteAt;
};

// A front end that logs in over TLS (to a port that takes nothing else) at
// `server` and reads until a text matches `pattern` or `timeout` passes.
// Runs on the calling thread, in its network namespace.
struct TlsFrontEnd : private ov5net::EventHandler {
    bool seen = false;
    std::string received;

    TlsFrontEnd(const char* server, const std::string& pattern, std::chrono::milliseconds timeout)
        : m_Pattern(pattern) {
        // A test's client: the server's certificate is the test's own.
        ov5net::ClientTarget target{server, e2e::kWebPort, "/", true};
        target.provenByOwner = true;
        m_Link = m_Loop.ConnectClient(target, this);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_Ended && !seen && std::chrono::steady_clock::now() < deadline) m_Loop.Poll(20);
        m_Loop.Shutdown();
    }

private:
    void OnHttpRequest(ov5net::ConnectionId, const ov5net::HttpRequest&) override {}
    void OnWebsocketClosed(ov5net::ConnectionId) override { m_Ended = true; }
    void OnWebsocketMessage(ov5net::ConnectionId, const char* data, std::size_t size) override {
        const std::string text(data, size);
        received += text + "\n";
        seen = seen || std::regex_search(text, m_Pattern);
        jsonHandler document;
        if (document.Parse(text.c_str()) != 0 || !document.IsArray() || document.Empty()) return;
        const rapidjson::Value& message = document[0];
        if (jsonText(message, "type") != "[CHALLENGE] value" || !message["payload"].IsInt()) return;
        const std::string md5 = webtest::Md5Hex(std::to_string(message["payload"].GetInt()) + kMasterSlaveKey);
        m_Loop.SendText(m_Link, std::make_shared<const std::string>(webtest::ChallengeAnswer(md5, 1)),
                        ov5net::TextKind::kPlain);
    }

    const std::regex m_Pattern;
    ov5net::EventLoop m_Loop;
    ov5net::ConnectionId m_Link = 0;
    bool m_Ended = false;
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

// A sniffer on the link between master and slave sees TLS only: no stored
// hash, no password, not even the configuration's names; and nothing it saw
// lets a third host log in as a slave.
TEST_F(MasterSlaveEndToEndTest, ASnifferOnTheLinkFindsNoHashOrPasswordAndLogsNobodyInWithWhatItSaw) {
    const std::string file = StudioFile("studio secret", "admin secret");
    const std::vector<std::string> hashes = FileHashes(file);
    ASSERT_EQ(hashes.size(), 2u);
    WireCapture capture;
    ASSERT_TRUE(capture.Start(m_MasterNet.NetworkNamespacePath(), "ov5m"));
    StartBoth(file, file);
    AsClients([&] {
        // The master lists its slave once the slave has logged in.
        FrontEnd master;
        ASSERT_TRUE(master.LogIn());
        ASSERT_TRUE(master.Send(e2e::Msg("[CONNECTION] login request", "{\"AdminPassword\":\"admin secret\"}")));
        ASSERT_TRUE(master.WaitFor("\"clientType\":2,\"ipAddress\":\"10\\.215\\.0\\.2\"", 0, kElection))
            << master.Seen() << m_Slave.Output();
        // An operator logs in on the slave with the admin password: it goes to
        // the master to be checked, and the edit that follows runs there.
        ASSERT_TRUE(webtest::JoinNetworkNamespace(m_SlaveNet.NetworkNamespacePath()));
        FrontEnd slave;
        ASSERT_TRUE(slave.LogIn());
        ASSERT_TRUE(slave.WaitFor("\"following\":1", 0, kElection)) << slave.Seen();
        size_t mark = slave.Mark();
        ASSERT_TRUE(slave.Send(e2e::Msg("[CONNECTION] login request", "{\"AdminPassword\":\"admin secret\"}")));
        ASSERT_TRUE(slave.WaitFor("\"AdminAccess\":1", mark)) << slave.Seen() << m_Slave.Output();
        mark = slave.Mark();
        ASSERT_TRUE(slave.Send(e2e::Msg("[CONFIG] request", "{\"Users\":{\"2\":{\"Name\":\"Edited on the slave\"}}}")));
        EXPECT_TRUE(slave.WaitFor("\"Edited on the slave\"", mark)) << slave.Seen();
        EXPECT_TRUE(master.WaitFor("\"Edited on the slave\"")) << master.Seen();
    });
    capture.Stop();
    EXPECT_TRUE(m_Slave.WaitForOutput("Linked to the master 10.215.0.1 (configuration password proved)"))
        << m_Slave.Output();

    // The link was there to see, over TLS: handshakes and records of data.
    // (A segment may begin inside a record: those that begin one are counted.)
    int handshakes = 0;
    int records = 0;
    size_t bytes = 0;
    for (const std::string& payload : capture.TcpPayloads(e2e::kWebPort)) {
        bytes += payload.size();
        if (payload.size() >= 2 && payload[0] == 0x16 && payload[1] == 0x03) ++handshakes;
        if (payload.size() >= 2 && payload[0] == 0x17 && payload[1] == 0x03) ++records;
    }
    EXPECT_GE(handshakes, 2);
    EXPECT_GE(records, 2);
    EXPECT_GT(bytes, 8000u) << "the whole configuration crossed the link";
    const std::string wire = capture.All();
    for (const std::string& hash : hashes)
        for (const std::string& form : WireForms(hash)) EXPECT_EQ(wire.find(form), std::string::npos) << hash;
    for (const char* secret : {"studio secret", "admin secret", "ConfigPassword", "AdminPassword", "passwordHash",
                               "Edited on the slave", "Alice", "[CONFIG]"})
        EXPECT_EQ(wire.find(secret), std::string::npos) << secret;

    // A third host tries what it could have: every value of hash length
    // seen on the wire, and the hash of the empty password (which anyone who
    // heard the identifier can make), as its key or as an old login's hash.
    const std::regex hashLike("[0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{12}");
    std::vector<std::string> tried;
    for (auto found = std::sregex_iterator(wire.begin(), wire.end(), hashLike); found != std::sregex_iterator();
         ++found)
        tried.push_back(found->str());
    EXPECT_TRUE(tried.empty()) << tried.front();
    uint64_t configId = 0;
    std::string hash;
    FileIdentity(file, configId, hash);
    tried.push_back(
        OV5configSettings::CalculatePasswordHash("", configId, ov5constants::ConfigPasswordHashInfo()).ToString());
    // The slave goes; its network's host comes back under another address.
    e2e::Quit(m_Slave);
    m_Slave.CloseInput();
    const std::string inSlave = "nsenter --net=" + m_SlaveNet.NetworkNamespacePath() + " ";
    // (Removed first: a primary address takes the others of its subnet with it.)
    ASSERT_TRUE(Shell(inSlave + "ip addr del " + std::string(kSlaveAddress) + "/24 dev ov5s"));
    ASSERT_TRUE(Shell(inSlave + "ip addr add 10.215.0.3/24 dev ov5s"));
    AsClients([&] {
        ASSERT_TRUE(webtest::JoinNetworkNamespace(m_SlaveNet.NetworkNamespacePath()));
        for (const std::string& value : tried) {
            for (const bool oldLogin : {false, true}) {
                SlaveProbe probe(kMasterAddress, value, oldLogin);
                EXPECT_FALSE(probe.complete) << value << (oldLogin ? " as an old login's hash" : " as the key");
                EXPECT_TRUE(probe.failed) << value << probe.received;
            }
        }
        // Who knows the hash itself (a server of the configuration) gets in
        // from there: the refusals above are the probe's values', not its way.
        SlaveProbe knowing(kMasterAddress, hashes[0]);
        EXPECT_TRUE(knowing.complete) << knowing.received;
    });
    EXPECT_TRUE(
        m_Master.WaitForOutput("Server link refused: 10.215.0.3 (probe) did not prove the configuration password"))
        << m_Master.Output();
}

// With the web port taking TLS only on both, the slave links all the same.
TEST_F(MasterSlaveEndToEndTest, WithTlsOnlyOnBothTheSlaveStillFollowsTheMaster) {
    ASSERT_TRUE(testfiles::MakeTestCertificates(
        m_Dir, {"ca"}, {{"master", "ca", "master.studio.test"}, {"slave", "ca", "slave.studio.test"}}))
        << "needs openssl";
    const std::string file = ConfigurationFile("studio secret");
    const auto tlsOnly = [&](const char* name) {
        setenv("OV5_TLS_CERT_FILE", (m_Dir / (std::string(name) + ".pem")).c_str(), 1);
        setenv("OV5_TLS_KEY_FILE", (m_Dir / (std::string(name) + ".key")).c_str(), 1);
        setenv("OV5_TLS_ONLY", "1", 1);
    };
    tlsOnly("master");
    StartServer(m_Master, m_MasterNet, "master", file);
    ASSERT_TRUE(HearAnnouncement(m_SlaveNet.NetworkNamespacePath(), kMasterAddress, 1, 10s)) << m_Master.Output();
    tlsOnly("slave");
    StartServer(m_Slave, m_SlaveNet, "slave", file);
    for (const char* name : {"OV5_TLS_CERT_FILE", "OV5_TLS_KEY_FILE", "OV5_TLS_ONLY"}) unsetenv(name);
    // A front end of the master (over TLS, as the port takes nothing else)
    // sees the slave listed once it has logged in.
    AsClients([&] {
        TlsFrontEnd master(kMasterAddress, "\"clientType\":2,\"ipAddress\":\"10\\.215\\.0\\.2\"", kElection);
        EXPECT_TRUE(master.seen) << master.received.substr(0, 2000) << m_Slave.Output();
    });
    EXPECT_TRUE(m_Slave.WaitForOutput("Linked to the master 10.215.0.1 (configuration password proved)"))
        << m_Slave.Output() << m_Master.Output();
    EXPECT_EQ(m_Master.Output().find("Refused"), std::string::npos) << m_Master.Output();
    EXPECT_EQ(m_Slave.Output().find("Server link failed"), std::string::npos) << m_Slave.Output();
}

// With an admin password and no configuration password, any host that heard
// the configuration's identifier logs in as a slave; it gets the
// configuration, but no stored hash to attack offline.
TEST_F(MasterSlaveEndToEndTest, WithOnlyAnAdminPasswordASlaveLoginGetsNoStoredHash) {
    const std::string file = StudioFile("", "admin secret");
    const std::vector<std::string> hashes = FileHashes(file);
    ASSERT_EQ(hashes.size(), 2u);
    StartServer(m_Master, m_MasterNet, "master", file);
    AsClients([&] {
        // A slave's login as the previous version made it (in plain, with
        // the hash of the empty password) is refused and gets nothing.
        webtest::WebsocketClient old;
        ASSERT_TRUE(old.Connect(e2e::kWebPort));
        int challenge = -1;
        ASSERT_TRUE(old.ReadChallenge(challenge));
        ASSERT_TRUE(
            old.Send(webtest::ChallengeAnswer(webtest::Md5Hex(std::to_string(challenge) + kMasterSlaveKey), 2,
                                              ",\"username\":\"probe\",\"passwordHash\":\"" + hashes[0] + "\"")));
        std::string seen;
        for (std::string text; old.Read(text, 1s);) seen += text;
        EXPECT_NE(seen.find("[CHALLENGE] failed"), std::string::npos) << seen;
        for (const std::string& hash : hashes) EXPECT_EQ(seen.find(hash), std::string::npos) << hash;

        ASSERT_TRUE(webtest::JoinNetworkNamespace(m_SlaveNet.NetworkNamespacePath()));
        // The key anyone can make: the hash of the empty configuration password.
        SlaveProbe probe(kMasterAddress, hashes[0]);
        ASSERT_TRUE(probe.complete) << probe.received << m_Master.Output();
        EXPECT_NE(probe.received.find("[CONFIG] complete"), std::string::npos) << probe.received;
        EXPECT_NE(probe.received.find("\"AdminPasswordSet\":1"), std::string::npos);
        for (const std::string& hash : hashes)
            for (const std::string& form : WireForms(hash))
                EXPECT_EQ(probe.received.find(form), std::string::npos) << hash;
        EXPECT_EQ(probe.received.find("\"AdminPassword\":"), std::string::npos);
        EXPECT_EQ(probe.received.find("\"ConfigPassword\":"), std::string::npos);
    });
}

}  // namespace

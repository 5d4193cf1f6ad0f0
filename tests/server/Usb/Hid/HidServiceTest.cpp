/*
 * Tests the HID layer without hardware. OV5hidEnumeration turns lists of present devices into
 * attach and detach events and paces enumeration by elapsed time. OV5createHidService picks the
 * simulator client when the environment variable is set. The simulator client is driven against
 * ScriptedService, a Unix socket listener that decodes the client's requests and sends scripted
 * messages. This covers filtering by watched product, matching replies to requests by number,
 * counting pipelined writes and the detach after a hangup.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "OV5hidSimProtocol.h"
#include "OV5hidSimulatorClient.h"
#include "OV5hidapiService.h"

namespace {

// Every device has the same vendor and product, so only the path tells them apart.
OV5hidFound At(const char* path) { return {path, 0x6B3D, 0x3010, {}}; }

TEST(HidEnumeration, EnumerationsBecomeAttachAndDetachEvents) {
    OV5hidEnumeration enumeration;
    using K = OV5hidEventKind;
    // The steps run in order on one enumeration, and each present list is the whole set at that
    // step.
    const struct {
        const char* name;
        std::vector<OV5hidFound> present;
        std::vector<std::pair<K, OV5hidHandle>> events;
    } steps[] = {
        {"two appear", {At("/dev/hidraw0"), At("/dev/hidraw1")}, {{K::Attached, 1}, {K::Attached, 2}}},
        {"nothing changes", {At("/dev/hidraw1"), At("/dev/hidraw0")}, {}},
        {"one goes", {At("/dev/hidraw1")}, {{K::Detached, 1}}},
        {"it comes back as a new device", {At("/dev/hidraw1"), At("/dev/hidraw0")}, {{K::Attached, 3}}},
        {"all go", {}, {{K::Detached, 2}, {K::Detached, 3}}},
    };
    // Handles count up from 1 and are not reused. hidraw0→1 and hidraw1→2; a new order gives no
    // events; losing hidraw0 detaches 1; its return becomes 3; when all go, 2 and 3 detach in
    // handle order.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        std::vector<std::pair<K, OV5hidHandle>> got;
        for (const OV5hidEvent& event : enumeration.Update(step.present)) got.emplace_back(event.kind, event.handle);
        EXPECT_EQ(got, step.events);
    }
    // A handle is gone from Find once its device has detached.
    EXPECT_EQ(enumeration.Find(2), nullptr);
}

TEST(HidEnumeration, IsDueEveryHalfSecondOfElapsedTime) {
    OV5hidEnumeration enumeration;
    const struct {
        unsigned elapsed;
        bool due;
    } ticks[] = {{0, true}, {100, false}, {399, false}, {1, true}, {499, false}, {600, true}, {100, false}};
    // Elapsed time adds up until it reaches 500. Trace: 0 is due, 100+399=499 is not, +1 is due;
    // then 499 is not, +600 is due; the next 100 is not, so a due call restarts the count at zero
    // and drops the excess.
    for (const auto& tick : ticks) EXPECT_EQ(enumeration.Due(tick.elapsed), tick.due) << tick.elapsed;
    enumeration.Hurry();
    // After Hurry even zero elapsed time is due.
    EXPECT_TRUE(enumeration.Due(0));
}

TEST(HidServiceSelection, TheSettingSelectsTheSimulator) {
    ::setenv(kOV5hidSimulatorVariable, "/nonexistent/hid.sock", 1);
    // With the variable set, the simulator client is chosen even though the path does not exist.
    auto simulated = OV5createHidService();
    EXPECT_NE(dynamic_cast<OV5hidSimulatorClient*>(simulated.get()), nullptr);
    ::unsetenv(kOV5hidSimulatorVariable);
    auto real = OV5createHidService();
    EXPECT_NE(dynamic_cast<OV5hidapiService*>(real.get()), nullptr);
    // Without the service, the simulated one has nothing and fails every exchange.
    EXPECT_TRUE(simulated->Poll(0).empty());
    OV5hidReport report{};
    // With no service behind it, every exchange fails, here on handle 1.
    EXPECT_FALSE(simulated->GetFeatureReport(1, 0, report));
}

// A service of the test's own: it reads requests and answers from a script.
class ScriptedService {
public:
    // Binds a Unix socket in a temporary directory named by process id, with a backlog of 1.
    // snprintf cuts the path to the size of sun_path.
    ScriptedService() {
        m_Dir = std::filesystem::temp_directory_path() / ("ov5hid-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_Dir);
        m_Path = (m_Dir / "hid.sock").string();
        m_Listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_Path.c_str());
        ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_Listener, 1);
    }
    ~ScriptedService() {
        if (m_Peer >= 0) ::close(m_Peer);
        ::close(m_Listener);
        std::filesystem::remove_all(m_Dir);
    }
    const std::string& Path() const { return m_Path; }
    // Blocks until a client connects. The client's first Poll connects, and the backlog holds the
    // connection until this call.
    void Accept() { m_Peer = ::accept(m_Listener, nullptr, nullptr); }
    void Send(const OV5_HIDSIM_MESSAGE& message) {
        const auto frame = OV5hidSimEncode(message);
        // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE. The whole frame must
        // go in one send.
        ASSERT_EQ(::send(m_Peer, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    OV5_HIDSIM_MESSAGE Receive() {
        std::vector<unsigned char> bytes;
        OV5_HIDSIM_MESSAGE message;
        size_t consumed = 0;
        // Reads one byte at a time until the decoder says the message is complete, so it never
        // reads into the next message. A failed recv or a closed peer gives a default message.
        while (OV5hidSimDecode(bytes, message, consumed) == OV5hidSimDecoded::Incomplete) {
            unsigned char byte = 0;
            if (::recv(m_Peer, &byte, 1, 0) != 1) return {};
            bytes.push_back(byte);
        }
        return message;
    }
    // Closing the peer lets the client see the end of the connection. Setting -1 keeps the
    // destructor from closing it again.
    void Hangup() {
        ::close(m_Peer);
        m_Peer = -1;
    }

private:
    std::filesystem::path m_Dir;
    std::string m_Path;
    int m_Listener = -1;
    int m_Peer = -1;
};

TEST(HidSimulatorClient, FollowsTheServiceAndMatchesRepliesToRequests) {
    ScriptedService service;
    OV5hidSimulatorClient client(service.Path());
    client.Watch(0x6B3D, 0x3010);
    // This first Poll connects and returns no events.
    EXPECT_TRUE(client.Poll(0).empty());  // connects
    service.Accept();
    service.Send({.type = OV5hidSimType::Attached, .handle = 5, .vendor = 0x6B3D, .product = 0x3010});
    // This device is of a product nobody watches, so the client drops its attach.
    service.Send({.type = OV5hidSimType::Attached, .handle = 6, .vendor = 0x1234, .product = 0x0001});
    std::vector<OV5hidEvent> events;
    for (int i = 0; i < 200 && events.empty(); ++i) {
        events = client.Poll(100);
        if (events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(events, (std::vector<OV5hidEvent>{{OV5hidEventKind::Attached, 5, 0x6B3D, 0x3010, {}}}));

    // GetFeatureReport blocks until its matching reply arrives, so the device side has to answer
    // from another thread.
    std::thread device([&] {
        const OV5_HIDSIM_MESSAGE request = service.Receive();
        EXPECT_EQ(request.type, OV5hidSimType::GetFeature);
        EXPECT_EQ(request.handle, 5u);
        // A stale reply and an input report come first; then the answer.
        service.Send({.type = OV5hidSimType::Reply,
                      .request = request.request + 100,
                      .data = std::vector<unsigned char>(62, 9)});
        // The input report is not the answer. The client keeps it and delivers it at a later Poll,
        // seen in after[0] below.
        service.Send({.type = OV5hidSimType::InputReport, .handle = 5, .data = {1, 2, 3}});
        service.Send(
            {.type = OV5hidSimType::Reply, .request = request.request, .data = std::vector<unsigned char>(62, 7)});
    });
    OV5hidReport report{};
    EXPECT_TRUE(client.GetFeatureReport(5, 0, report));
    device.join();
    // The report holds the 7s of the matching reply, not the 9s of the stale one.
    EXPECT_EQ(report[0], 7);
    EXPECT_EQ(report[61], 7);
    EXPECT_FALSE(client.GetFeatureReport(6, 0, report));  // attached, but of a product nobody watches

    // Several writes go before the first reply; they count up to the first refused one.
    std::thread writes([&] {
        std::vector<OV5_HIDSIM_MESSAGE> requests;
        // All three requests are received before any reply, which shows the client sends them
        // without waiting. The replies have status 0, 1, 0, so the second write is refused.
        for (int i = 0; i < 3; ++i) requests.push_back(service.Receive());
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].type, OV5hidSimType::SetFeature);
            EXPECT_EQ(requests[i].data[0], i);
            service.Send({.type = OV5hidSimType::Reply, .request = requests[i].request, .status = uint8_t(i == 1)});
        }
    });
    std::vector<OV5hidReport> reports(3);
    for (size_t i = 0; i < reports.size(); ++i) reports[i][0] = static_cast<unsigned char>(i);
    // One write went through before the first refused one.
    EXPECT_EQ(client.SetFeatureReports(5, 0, reports), 1u);
    writes.join();

    // After the hangup, Poll delivers the input report it kept and then a detach for handle 5.
    service.Hangup();
    std::vector<OV5hidEvent> after;
    for (int i = 0; i < 200; ++i) {
        auto more = client.Poll(0);
        after.insert(after.end(), more.begin(), more.end());
        if (!after.empty() && after.back().kind == OV5hidEventKind::Detached) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], (OV5hidEvent{OV5hidEventKind::InputReport, 5, 0x6B3D, 0x3010, {1, 2, 3}}));
    EXPECT_EQ(after[1], (OV5hidEvent{OV5hidEventKind::Detached, 5, 0x6B3D, 0x3010, {}}));
}

}  // namespace

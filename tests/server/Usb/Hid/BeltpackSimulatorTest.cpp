// The simulated HID service's client against the beltpack simulator, which is
// written from the beltpack document alone: both sides of the socket protocol
// and of the reports meet here. No network: a Unix socket in a temporary
// directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "OV5hidSimulatorClient.h"
#include "OV5usbPackets.h"

namespace {

#if defined(OV5_PYTHON) && defined(OV5_BELTPACKSIM)

class BeltpackSimulator {
public:
    explicit BeltpackSimulator(const std::string& beltpack) {
        m_Dir = std::filesystem::temp_directory_path() / ("ov5-beltpacksim-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_Dir);
        m_Socket = (m_Dir / "hid.sock").string();
        const std::string command = "PYTHONDONTWRITEBYTECODE=1 " + std::string(OV5_PYTHON) + " " + OV5_BELTPACKSIM +
                                    " --socket " + m_Socket + " --beltpack " + beltpack + " > " +
                                    (m_Dir / "sim.log").string() + " 2>&1";
        m_Process = ::popen(command.c_str(), "w");
        // Starting Python takes its time; the socket appears once it listens.
        for (int i = 0; i < 500 && !std::filesystem::exists(m_Socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~BeltpackSimulator() {
        if (m_Process != nullptr) {
            std::fputs("quit\n", m_Process);
            ::pclose(m_Process);
        }
        std::filesystem::remove_all(m_Dir);
    }
    const std::string& Socket() const { return m_Socket; }
    bool Ready() const { return m_Process != nullptr && std::filesystem::exists(m_Socket); }

private:
    std::filesystem::path m_Dir;
    std::string m_Socket;
    FILE* m_Process = nullptr;
};

// Polls until an event comes (the simulator answers within milliseconds).
std::vector<OV5hidEvent> NextEvents(OV5hidService& service) {
    for (int i = 0; i < 500; ++i) {
        auto events = service.Poll(100);
        if (!events.empty()) return events;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

TEST(BeltpackSimulator, TheClientReadsIdentityAndExchangesPackets) {
    BeltpackSimulator simulator("serial=5,type=321,id=0x12345678,name=BP-5,firmware=WBPZ-1.0");
    ASSERT_TRUE(simulator.Ready());
    OV5hidSimulatorClient client(simulator.Socket());
    client.Watch(kOV5usbVendor, kOV5usbProductNormal);
    const auto attached = NextEvents(client);
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0].kind, OV5hidEventKind::Attached);
    const OV5hidHandle handle = attached[0].handle;
    ASSERT_TRUE(client.Open(handle));
    std::string serial;
    ASSERT_TRUE(client.GetProperty(handle, "SerialNumber", serial));
    EXPECT_EQ(serial, "5");

    // Identity from the information report.
    OV5hidReport report{};
    ASSERT_TRUE(client.GetFeatureReport(handle, 0, report));
    OV5_USB_INFO_REPORT info;
    ASSERT_TRUE(OV5usbDecodeInfoReport(report, info));
    EXPECT_EQ(info.name, "BP-5");
    EXPECT_EQ(info.deviceType, 321);
    EXPECT_EQ(info.serialNumber, 5);
    EXPECT_EQ(info.deviceId, 0x12345678u);
    EXPECT_EQ(info.firmwareName, "WBPZ-1.0");

    // Set: an information request; get: the fragments of the information TLV.
    for (const auto& fragment : OV5usbFragment(OV5usbEncodeTlvPacket(OV5usbPacketType::Information, {})))
        ASSERT_TRUE(client.SetFeatureReport(handle, 0, fragment));
    OV5usbReassembly reassembly;
    for (int i = 0; i < 30 && !reassembly.HasPacket(); ++i) {
        ASSERT_TRUE(client.GetFeatureReport(handle, 0, report));
        reassembly.Add(report);
    }
    const auto packet = reassembly.Take();
    std::span<const unsigned char> tlv;
    ASSERT_TRUE(OV5usbPacketTlv(packet, tlv));
    const OV5_USB_DEVICE_INFO device = OV5usbDecodeDeviceInfo(tlv);
    EXPECT_EQ(device.name, "BP-5");
    EXPECT_EQ(device.deviceType, 321);
    EXPECT_EQ(device.deviceId, 0x12345678u);
    EXPECT_EQ(device.firmwarePlatform, 8204);
    EXPECT_EQ(device.firmwareName, "WBPZ-1.0");
    EXPECT_FALSE(device.keyIdentifier.has_value());

    // A report of a number the beltpack does not have is refused, and a
    // handle it never gave out too.
    EXPECT_FALSE(client.GetFeatureReport(handle, 7, report));
    EXPECT_FALSE(client.GetFeatureReport(handle + 1, 0, report));
}

#else
TEST(BeltpackSimulator, NeedsPython) { GTEST_SKIP() << "no Python for the beltpack simulator"; }
#endif

}  // namespace

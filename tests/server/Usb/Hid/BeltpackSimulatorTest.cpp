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

// Runs the Python simulator as a child process through popen, with its socket, firmware directory
// and log under one temporary directory. The destructor sends "quit" and removes that directory.
class BeltpackSimulator {
public:
    explicit BeltpackSimulator(const std::string& beltpack) {
        // The process id in the name keeps test processes that run side by side apart, but two
        // simulators in one process share the directory.
        m_Dir = std::filesystem::temp_directory_path() / ("ov5-beltpacksim-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_Dir);
        m_Socket = (m_Dir / "hid.sock").string();
        std::filesystem::create_directories(m_Dir / "firmware");
        // The spec string goes into a shell command unquoted, so it must hold no spaces or shell
        // characters. The log lands in the directory, so it is removed with it.
        const std::string command = "PYTHONDONTWRITEBYTECODE=1 " + std::string(OV5_PYTHON) + " " + OV5_BELTPACKSIM +
                                    " --socket " + m_Socket + " --firmware-dir " + (m_Dir / "firmware").string() +
                                    " --beltpack " + beltpack + " > " + (m_Dir / "sim.log").string() + " 2>&1";
        // Mode "w" gives a pipe to the simulator's standard input, which the destructor uses for
        // "quit". The wait below lasts up to 1000 × 10 ms, about 10 s.
        m_Process = ::popen(command.c_str(), "w");
        // Starting Python takes its time; the socket appears once it listens.
        for (int i = 0; i < 1000 && !std::filesystem::exists(m_Socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~BeltpackSimulator() {
        if (m_Process != nullptr) {
            // pclose waits for the process to exit, so the directory is removed only once the
            // simulator is gone.
            std::fputs("quit\n", m_Process);
            ::pclose(m_Process);
        }
        std::filesystem::remove_all(m_Dir);
    }
    const std::string& Socket() const { return m_Socket; }
    // False when popen failed or the socket did not appear within the wait.
    bool Ready() const { return m_Process != nullptr && std::filesystem::exists(m_Socket); }
    // The firmware the beltpack of this serial number was last given.
    std::vector<unsigned char> Firmware(unsigned serial) const {
        // Reads "<serial>.bin" from the firmware directory. A missing file gives an empty vector,
        // the same as empty firmware.
        std::vector<unsigned char> bytes;
        FILE* file = std::fopen((m_Dir / "firmware" / (std::to_string(serial) + ".bin")).c_str(), "rb");
        if (file == nullptr) return bytes;
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) bytes.push_back(static_cast<unsigned char>(c));
        std::fclose(file);
        return bytes;
    }

private:
    std::filesystem::path m_Dir;
    std::string m_Socket;
    FILE* m_Process = nullptr;
};

// Polls until an event comes (the simulator answers within milliseconds).
std::vector<OV5hidEvent> NextEvents(OV5hidService& service) {
    // Makes up to 500 polls, each with a 100 ms timeout and a 10 ms sleep after it. It returns the
    // first batch that is not empty, and a batch can hold several events.
    for (int i = 0; i < 500; ++i) {
        auto events = service.Poll(100);
        if (!events.empty()) return events;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// Identity is checked two ways: feature report 0 decoded as an information report, and the answer
// to an information request packet. Platform 8204 is not in the spec, so it is the simulator's own
// value.
TEST(BeltpackSimulator, TheClientReadsIdentityAndExchangesPackets) {
    BeltpackSimulator simulator("serial=5,type=321,id=0x12345678,name=BP-5,firmware=WBPZ-1.0");
    ASSERT_TRUE(simulator.Ready());
    OV5hidSimulatorClient client(simulator.Socket());
    // Only the normal product is watched, so exactly one attach is expected.
    client.Watch(kOV5usbVendor, kOV5usbProductNormal);
    const auto attached = NextEvents(client);
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0].kind, OV5hidEventKind::Attached);
    const OV5hidHandle handle = attached[0].handle;
    ASSERT_TRUE(client.Open(handle));
    std::string serial;
    // The serial number property comes back as text.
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
    // Each get returns one fragment; up to 30 reads are allowed to complete the packet.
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
    // Nothing has been programmed yet, so there is no key identifier.
    EXPECT_FALSE(device.keyIdentifier.has_value());

    // A report of a number the beltpack does not have is refused, and a
    // handle it never gave out too.
    EXPECT_FALSE(client.GetFeatureReport(handle, 7, report));
    EXPECT_FALSE(client.GetFeatureReport(handle + 1, 0, report));
}

using Bytes = std::vector<unsigned char>;

void SendPacket(OV5hidService& client, OV5hidHandle handle, const Bytes& packet) {
    // An ASSERT here ends only this helper, not the calling test.
    for (const auto& fragment : OV5usbFragment(packet)) ASSERT_TRUE(client.SetFeatureReport(handle, 0, fragment));
}
// The next packet the beltpack sends, within a few reads; empty when none comes.
Bytes ReadPacket(OV5hidService& client, OV5hidHandle handle, int reads = 40) {
    OV5usbReassembly reassembly;
    OV5hidReport report{};
    // A failed read still uses up one of the reads.
    for (int i = 0; i < reads && !reassembly.HasPacket(); ++i)
        if (client.GetFeatureReport(handle, 0, report)) reassembly.Add(report);
    return reassembly.Take();
}
// A restart: the detach and the new attach, which may come in separate polls.
std::vector<OV5hidEvent> RestartEvents(OV5hidService& client) {
    // When the first batch already holds both events, one poll is enough. An empty first batch is
    // returned as is.
    auto events = NextEvents(client);
    if (events.size() == 1) {
        auto more = NextEvents(client);
        events.insert(events.end(), more.begin(), more.end());
    }
    return events;
}
// Byte i is (i·7+3) mod 256: 0→3, 1→10, 37→6. Because 7 is odd the pattern repeats only every 256
// bytes, so a block at the wrong offset shows.
Bytes Image(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<unsigned char>(i * 7 + 3);
    return image;
}

// Watches both products and opens the first beltpack that attaches.
OV5hidHandle Attach(OV5hidService& client, OV5hidEventKind expect = OV5hidEventKind::Attached) {
    // Both products are watched, so a beltpack in boot mode attaches too.
    client.Watch(kOV5usbVendor, kOV5usbProductNormal);
    client.Watch(kOV5usbVendor, kOV5usbProductBootMode);
    const auto events = NextEvents(client);
    // Returns 0 when no event came, the last event is of another kind, or Open fails; tests check
    // this with ASSERT_NE.
    if (events.empty() || events.back().kind != expect) return 0;
    return client.Open(events.back().handle) ? events.back().handle : 0;
}

// A simulator with one beltpack, attached and opened by a client of its own.
struct Plugged {
    // simulator is declared before client, so it is built first and client gets a socket that
    // exists. It is also destroyed after client.
    explicit Plugged(const std::string& spec) : simulator(spec), client(simulator.Socket()) {
        // When the simulator is not ready, handle stays 0.
        if (simulator.Ready()) handle = Attach(client);
    }
    BeltpackSimulator simulator;
    OV5hidSimulatorClient client;
    OV5hidHandle handle = 0;
};

TEST(BeltpackSimulator, TakesANameAndAKeyAndReportsThem) {
    Plugged beltpack("serial=5,type=325");
    ASSERT_NE(beltpack.handle, 0u);
    auto& client = beltpack.client;
    const OV5hidHandle handle = beltpack.handle;
    const Bytes key(32, 0x5A);
    // Name, a 32-byte key and an extra record, tag 13 with value 7, written through the callback.
    const Bytes tlv = OV5usbEncodeProgramming("Stage left", key, [](OVtlv& t) { return t.WriteInt(13, 7); });
    SendPacket(client, handle, OV5usbEncodeTlvPacket(OV5usbPacketType::Programming, tlv));
    OV5_USB_PACKET_HDR header;
    // Programming is answered with a packet of the same type.
    ASSERT_TRUE(OV5usbDecodePacketHeader(ReadPacket(client, handle), header));
    EXPECT_EQ(header.type, static_cast<uint16_t>(OV5usbPacketType::Programming));

    SendPacket(client, handle, OV5usbEncodeTlvPacket(OV5usbPacketType::Information, {}));
    const Bytes packet = ReadPacket(client, handle);
    std::span<const unsigned char> answer;
    ASSERT_TRUE(OV5usbPacketTlv(packet, answer));
    const OV5_USB_DEVICE_INFO info = OV5usbDecodeDeviceInfo(answer);
    EXPECT_EQ(info.name, "Stage left");
    EXPECT_TRUE(info.keyIdentifier.has_value());
    EXPECT_TRUE(info.encryptionTimestamp.has_value());
    OVtlv records(answer.data(), static_cast<unsigned>(answer.size()));
    int family = 0;
    EXPECT_TRUE(records.FindInt(13, family));  // the family's record comes back
    EXPECT_EQ(family, 7);

    // An empty key removes it.
    SendPacket(
        client, handle,
        OV5usbEncodeTlvPacket(OV5usbPacketType::Programming, OV5usbEncodeProgramming("Stage left", {}, nullptr)));
    // The answer to programming is read and dropped, so it is not taken as the answer to the next
    // information request.
    ReadPacket(client, handle);
    SendPacket(client, handle, OV5usbEncodeTlvPacket(OV5usbPacketType::Information, {}));
    const Bytes again = ReadPacket(client, handle);
    ASSERT_TRUE(OV5usbPacketTlv(again, answer));
    EXPECT_FALSE(OV5usbDecodeDeviceInfo(answer).keyIdentifier.has_value());
}

TEST(BeltpackSimulator, FlashesInNormalOperationAndRestarts) {
    Plugged beltpack("serial=5,type=321");
    ASSERT_NE(beltpack.handle, 0u);
    auto& client = beltpack.client;
    const OV5hidHandle handle = beltpack.handle;
    SendPacket(client, handle, OV5usbEncodeErase());
    // Erase comes first and is answered with erase done.
    EXPECT_TRUE(OV5usbIsEraseDone(ReadPacket(client, handle)));
    const Bytes image = Image(2500);
    // Blocks are kOV5usbMaxBlock long, with the last one shorter. Each one is acknowledged with
    // its offset before the next is sent.
    for (uint32_t offset = 0; offset < image.size(); offset += kOV5usbMaxBlock) {
        const size_t size = std::min<size_t>(kOV5usbMaxBlock, image.size() - offset);
        SendPacket(client, handle, OV5usbEncodeWrite(offset, std::span(image).subspan(offset, size)));
        EXPECT_EQ(OV5usbDecodeWriteAck(ReadPacket(client, handle)), offset);
    }
    // A write at offset 0 with no data is the end mark.
    SendPacket(client, handle, OV5usbEncodeWrite(0, {}));
    // The end mark is acknowledged like a block; once that is read the
    // beltpack restarts: it goes away and comes back under a new handle.
    EXPECT_EQ(OV5usbDecodeWriteAck(ReadPacket(client, handle)), 0u);
    const auto events = RestartEvents(client);
    ASSERT_EQ(events.size(), 2u);
    // The detach carries the old handle and the normal product.
    EXPECT_EQ(events[0], (OV5hidEvent{OV5hidEventKind::Detached, handle, kOV5usbVendor, kOV5usbProductNormal, {}}));
    EXPECT_EQ(events[1].kind, OV5hidEventKind::Attached);
    EXPECT_NE(events[1].handle, handle);
    EXPECT_EQ(beltpack.simulator.Firmware(5), image);
}

// In boot mode the beltpack gives no answers. Erase and writes go through their own report
// numbers, and after the end mark it comes back as the normal product.
TEST(BeltpackSimulator, FlashesInBootModeWithoutAnswers) {
    Plugged beltpack("serial=6,boot=1,platform=8204,name=BOOT,firmware=-");
    ASSERT_NE(beltpack.handle, 0u);
    auto& client = beltpack.client;
    const OV5hidHandle handle = beltpack.handle;
    OV5hidReport report{};
    // In boot mode report 0 is the boot information report.
    ASSERT_TRUE(client.GetFeatureReport(handle, 0, report));
    const OV5_USB_BOOT_INFO_REPORT info = OV5usbDecodeBootInfoReport(report);
    EXPECT_EQ(info.name, "BOOT");
    EXPECT_EQ(info.platform, 8204);
    EXPECT_EQ(info.serialNumber, 6);

    ASSERT_TRUE(client.SetFeatureReport(handle, kOV5usbBootEraseReport, OV5usbEncodeBootErase()));
    const Bytes image = Image(100);
    // Each boot block fits one report of kOV5usbMaxBootBlock bytes or less. The encoder reports
    // through its bool whether it built the report.
    for (uint32_t offset = 0; offset < image.size(); offset += kOV5usbMaxBootBlock) {
        const size_t size = std::min<size_t>(kOV5usbMaxBootBlock, image.size() - offset);
        ASSERT_TRUE(OV5usbEncodeBootWrite(offset, std::span(image).subspan(offset, size), report));
        ASSERT_TRUE(client.SetFeatureReport(handle, kOV5usbBootWriteReport, report));
    }
    ASSERT_TRUE(OV5usbEncodeBootWrite(0, {}, report));
    ASSERT_TRUE(client.SetFeatureReport(handle, kOV5usbBootWriteReport, report));
    const auto events = RestartEvents(client);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, OV5hidEventKind::Detached);
    EXPECT_EQ(events[1],
              (OV5hidEvent{OV5hidEventKind::Attached, events[1].handle, kOV5usbVendor, kOV5usbProductNormal, {}}));
    EXPECT_EQ(beltpack.simulator.Firmware(6), image);
}

TEST(BeltpackSimulator, ModesThatNeverAnswerOrUnplugMidFlash) {
    {
        // In "noack" mode neither erase nor writes are answered. Five reads keep the wait short.
        Plugged beltpack("serial=7,mode=noack");
        ASSERT_NE(beltpack.handle, 0u);
        auto& client = beltpack.client;
        const OV5hidHandle handle = beltpack.handle;
        SendPacket(client, handle, OV5usbEncodeErase());
        EXPECT_TRUE(ReadPacket(client, handle, 5).empty());
        SendPacket(client, handle, OV5usbEncodeWrite(0, Image(1024)));
        EXPECT_TRUE(ReadPacket(client, handle, 5).empty());
    }
    {
        // In "unplug" mode erase is acknowledged, but the first block makes the beltpack detach.
        // Reads on the old handle then fail.
        Plugged beltpack("serial=8,mode=unplug");
        ASSERT_NE(beltpack.handle, 0u);
        auto& client = beltpack.client;
        const OV5hidHandle handle = beltpack.handle;
        SendPacket(client, handle, OV5usbEncodeErase());
        EXPECT_TRUE(OV5usbIsEraseDone(ReadPacket(client, handle)));
        SendPacket(client, handle, OV5usbEncodeWrite(0, Image(1024)));
        EXPECT_EQ(
            NextEvents(client),
            (std::vector<OV5hidEvent>{{OV5hidEventKind::Detached, handle, kOV5usbVendor, kOV5usbProductNormal, {}}}));
        OV5hidReport report{};
        EXPECT_FALSE(client.GetFeatureReport(handle, 0, report));
    }
}

#else
// Without the Python and simulator definitions, the suite shows one skipped test.
TEST(BeltpackSimulator, NeedsPython) { GTEST_SKIP() << "no Python for the beltpack simulator"; }
#endif

}  // namespace

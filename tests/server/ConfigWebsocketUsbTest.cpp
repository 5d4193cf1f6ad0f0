// The command protocol on the root as the server builds it: the USB devices
// in the status bar, keyed through the device network's encryption commands.
#include <gtest/gtest.h>

#include <string>

#include "OV5hostedConfig.h"
#include "OV5usbDevices.h"
#include "OV5usbModel.h"
#include "Webserver/ConfigWebsocketFixture.h"

namespace {

using ConfigWebsocketTest = ConfigWebsocketFixture<OV5hostedConfig>;

}  // namespace

// ---- USB devices ----

TEST_F(ConfigWebsocketTest, UsbDevicesShowInTheStatusBarAndTakeKeysOverTheProtocol) {
    // The encryption commands are the device network's, as the server wires them.
    ScopedHook<OV5encryptionHooks, OV5commandHookSlots> encryption(protocol.Hooks(),
                                                                   &config->NetworkAttachment().Keys());
    OV5usbModel model(*config, config->ConfigMutex(), nullptr);
    auto report = [&model](unsigned key, int status) {
        unsigned char buffer[64] = {};
        OVtlv tlv(buffer, sizeof buffer, true);
        {
            OVtlv device(key, &tlv);
            OVtlv record(18, &device);
            record.WriteInt(8, status);
        }
        // Runs only after the inner scope has destroyed the nested device and record writers.
        ASSERT_TRUE(tlv.WriteEnd());
        // Reads back just the bytes written, up to the writer's position, and hands them to the
        // model as one report.
        OVtlv reader(buffer, tlv.Position());
        model.HandleTLV(reader);
    };

    // Two devices, one reporting -1: at the next interval the footer counts two in total with one
    // lost, and lists both keys as eight hex digits.
    report(0x00070145, 12);
    report(0x00080146, -1);
    Interval();
    std::string text = second->Take();
    EXPECT_NE(text.find("\"Usb\":{\"total\":2,\"lost\":1}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"keys\":[\"00070145\",\"00080146\"]"), std::string::npos) << text;

    // Creating a key for one address answers the sender with the key file and an "ok" completion,
    // and leaves that device's programming tries at the full count.
    Command(first,
            Msg("[USBDEVICES] encryption create", R"({"Addresses":["00070145"],"Password":"pw","keyName":"Studio"})"));
    text = first->Take();
    EXPECT_NE(text.find("[FILE] encryption key"), std::string::npos) << text;
    EXPECT_NE(text.find(Envelope("[NETWORK] encryption complete", "\"ok\"")), std::string::npos) << text;
    EXPECT_EQ(config->UsbDevices()->FindDeviceByTypeAndSerialKey(0x00070145)->ProgramTriesLeft(),
              OV5usbDevice::kProgramTries);

    // An address with no known device is answered with error code 4 on the "encryption" path.
    Command(first, Msg("[USBDEVICES] encryption remove", R"({"Addresses":["00990145"]})"));
    EXPECT_NE(first->Take().find(R"("errorCode":4,"path":"encryption")"), std::string::npos);

    // A new status from the lost device is pushed as a footer change of "lost" alone, back to 0.
    report(0x00080146, 12);
    Interval();
    text = second->Take();
    EXPECT_NE(text.find("\"Footer\":{\"Usb\":{\"lost\":0}}"), std::string::npos) << text;
}

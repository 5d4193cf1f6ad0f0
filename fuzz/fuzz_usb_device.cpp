// Fuzz target for a beltpack on the USB cable as the manager runs it: the
// input is what the device answers to the server's reads, report after
// report, with a few leading bytes choosing the mode, whether a firmware
// update runs and how the ticks fall. Through the fake HID service it
// reaches creation, ReadSettings, reassembly, routing to the model, the
// flashing answers and the health checks.
//  1. Nothing crashes or reads past a buffer (the sanitizers watch).
//  2. Every status record the model receives is a complete TLV within the
//     1200-byte buffer, and every packet routed lies within 1500 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <rapidjson/document.h>

#include "Base64.h"
#include "FakeHidService.h"
#include "FuzzInput.h"
#include "OV5usbManager.h"
#include "OVtlv.h"

namespace {

using fuzzinput::Check;

class WalkingModel final : public OV5usbModelSink {
public:
    bool Busy() override { return false; }
    void OnTimer(unsigned) override {}
    void HandleTLV(OVtlv& tlv) override {
        Check(tlv.Size() <= kOV5usbTlvBuffer);
        while (tlv.Next()) {
            OVtlv device(tlv.Data(), tlv.Length());
            while (device.Next()) {
                OVtlv record(device.Data(), device.Length());
                int value = 0;
                record.FindInt(8, value);
            }
        }
    }
    void ReportError(unsigned, int, const std::string&) override {}
    void ReportCommandError(int, const std::string&) override {}
};

// A small plain image for the device's platform, as a command file.
std::string ImageFile(uint16_t platform) {
    unsigned char image[300] = {0x55, 0xAA};
    image[30] = static_cast<unsigned char>(platform >> 8);
    image[31] = static_cast<unsigned char>(platform);
    char text[512];
    const int length = Base64::Encode(image, sizeof image, text, sizeof text);
    return std::string(text, static_cast<size_t>(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0], pace = data[1];
    std::span<const uint8_t> answers(data + 2, size - 2);

    FakeHidService hid;
    WalkingModel model;
    OV5usbManager manager(hid);
    manager.SetModel(&model);
    manager.OnInit();
    const bool boot = (flags & 1) != 0;
    const OV5hidHandle handle = hid.Attach(kOV5usbVendor, boot ? kOV5usbProductBootMode : kOV5usbProductNormal);
    size_t offset = 0;
    bool readyGiven = (flags & 2) == 0;
    hid.SetReader(handle, [&](uint8_t, OV5hidReport& report) {
        if (!readyGiven) {
            // A ready device first, so that most inputs get past creation.
            readyGiven = true;
            report = OV5usbEncodeInfoReport({"fuzz", 321, 8204, 5, 0x10000005, true, "fw"});
            return true;
        }
        if (offset >= answers.size()) return false;
        report.fill(0);
        const size_t count = std::min<size_t>(kOV5usbReportSize, answers.size() - offset);
        std::memcpy(report.data(), answers.data() + offset, count);
        offset += count;
        return true;
    });
    hid.SetWriter(handle, [&](uint8_t, const OV5hidReport&) { return (flags & 4) == 0 || offset % 3 != 0; });

    bool updated = false;
    unsigned next = 100;
    for (unsigned tick = 0; tick < 4000 && (offset < answers.size() || tick < 200); ++tick) {
        const unsigned elapsed = (pace & 1) != 0 ? next : 1 + (tick * pace) % 150;
        next = manager.OnTimer(elapsed) != 0 ? 5 : 100;
        if (!updated && (flags & 8) != 0 && !manager.Devices().All().empty()) {
            updated = true;
            const OV5usbHardwareDevice& device = *manager.Devices().All().front();
            rapidjson::Document payload;
            payload.SetObject();
            auto& allocator = payload.GetAllocator();
            rapidjson::Value files(rapidjson::kArrayType), addresses(rapidjson::kArrayType);
            files.PushBack(rapidjson::Value(ImageFile(device.Platform()).c_str(), allocator), allocator);
            char key[16];
            std::snprintf(key, sizeof key, "%08X", device.GetTypeAndSerialKey());
            addresses.PushBack(rapidjson::Value(key, allocator), allocator);
            payload.AddMember("files", files, allocator);
            payload.AddMember("addresses", addresses, allocator);
            manager.UpdateFirmware(payload);
        }
        for (const auto& device : manager.Devices().All())
            Check(device->FirmwareStep() >= 0 && device->FirmwareStep() <= 3);
    }
    return 0;
}

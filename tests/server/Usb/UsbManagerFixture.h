#pragma once
// A USB manager on a fake HID service with one beltpack and a fake model,
// ticked as its thread would tick it by a clock the test advances.
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "FakeBeltpack.h"
#include "FakeUsbModel.h"
#include "OV5usbManager.h"

struct UsbRig {
    UsbRig() {
        manager.SetModel(&model);
        manager.OnInit();
    }
    // Runs the manager's ticks for ms: a period apart, or sooner (at most the
    // fast tick) after one that asked for it, as the timer thread does.
    void Advance(unsigned ms) {
        const unsigned end = now + ms;
        while (now < end) {
            now += next;
            const int quick = manager.OnTimer(next);
            next = quick == 0 ? OV5usbManager::kPeriodMs : std::min<unsigned>(quick, OV5usbManager::kFastTickMs);
        }
    }
    // Runs until the condition holds, at most ms; whether it did.
    template <typename Condition>
    bool AdvanceUntil(Condition condition, unsigned ms) {
        const unsigned end = now + ms;
        while (!condition() && now < end) Advance(1);
        return condition();
    }
    OV5usbHardwareDevice* Device(uint32_t key) { return manager.Devices().FindDeviceBySerialAndType(key); }
    // Plugs the beltpack in and runs to the first detection: its device, or none.
    OV5usbHardwareDevice* Plugged() {
        beltpack.Plug();
        Advance(OV5usbManager::kDetectionMs);
        return Device(beltpack.Key());
    }
    // "[USBDEVICES] update"; without names the files go unnamed.
    void Update(const std::vector<std::string>& files, const std::vector<std::string>& addresses,
                const std::vector<std::string>& names = {}) {
        rapidjson::Document payload(rapidjson::kObjectType);
        auto& allocator = payload.GetAllocator();
        auto array = [&](const std::vector<std::string>& texts) {
            rapidjson::Value values(rapidjson::kArrayType);
            for (const auto& text : texts) values.PushBack(rapidjson::Value(text.c_str(), allocator), allocator);
            return values;
        };
        payload.AddMember("files", array(files), allocator);
        payload.AddMember("addresses", array(addresses), allocator);
        if (!names.empty()) payload.AddMember("names", array(names), allocator);
        manager.UpdateFirmware(payload);
    }

    unsigned now = 0;
    unsigned next = OV5usbManager::kPeriodMs;
    FakeHidService hid;
    FakeUsbModel model{now};
    OV5usbManager manager{hid};
    FakeBeltpack beltpack{hid, now};
};

#pragma once
// A configuration with the USB model joined to it, a hardware side that keeps
// the programming data it is handed, and builders for the messages the
// hardware side sends: {device key: {record: ...}}. The configuration is a
// root of the tests' own (UsbModelFixture) or the server's
// (UsbModelFixtureOn<...> over the hosted root).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FakeRootFixture.h"
#include "OV5usbDevices.h"
#include "OV5usbModel.h"
#include "OV5usbPackets.h"
#include "OV5usbSeams.h"
#include "OVtlv.h"

using UsbBytes = std::vector<unsigned char>;

constexpr unsigned kBeltpackZ = 0x00050141;  // serial 5, type 321
constexpr unsigned kBeltpackZF = 0x00060142;
constexpr unsigned kBeltpackCBRS = 0x00070145;
constexpr unsigned kBeltpackCBRSF = 0x00080146;
constexpr uint32_t kOwnAddress = 0x0A000001;

// What a status record of the hardware side holds.
struct UsbStatusFields {
    std::optional<int> status{};
    std::optional<int> type{};
    std::optional<int> platform{};
    std::optional<int> serial{};
    std::optional<std::string> name{};
    std::optional<std::string> firmware{};
    std::optional<std::string> login{};
    std::optional<uint32_t> address{};
    bool bootFlag = false;
};

inline bool WriteText(OVtlv& tlv, unsigned tag, const std::string& text) {
    return tlv.WriteBlock(tag, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
}

// {key: {record: what fill writes}}.
inline UsbBytes UsbMessage(unsigned key, unsigned record, const std::function<void(OVtlv&)>& fill) {
    UsbBytes buffer(kOV5usbTlvBuffer, 0);
    OVtlv top(buffer.data(), kOV5usbTlvBuffer, true);
    {
        OVtlv device(key, &top);
        OVtlv inner(record, &device);
        if (fill) fill(inner);
    }
    EXPECT_TRUE(top.WriteEnd());
    buffer.resize(top.Position());
    return buffer;
}

inline UsbBytes StatusMessage(unsigned key, const UsbStatusFields& f) {
    return UsbMessage(key, 18, [&](OVtlv& s) {
        if (f.type) s.WriteInt(1, *f.type);
        if (f.platform) s.WriteInt(2, *f.platform);
        if (f.serial) s.WriteInt(3, *f.serial);
        if (f.name) WriteText(s, 4, *f.name);
        if (f.firmware) WriteText(s, 5, *f.firmware);
        if (f.bootFlag) s.WriteInt(6, 1);
        if (f.login) WriteText(s, 7, *f.login);
        if (f.status) s.WriteInt(8, *f.status);
        if (f.address) s.WriteInt(9, static_cast<int>(*f.address));
    });
}

// An information TLV: identity record 1 with what `identity` writes, then `more`.
inline UsbBytes InfoMessage(unsigned key, const std::function<void(OVtlv&)>& identity,
                            const std::function<void(OVtlv&)>& more = nullptr) {
    return UsbMessage(key, 1, [&](OVtlv& info) {
        {
            OVtlv id(1, &info);
            if (identity) identity(id);
        }
        if (more) more(info);
    });
}

inline UsbBytes AckMessage(unsigned key) { return UsbMessage(key, 2, nullptr); }

// The outcome of the device's last update (19): result 0 running, 1 done, 2
// failed; when it ended in seconds since 1970 (0: none).
inline UsbBytes LastUpdateMessage(unsigned key, int result, const std::string& reason = "", int time = 0) {
    return UsbMessage(key, 19, [&](OVtlv& u) {
        u.WriteInt(1, result);
        WriteText(u, 2, reason);
        if (time != 0) u.WriteInt(3, time);
    });
}

// The hardware side: keeps what it is asked to send, with the model's time.
class RecordingHardware : public OV5usbHardwareSink {
public:
    struct Sent {
        unsigned atMs;
        UsbBytes bytes;
    };
    void HandleTLVForUSBDevice(OVtlv& tlv) override {
        sent.push_back({*clock, UsbBytes(tlv.Buffer(), tlv.Buffer() + tlv.Size())});
    }
    const unsigned* clock = nullptr;
    std::vector<Sent> sent;
};

// The programming record (2) under `key` in a message, as its bytes.
inline UsbBytes ProgrammingOf(const UsbBytes& message, unsigned key) {
    OVtlv top(message.data(), static_cast<unsigned>(message.size()));
    if (!top.Find(key, true)) return {};
    OVtlv device(top.Data(), top.Length());
    if (!device.Find(2, true)) return {};
    return UsbBytes(device.Data(), device.Data() + device.Length());
}

// A root of the tests' own holding "UsbDevices".
class UsbFakeRoot : public FakeRootFixture<> {
protected:
    UsbFakeRoot() { config->AddChild(new OV5usbDevices()); }
};

// `Base` holds the root (`config`), applies edits (`Update`) and names the
// connection a front end's command runs for (`Connection`).
template <class Base>
class UsbModelFixtureOn : public Base {
protected:
    using Base::config;
    using Base::Update;

    UsbModelFixtureOn() {
        hardware.clock = &nowMs;
        model.SetHardware(&hardware);
        model.SetOwnAddressTest([](uint32_t address) { return address == kOwnAddress; });
    }

    void Deliver(const UsbBytes& message) {
        OVtlv reader(message.data(), static_cast<unsigned>(message.size()));
        model.HandleTLV(reader);
    }
    void Connect(unsigned key, int status = 12) { Deliver(StatusMessage(key, {.status = status})); }
    // Runs the model's timers in steps of `stepMs` for `totalMs`.
    void Run(unsigned totalMs, unsigned stepMs = 100) {
        for (unsigned done = 0; done < totalMs; done += stepMs) {
            nowMs += stepMs;
            model.OnTimer(stepMs);
        }
    }
    OV5usbDevices* Devices() {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        return model.Devices();
    }
    OV5usbDevice* Device(unsigned key) { return Devices()->FindDeviceByTypeAndSerialKey(key); }
    std::string Field(unsigned key, const char* field) {
        OV5usbDevice* device = Device(key);
        return device != nullptr ? device->FindChildByKey(field)->Value() : "<none>";
    }
    std::vector<unsigned> SentTimes() {
        std::vector<unsigned> times;
        for (const auto& s : hardware.sent) times.push_back(s.atMs);
        return times;
    }
    // Runs `edit` as a front end's command does.
    void AsCommand(const char* json) {
        config->SetCurrentConnection(&commandConnection);
        Update(json);
        config->SetCurrentConnection(nullptr);
    }

    unsigned nowMs = 0;
    RecordingHardware hardware;
    OV5usbModel model{*config, config->ConfigMutex(), [this] { return config->IsBusy(); }};
    typename Base::Connection commandConnection{*config};
};

using UsbModelFixture = UsbModelFixtureOn<UsbFakeRoot>;

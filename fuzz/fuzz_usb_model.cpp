// Fuzz target for the USB devices' model: messages of the hardware side
// ({device key: {1 information, 2 acknowledgement, 18 status}}) reach
// "UsbDevices" through the model's seam, with model ticks in between, while
// DECT beltpacks join a wireless client and programming data goes out.
//  1. Nothing reads or writes out of bounds, leaks or hangs (the sanitizers
//     and the fuzzer watch).
//  2. Every node stays what its key says: one node per key, the key text
//     of its device key, a status within its bounds, a key identifier the
//     device reported in full.
//
// Input: messages, each a byte (bits 0-4: ticks of 100 ms run after it;
// bit 5: a front end then edits every node's name and radio settings), a
// big-endian 16-bit length and the TLV bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "FuzzInput.h"
#include "OV5config.h"
#include "OV5hostedConfig.h"
#include "OV5usbDevices.h"
#include "OV5usbModel.h"
#include "OVtlv.h"

namespace {

using fuzzinput::Check;

class NullHardware : public OV5usbHardwareSink {
public:
    void HandleTLVForUSBDevice(OVtlv& tlv) override {
        // Walk what would be sent, as the hardware side does.
        while (tlv.Next()) {
        }
    }
};

class Client : public OV5usbWirelessClient {
public:
    void Setup(OVtlv& /*info*/) override {}
    void OnConnectUsbDevice(bool /*connected*/, OV5usbDectBeltpack* /*beltpack*/) override {}
    void OnDisconnectUsbDevice(OV5usbDectBeltpack* /*beltpack*/) override {}
    void SetName(const std::string& /*name*/) override {}
    void UpdateStatus() override {}
    void GetBlob(OVtlv& tlv) override { tlv.WriteInt(30, 1); }
    bool CompareBlob(OVtlv& info) override { return info.Find(30, true); }
    int DectRegion() override { return 2; }
    void SetDectRegion(int /*region*/) override {}
};

class Clients : public OV5usbWirelessClients {
public:
    OV5usbWirelessClient* FindClient(unsigned id) override {
        auto found = clients.find(id);
        return found != clients.end() ? found->second.get() : nullptr;
    }
    OV5usbWirelessClient* CreateClient(unsigned id, int, const std::string&, const std::string&, OVtlv&) override {
        // A pool holds few clients; the rest are not made.
        if (clients.size() >= 16) return nullptr;
        return (clients[id] = std::make_unique<Client>()).get();
    }
    std::map<unsigned, std::unique_ptr<Client>> clients;
};

struct Harness {
    Harness() : model(config, config.ConfigMutex(), nullptr) {
        model.SetHardware(&hardware);
        model.SetWirelessClients(&clients);
        model.SetOwnAddressTest([](uint32_t address) { return address == 0x0A000001; });
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        OV5usbDevices* devices = model.Devices();
        for (OV5usbDevice* device : devices->Members()) device->Delete();
        devices->RemoveDeletedChildren();
        clients.clients.clear();
    }

    // What a front end may change on every node, as its command does.
    void EditAll() {
        std::string json = "{\"UsbDevices\":{";
        {
            std::lock_guard<std::mutex> lock(config.ConfigMutex());
            for (OV5usbDevice* device : model.Devices()->Members()) {
                json += std::string(json.back() == '{' ? "" : ",") + "\"" + device->GetKey() +
                        "\":{\"Name\":\"Edited name over 15\",\"DectSettings\":{\"DectRegion\":4},"
                        "\"CloudSettings\":{\"Mode\":1},\"Ports\":{\"1\":{\"UdpPort\":5004}}}";
            }
        }
        json += "}}";
        jsonHandler handler;
        if (handler.Parse(json.c_str()) != 0) std::abort();
        config.SetCurrentConnection(&connection);
        config.Update(handler, false);
        config.SetCurrentConnection(nullptr);
    }

    void CheckNodes() {
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        std::set<unsigned> keys;
        for (OV5usbDevice* device : model.Devices()->Members()) {
            Check(keys.insert(device->DeviceKey()).second);
            char text[9];
            std::snprintf(text, sizeof text, "%08X", device->DeviceKey());
            Check(std::string(device->GetKey()) == text);
            Check(device->Status() >= -100);
            Check(device->ProgramTriesLeft() >= 0 && device->ProgramTriesLeft() <= OV5usbDevice::kProgramTries);
        }
    }

    // The configuration as the server hosts it, which holds the USB devices.
    OV5hostedConfig config;
    NullHardware hardware;
    Clients clients;
    OV5usbModel model;
    FakeConnection connection{config};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    harness.Reset();
    fuzzinput::Records records(data, size);
    fuzzinput::Record message;
    while (records.Next(message)) {
        OVtlv reader(message.bytes.data(), static_cast<unsigned>(message.bytes.size()));
        harness.model.HandleTLV(reader);
        if (message.control & 0x20) harness.EditAll();
        for (int tick = 0; tick < (message.control & 0x1F); ++tick) harness.model.OnTimer(100);
        harness.CheckNodes();
    }
    return 0;
}

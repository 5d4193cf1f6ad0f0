// Fuzz target for the firmware update port: datagrams from a handful of
// senders reach a registry whose items are in boot mode, connected, or
// flashing an image, under the configuration mutex as the update socket's
// thread hands them over, with network ticks in between.
//  1. Nothing reads or writes out of bounds, leaks or hangs (the sanitizers
//     and the fuzzer watch); scan answers are read within the datagram.
//  2. Whatever arrives, the registry stays within its bound of items and no
//     flash writes past the end of its image.
//
// Input: datagrams, each a byte (bits 0-2: sender 10.0.0.1 to 10.0.0.8;
// bits 3-7: ticks of 100 ms run after it), a big-endian 16-bit length and
// the datagram (header included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "FakeUdpSocket.h"
#include "FuzzInput.h"
#include "NetworkHarness.h"
#include "OV5config.h"
#include "OV5devices.h"
#include "OV5network.h"
#include "OV5networkItem.h"
#include "OV5networkSockets.h"
#include "OV5updatePackets.h"

namespace {

using fuzzinput::Check;
using fuzzinput::kSenderBase;

std::vector<unsigned char> Image() {
    std::vector<unsigned char> image(1000, 0x5A);
    image[0] = 0x55;
    image[1] = 0xAA;
    image[30] = 0x20;
    image[31] = 0x0F;
    return image;
}

struct Harness : fuzzinput::NetworkHarness {
    Harness() {
        auto update = fuzzinput::InterfaceSocket();
        updateUdp = update.get();
        updateSocket = std::make_unique<OV5updateSocket>(std::move(update));
        updateSocket->SetInterfaceSocketFactory([] { return std::make_unique<FakeUdpSocket>(); });
        config.NetworkRuntime().updateSocket = updateSocket.get();
        config.CreateNew("Fuzz", 48000, "", "");
    }

    // What an input made goes before it ends: memory an input leaves behind
    // would make the fuzzer look for leaks after every input.
    void Clear() {
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        ClearRegistry();
        updateUdp->ClearSent();
    }

    // The same registry for every input: items in boot mode, connected and
    // flashing at the first senders.
    void Reset() {
        Clear();
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        AddSenderItem(1, OV5networkItemStatus::Boot);
        AddSenderItem(2, OV5networkItemStatus::Connected);
        AddSenderItem(3, OV5networkItemStatus::Boot)->UpdateFirmware(Image());
        AddSenderItem(4, OV5networkItemStatus::Foreign)->UpdateFirmware(Image());
    }

    void Tick(int count) {
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        for (int n = 0; n < count; ++n) config.Network()->OnNetworkTimer(100);
    }

    FakeUdpSocket* updateUdp = nullptr;
    std::unique_ptr<OV5updateSocket> updateSocket;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    harness.Reset();
    fuzzinput::Records records(data, size);
    fuzzinput::Record datagram;
    while (records.Next(datagram, OV5updateSocket::kReceiveCapacity)) {
        OV5_UPDATE_SCAN_ANSWER answer;
        OV5updateDecodeScanAnswer(datagram.bytes, answer);
        {
            std::lock_guard<std::mutex> lock(harness.config.ConfigMutex());
            harness.config.Network()->HandleFirmwarePacket(datagram.bytes, kSenderBase + (datagram.control & 7));
        }
        harness.Tick(datagram.control >> 3);
    }
    {
        std::lock_guard<std::mutex> lock(harness.config.ConfigMutex());
        OV5network& network = *harness.config.Network();
        Check(network.ItemCount() <= OV5network::kMaxItems);
        for (jsObject* child = network.GetFirstChild(); child != nullptr; child = child->GetNext()) {
            auto* item = jsCast<OV5networkItem>(child);
            if (item != nullptr && item->Firmware().HasImage()) Check(item->Firmware().Position() < 1000 + 256);
        }
    }
    harness.Clear();
    return 0;
}

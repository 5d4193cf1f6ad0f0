// Fuzz target for the registry behind the network socket: datagrams from a
// handful of senders reach a registry that holds items in several states
// (verifying, connected, foreign, saved), optionally with a join running or
// while following a master, through the socket's own handler under the
// configuration mutex, with network ticks in between.
//  1. Nothing reads or writes out of bounds, leaks or hangs (the sanitizers
//     and the fuzzer watch).
//  2. Whatever arrives, the items and the other configurations stay within
//     their bounds.
//
// Input: one byte of flags (bit 0: a join from 10.0.0.5 runs, bit 1: this
// server follows a master, bit 2: with a hold-off), then datagrams, each a
// byte (bits 0-2: sender 10.0.0.1 to 10.0.0.8; bits 3-7: ticks of 25 ms run
// after it), a big-endian 16-bit length and the packet (after the magic).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "FuzzInput.h"
#include "NetworkHarness.h"
#include "OV5clients.h"
#include "OV5config.h"
#include "OV5devices.h"
#include "OV5network.h"
#include "OV5networkItem.h"
#include "OV5networkSockets.h"
#include "OV5otherConfigs.h"

namespace {

using fuzzinput::Check;
using fuzzinput::kSenderBase;

constexpr uint32_t kJoinTarget = 0x0A000005;

struct Harness : fuzzinput::NetworkHarness {
    Harness() {
        socket->SetHandler(&config.NetworkPackets(), &config.ConfigMutex());
        config.CreateNew("Fuzz", 48000, "", "");
    }

    // The same registry for every input: items in four states at the first
    // senders, nothing else left over from the input before.
    void Reset(uint8_t flags) {
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        for (jsObject* collection : {config.FindChildByKey("OtherConfigs"), config.FindChildByKey("Clients")})
            for (jsObject* child = collection->GetFirstChild(); child != nullptr; child = child->GetNext())
                if (jsCast<OV5otherConfig>(child) != nullptr || jsCast<OV5client>(child) != nullptr) child->Delete();
        ClearRegistry();
        OV5network& network = *config.Network();

        OV5networkRuntime& runtime = config.NetworkRuntime();
        runtime.found = {};
        runtime.join.state = OV5joinState::Idle;
        runtime.join.address = 0;
        runtime.masterLink = (flags & 2) != 0;
        runtime.holdOffMs = (flags & 4) != 0 ? 1000 : 0;

        const uint64_t own = network.OwnConfigId();
        AddSenderItem(1, OV5networkItemStatus::Verifying, own);
        AddSenderItem(2, OV5networkItemStatus::Connected, own);
        AddSenderItem(3, OV5networkItemStatus::Foreign, 0x1122334455667788ull);
        AddSenderItem(4, OV5networkItemStatus::Saved);
        if ((flags & 1) != 0) network.Join(kJoinTarget, 0x1122334455667788ull, {});
    }

    void Tick(int count) {
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        for (int n = 0; n < count; ++n) config.Network()->OnNetworkTimer(25);
        std::vector<unsigned char> image;
        // Loading an image is the network thread's; the fuzzer's images are dropped.
        config.Network()->TakeJoinImage(image);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    if (size == 0) return 0;
    harness.Reset(data[0]);
    fuzzinput::Records records(data + 1, size - 1);
    fuzzinput::Record packet;
    while (records.Next(packet, kOV5networkMaxPacket)) {
        harness.socket->HandlePacket(packet.bytes, kSenderBase + (packet.control & 7));
        harness.Tick(packet.control >> 3);
    }
    std::lock_guard<std::mutex> lock(harness.config.ConfigMutex());
    Check(harness.config.Network()->ItemCount() <= OV5network::kMaxItems);
    auto* others = jsCast<OV5otherConfigs>(harness.config.FindChildByKey("OtherConfigs"));
    Check(others != nullptr && others->ConfigCount() <= OV5otherConfigs::kMaxConfigs);
    return 0;
}

#pragma once
// The configuration of the fuzz targets of the device network, hosting the
// registry as the server does: its network socket on a fake with one
// interface, 10.0.0.254/24, items registered for the senders the inputs
// name, and the clearing of what an input left in the registry.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "FakeUdpSocket.h"
#include "OV5devices.h"
#include "OV5hostedConfig.h"
#include "OV5network.h"
#include "OV5networkItem.h"
#include "OV5networkSockets.h"

namespace fuzzinput {

// The first of the senders an input names (10.0.0.1); the others follow it.
constexpr uint32_t kSenderBase = 0x0A000001;

// A fake socket on the harness's interface.
inline std::unique_ptr<FakeUdpSocket> InterfaceSocket() {
    auto fake = std::make_unique<FakeUdpSocket>();
    fake->SetInterfaces({{0x0A0000FE, 0xFFFFFF00}});
    return fake;
}

struct NetworkHarness {
    NetworkHarness() {
        auto fake = InterfaceSocket();
        udp = fake.get();
        socket = std::make_unique<OV5networkSocket>(std::move(fake));
        config.SetNetworkSocket(socket.get());
    }

    // Registers an item for the n-th sender (from 1), as the network socket's
    // thread would; the caller holds the configuration mutex.
    OV5networkItem* AddSenderItem(int n, OV5networkItemStatus status, uint64_t configId = 0) {
        char key[18];
        std::snprintf(key, sizeof key, "02-00-00-00-00-%02X", n);
        OV5network& network = *config.Network();
        return network.AddChild(new OV5networkItem(key, kSenderBase + n - 1, configId, &network, status));
    }

    // Removes the registry's items (and whatever else was deleted) with the
    // devices they brought, and forgets what was sent; the caller holds the
    // configuration mutex.
    void ClearRegistry() {
        OV5network& network = *config.Network();
        for (jsObject* child = network.GetFirstChild(); child != nullptr; child = child->GetNext())
            if (jsCast<OV5networkItem>(child) != nullptr) child->Delete();
        config.RemoveDeletedChildren();
        config.Devices()->ClearDevices();
        udp->ClearSent();
    }

    OV5hostedConfig config;
    FakeUdpSocket* udp = nullptr;
    std::unique_ptr<OV5networkSocket> socket;
};

}  // namespace fuzzinput

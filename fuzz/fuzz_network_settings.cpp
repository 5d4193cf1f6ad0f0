// Fuzz target for what a device tells its network item of its settings and
// its key: the network information TLV ('n' answer) and the key report
// (command 300B), read into a network item.
//  1. No reader goes past the bytes it is given (the sanitizers watch).
//  2. Whatever a datagram makes stays within the bounds: ports and interfaces.
//  3. The settings read back are written again within one TLV payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzInput.h"
#include "OV5cloudSettings.h"
#include "OV5networkInterfaces.h"
#include "OV5networkItem.h"
#include "OV5packets.h"

namespace {

using fuzzinput::Check;

int CountOfType(jsObject* node, const char* type) {
    int count = 0;
    for (jsObject* child = node->GetFirstChild(); child != nullptr; child = child->GetNext())
        if (child->GetTypeName() == type) ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> bytes(data, data + size);
    OV5networkItem item("00-11-22-33-44-55", 0, 0, nullptr, OV5networkItemStatus::Connected);

    OV5_RECEIVED_PACKET packet;
    packet.header.type = static_cast<uint8_t>(OV5packetType::NetworkInfo);
    packet.header.flags = static_cast<uint8_t>(OV5packetSub::Answer);
    packet.payload = std::span<const unsigned char>(bytes);
    item.HandleDevicePacket(packet);
    Check(CountOfType(item.FindChildByKey("Ports"), _jsTYPE_OV5remoteConnectionSettings) <= OV5cloudPorts::kMaxPorts);
    Check(CountOfType(item.FindChildByKey("Interfaces"), _jsTYPE_OV5networkInterfaceSettings) <=
          OV5networkInterfaces::kMaxInterfaces);

    std::vector<unsigned char> written(kOV5tlvPayloadArea);
    Check(item.NetworkSettingsTlv(written.data(), static_cast<unsigned>(written.size())) <= written.size());

    std::vector<unsigned char> report(bytes);
    item.OnCommandReceived(OV5networkItem::kKeyCommand, report.empty() ? nullptr : report.data(),
                           static_cast<unsigned>(report.size()));
    return 0;
}

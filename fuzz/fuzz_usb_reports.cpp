// Fuzz target for what a USB beltpack sends: a sequence of 62-byte feature
// reports goes through the reassembly, and every packet that comes out
// through the decoders, the way the hardware side walks them. The socket
// frames of the simulated HID service are decoded from the same bytes.
//  1. No decoder reads past the bytes it is given (the sanitizers watch).
//  2. A reassembled packet agrees with its header and is at most 1500 bytes;
//     a packet's TLV lies within its payload and a wrapped TLV within 1200 bytes.
//  3. Information reports encode back to the bytes the server reads of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "OV5hidSimProtocol.h"
#include "OV5usbPackets.h"

namespace {

using fuzzinput::Check;

void WalkPacket(const std::vector<unsigned char>& packet) {
    OV5_USB_PACKET_HDR header;
    Check(OV5usbDecodePacketHeader(packet, header));
    Check(packet.size() == OV5_USB_PACKET_HDR::kSize + header.payloadLength && packet.size() <= kOV5usbMaxPacket);
    std::span<const unsigned char> tlv;
    if (OV5usbPacketTlv(packet, tlv)) {
        Check(tlv.data() >= packet.data() + OV5_USB_PACKET_HDR::kTlvOffset);
        Check(tlv.data() + tlv.size() <= packet.data() + packet.size());
        std::vector<unsigned char> wrapped;
        if (OV5usbWrapDeviceTlv(0x00050141, header.type, tlv, wrapped)) Check(wrapped.size() <= kOV5usbTlvBuffer);
        OV5usbDecodeDeviceInfo(tlv);
    }
    OV5usbIsEraseDone(packet);
    OV5usbDecodeWriteAck(packet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OV5usbReassembly reassembly;
    for (size_t offset = 0; offset < size; offset += kOV5usbReportSize) {
        OV5usbReport report{};
        std::memcpy(report.data(), data + offset, std::min<size_t>(kOV5usbReportSize, size - offset));
        OV5_USB_INFO_REPORT info;
        if (OV5usbDecodeInfoReport(report, info) && info.hasFirmware) {
            // What was read of the texts lies within their fields and writes back there.
            const OV5usbReport again = OV5usbEncodeInfoReport(info);
            // (bytes 26 and 27 are not used)
            Check(std::memcmp(again.data() + 20, report.data() + 20, 6) == 0);
            Check(std::memcmp(again.data() + 28, report.data() + 28, 4) == 0);
            Check(info.name.size() <= 15 && info.firmwareName.size() <= 24);
        }
        OV5usbDecodeBootInfoReport(report);
        if (reassembly.Add(report)) WalkPacket(reassembly.Take());
    }

    std::span<const unsigned char> stream(data, size);
    while (!stream.empty()) {
        OV5_HIDSIM_MESSAGE message;
        size_t consumed = 0;
        const auto result = OV5hidSimDecode(stream, message, consumed);
        if (result == OV5hidSimDecoded::Incomplete || result == OV5hidSimDecoded::Broken) break;
        Check(consumed > 0 && consumed <= stream.size());
        if (result == OV5hidSimDecoded::Message) {
            const auto frame = OV5hidSimEncode(message);
            Check(frame.size() == consumed && std::memcmp(frame.data(), stream.data(), consumed) == 0);
        }
        stream = stream.subspan(consumed);
    }
    return 0;
}

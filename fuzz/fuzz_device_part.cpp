// Fuzz target for the parts of a configuration-server packet and the device
// link that consumes them.
//  1. The input is walked as a list of parts the way a network item walks a
//     packet: each decoded part must lie within the input, carry exactly the
//     data its length byte names and encode back to the same bytes.
//  2. Every decoded part is handed to a device (its id forced to the
//     device's), interleaved with the device's own parts and its timer, so the
//     link state machine sees arbitrary handshakes, data, acknowledges and
//     send-wait requests; its parts must always fit the room they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "OV5device.h"
#include "OV5devicePart.h"

namespace {

using fuzzinput::Check;

constexpr unsigned kDeviceId = 0x01020304;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OV5device device(kDeviceId, 257, "Beltpack Y");
    device.InitializeFlags();

    const uint8_t* at = data;
    const uint8_t* end = data + size;
    while (at < end) {
        OV5_CONFIG_SERVER_DEVICE_PART part;
        const char* error = nullptr;
        const unsigned consumed = DecodeDevicePart(at, end, part, &error);
        if (consumed == 0) {
            Check(error != nullptr);
            break;
        }
        Check(consumed <= static_cast<size_t>(end - at));
        Check(part.data.size() == at[5]);
        Check(consumed >= OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize + part.data.size());

        std::vector<unsigned char> encoded(OV5devicePartSize(static_cast<unsigned>(part.data.size())));
        Check(EncodeDevicePart(part, encoded.data(), static_cast<unsigned>(encoded.size())) == encoded.size());
        Check(std::memcmp(encoded.data(), at, OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize + part.data.size()) == 0);

        // The sequence byte also steers the device between parts.
        const unsigned room = 8u + part.sequence * 5u;
        const unsigned elapsed = part.acknowledge * 10u;
        part.deviceId = kDeviceId;
        Check(device.OnDeviceData(part));
        OV5_CONFIG_SERVER_DEVICE_PART out;
        const unsigned measured = device.GetDeviceData(nullptr, room);
        const unsigned written = device.GetDeviceData(&out, room);
        Check(measured + OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize <= room || measured == 0);
        if (written != 0) {
            Check(written + OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize <= room);
            Check(written == OV5devicePartSize(static_cast<unsigned>(out.data.size())));
            Check(out.data.size() <= device.Stream().Capacity());
        }
        device.OnDeviceTimer(elapsed);
        at += consumed;
    }
    return 0;
}

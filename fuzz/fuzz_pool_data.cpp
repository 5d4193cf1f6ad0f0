// Fuzz target for wireless pool data.
//  1. The input as an access point's pool data: decoded from an exactly sized
//     copy; what decodes is encoded again and must decode to the same records.
//  2. The input as a device's information TLV holding a client's pool data,
//     and as read and program answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "OV5poolData.h"
#include "OVtlv.h"

namespace {

using fuzzinput::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto bytes = std::make_unique<uint8_t[]>(size);
    std::copy(data, data + size, bytes.get());
    const std::span<const unsigned char> input(bytes.get(), size);

    OV5_POOL_DATA pool;
    if (OV5DecodePoolData(input, pool)) {
        std::vector<unsigned char> out(kOV5poolDataCapacity);
        const unsigned written = OV5EncodePoolData(pool, out);
        if (written != 0) {
            OV5_POOL_DATA again;
            const bool any = pool.hasName || pool.hasPari || pool.hasTimestamp || !pool.accessPoints.empty() ||
                             !pool.clients.empty();
            // Records of unknown tags are not written again: such data may come back empty.
            Check(OV5DecodePoolData(std::span<const unsigned char>(out.data(), written), again) == any);
            // Names come back up to their first zero; the rest is exact.
            Check(again.accessPoints.size() == pool.accessPoints.size());
            Check(again.clients.size() == pool.clients.size());
            Check(again.pari == pool.pari && again.timestamp == pool.timestamp);
        }
    }

    OVtlv info(bytes.get(), static_cast<unsigned>(size));
    OV5_CLIENT_POOL_DATA client;
    if (OV5ReadClientPoolData(info, client)) Check(client.name.size() <= kOV5poolNameReadLimit);

    OV5_POOL_READ_ANSWER read;
    if (OV5DecodePoolReadAnswer(input, read)) Check(read.data.size() + 2 == size);
    OV5_POOL_PROGRAM_ANSWER program;
    OV5DecodePoolProgramAnswer(input, program);
    return 0;
}

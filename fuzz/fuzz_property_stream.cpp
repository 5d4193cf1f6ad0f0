// Fuzz target for property streams.
//  1. The input is decoded by a handler whose owner accepts or defers records
//     pseudo-randomly; a deferred record must come back unchanged on the next
//     call, and every callback's data must lie in readable memory.
//  2. The input, taken as a script of AddProperty/AddCommand calls into a small
//     buffer, must decode back to exactly the records that were accepted;
//     refused appends must leave the buffer unchanged.
#include "FuzzInput.h"
#include "OV5propertyStream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using fuzzinput::Check;

// One decoded record: for a property, number is the address and value either the plain value or
// the count of data bytes; for a command, number is the command and value its length. The
// defaulted comparison covers all four fields, so both the deferral check and the final list
// comparison compare the data bytes too.
struct Event {
    bool command;
    unsigned number;
    int value;
    std::vector<uint8_t> data;
    bool operator==(const Event&) const = default;
};

class FuzzHandler : public OV5propertyStreamHandler {
public:
    // The low bit is forced on, so a zero seed still gives a nonzero starting state.
    explicit FuzzHandler(uint32_t seed) : m_State(seed | 1) {}

    std::vector<Event> accepted;
    bool hasDeferred = false;
    Event deferred{};

    bool OnPropertyReceived(unsigned address, int value, unsigned char* data) override {
        // A property brings data only when its value is a positive byte count, which is why value
        // serves as the copy length.
        Check(data == nullptr || value > 0);
        return Take({false, address, value, data ? std::vector<uint8_t>(data, data + value) : std::vector<uint8_t>()});
    }
    bool OnCommandReceived(unsigned command, unsigned char* data, unsigned length) override {
        // A command's data pointer and length are null and zero together, never one without the
        // other.
        Check((data == nullptr) == (length == 0));
        Check(command <= 0xFFFF);
        return Take({true, command, static_cast<int>(length),
                     data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>()});
    }

private:
    // Any record offered while one is deferred must equal it, because a refusal asks the decoder
    // to offer the same record again. A linear congruential step then defers when the state's
    // upper bits are divisible by three, so roughly one record in three is refused once.
    bool Take(Event event) {
        if (hasDeferred) Check(event == deferred);
        m_State = m_State * 1103515245u + 12345u;
        if ((m_State >> 16) % 3 == 0) {
            hasDeferred = true;
            deferred = std::move(event);
            return false;
        }
        hasDeferred = false;
        accepted.push_back(std::move(event));
        return true;
    }

    uint32_t m_State;
};

void DecodeWithDeferrals(const uint8_t* data, size_t size) {
    // The seed is the first two bytes read big-endian, for example 0x12 and 0x34 give 0x1234;
    // shorter inputs use 7.
    uint32_t seed = size >= 2 ? uint32_t(data[0]) << 8 | data[1] : 7;
    FuzzHandler handler(seed);
    {
        // Exactly sized copy that is gone before decoding starts.
        auto copy = std::make_unique<uint8_t[]>(size);
        std::copy(data, data + size, copy.get());
        handler.StartPacket(copy.get(), static_cast<unsigned>(size));
    }
    // Each call either finishes or defers; a deferral needs 1 in 3 odds.
    for (unsigned calls = 0; !handler.HandlePacketNext(); ++calls) {
        // A false return must leave a refused record pending and the handler busy; the call bound
        // stops a decoder that never finishes.
        Check(handler.hasDeferred && !handler.IsIdle());
        Check(calls < 100000);
    }
    // Finishing returns the handler to idle with its current address reset to zero.
    Check(handler.IsIdle() && handler.CurrentAddress() == 0);
}

// Decodes without deferral.
class CollectingHandler : public OV5propertyStreamHandler {
public:
    std::vector<Event> events;
    bool OnPropertyReceived(unsigned address, int value, unsigned char* data) override {
        events.push_back(
            {false, address, value, data ? std::vector<uint8_t>(data, data + value) : std::vector<uint8_t>()});
        return true;
    }
    bool OnCommandReceived(unsigned command, unsigned char* data, unsigned length) override {
        events.push_back({true, command, static_cast<int>(length),
                          data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>()});
        return true;
    }
};

void EncodeAndDecode(const uint8_t* data, size_t size) {
    if (size < 2) return;
    // The pattern byte is i*7 truncated; 600 bytes cover counts up to 255 and command lengths up
    // to 510.
    static uint8_t payload[600];
    for (unsigned i = 0; i < sizeof payload; ++i) payload[i] = static_cast<uint8_t>(i * 7);

    size_t at = 0;
    // Once the input is used up, every read yields zero, so a trailing operation still runs with
    // zero operands.
    auto next = [&]() -> uint32_t { return at < size ? data[at++] : 0; };
    // The capacity comes from two input bytes, so it is at most 255*4+255 = 1275.
    OV5propertyStreamBuffer buffer(next() * 4 + next());
    std::vector<Event> expected;
    unsigned address = 0;
    while (at < size) {
        uint8_t op = static_cast<uint8_t>(next());
        unsigned lengthBefore = buffer.Length();
        unsigned addressBefore = buffer.CurrentAddress();
        bool added = false;
        // The low two bits choose the operation: 0 or 1 a plain property, 2 a property with data,
        // 3 a command.
        switch (op & 3) {
            case 0:
            case 1: {
                // Near or far address; value of 1 to 4 bytes.
                address = (op & 4) ? address + next() % 32 : (next() << 24 | next() << 16 | next() << 8 | next());
                // The 32-bit value is arithmetic-shifted right by 0 to 31 bits, so it needs
                // anywhere from one to four bytes and may be negative.
                int value = static_cast<int>(next() << 24 | next() << 16 | next() << 8 | next()) >> (next() % 32);
                added = buffer.AddProperty(address, value, nullptr);
                if (added) expected.push_back({false, address, value, {}});
                break;
            }
            case 2: {
                address += next() % 24;
                int count = static_cast<int>(next());
                if (op & 8) count -= 128;  // also out of range
                added = buffer.AddProperty(address, count, payload);
                // Counts of zero or below may still be accepted, but no decoded record is expected
                // for them.
                if (added && count > 0)
                    expected.push_back({false, address, count, std::vector<uint8_t>(payload, payload + count)});
                break;
            }
            default: {
                unsigned command = next() << 8 | next();
                if (op & 4) command |= next() << 16;
                unsigned length = (op & 8) ? next() * 2 : next() % 6;
                const uint8_t* bytes = (op & 16) ? payload : nullptr;
                added = buffer.AddCommand(command, bytes, length);
                if (added) {
                    // Without a data pointer the decoder reports a zero length, so the expected
                    // record carries no bytes.
                    unsigned carried = bytes ? length : 0;
                    expected.push_back(
                        {true, command, static_cast<int>(carried), std::vector<uint8_t>(payload, payload + carried)});
                }
                break;
            }
        }
        if (!added) Check(buffer.Length() == lengthBefore && buffer.CurrentAddress() == addressBefore);
        Check(buffer.Length() <= buffer.Capacity());
    }

    CollectingHandler handler;
    handler.StartPacket(buffer.Data(), buffer.Length());
    // This handler never refuses, so one call must decode the whole buffer.
    Check(handler.HandlePacketNext());
    Check(handler.events == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DecodeWithDeferrals(data, size);
    EncodeAndDecode(data, size);
    return 0;
}

// Fuzz target for OVtlv.
//  1. The input, read as a container: Next() through and past end marks, Find()
//     for tags taken from the input, ReadInt and nested readers.
//  2. The input, taken as a script of write operations (blocks, integers,
//     nested children, growing) into a small exactly sized buffer; the result
//     must read back as exactly the records whose writes succeeded, and failed
//     writes must leave the position unchanged.
//  3. The input read as the settings' configuration information block.
#include "FuzzInput.h"
#include "OV5settingsRecords.h"
#include "OVtlv.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using fuzzinput::Check;

// Walks a container read from arbitrary bytes.
void ReadAnything(OVtlv& tlv, const uint8_t* input, size_t size, unsigned depth) {
    unsigned records = 0;
    while (tlv.Next() && records < 1000) {
        ++records;
        Check(tlv.Position() <= tlv.Size());
        Check(tlv.Data() >= tlv.Buffer() && tlv.Data() + tlv.Length() <= tlv.Buffer() + tlv.Size());
        int value = 0;
        tlv.ReadInt(value);
    }
    // Keep going past end marks and rewinds.
    for (unsigned i = 0; i < 64; ++i) {
        tlv.Next();
        Check(tlv.Position() <= tlv.Size());
    }
    // Fewer lookups deeper down keep the nesting from growing exponentially.
    const size_t lookups = depth == 0 ? 8 : depth == 1 ? 3 : 1;
    for (size_t i = 0; i + 1 < size && i < 2 * lookups; i += 2) {
        unsigned tag = input[i] % 32;
        bool fromStart = input[i + 1] & 1;
        if (tlv.Find(tag, fromStart)) {
            Check(tlv.Tag() == tag);
            Check(tlv.Data() + tlv.Length() <= tlv.Buffer() + tlv.Size());
        }
        if (depth < 4) {
            OVtlv child(tag, &tlv);
            Check(child.Size() == 0 ||
                  (child.Buffer() >= tlv.Buffer() && child.Buffer() + child.Size() <= tlv.Buffer() + tlv.Size()));
            ReadAnything(child, input + i + 2, size - i - 2, depth + 1);
        }
    }
}

// What the writer produced, as a reader should see it.
struct ModelRecord {
    unsigned tag;
    std::vector<uint8_t> data;          // plain records
    std::vector<ModelRecord> children;  // nested records
    bool nested = false;
    bool isInt = false;
    int value = 0;
};

struct Script {
    const uint8_t* bytes;
    size_t size;
    size_t at = 0;
    bool Done() const { return at >= size; }
    uint8_t Byte() { return at < size ? bytes[at++] : 0; }
};

struct Storage {
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    uint8_t* Allocate(unsigned size) {
        blocks.push_back(std::make_unique<uint8_t[]>(size));
        return blocks.back().get();
    }
};

void WriteScript(OVtlv& tlv, Script& script, unsigned depth, std::vector<ModelRecord>& model, Storage& storage) {
    static const uint8_t payload[300] = {1, 2, 3, 4, 5, 6, 7, 8};
    while (!script.Done()) {
        uint8_t op = script.Byte();
        unsigned tag = script.Byte();
        if (op & 0x80) tag = tag << 8 | script.Byte();
        if (op & 0x40) tag = tag << 16 | script.Byte();
        unsigned before = tlv.Position();
        bool written = false;
        switch (op & 0x07) {
            case 0: {
                unsigned length = script.Byte();
                if (op & 0x20) length = length * 2 + 40;
                if (length > sizeof payload) length = sizeof payload;
                written = tlv.WriteBlock(tag, payload, length);
                if (written) model.push_back({tag, std::vector<uint8_t>(payload, payload + length), {}, false});
                break;
            }
            case 1: {
                int value = static_cast<int>(uint32_t(script.Byte()) << 24 | uint32_t(script.Byte()) << 16 |
                                             uint32_t(script.Byte()) << 8 | script.Byte());
                value >>= script.Byte() % 32;
                written = tlv.WriteInt(tag, value);
                if (written) model.push_back({tag, {}, {}, false, true, value});
                break;
            }
            case 2:
                written = tlv.WriteHeader(tag, 0);
                if (written) model.push_back({tag, {}, {}, false});
                break;
            case 3:
                if (depth < 4) {
                    ModelRecord record{tag, {}, {}, true};
                    {
                        OVtlv child(tag, &tlv);
                        Check(child.Size() <= tlv.Size());
                        WriteScript(child, script, depth + 1, record.children, storage);
                    }
                    written = tlv.Position() != before;
                    if (written) model.push_back(record);
                }
                break;
            case 5:
                if (depth > 0) return;  // back to the parent
                continue;
            case 4:
                if (depth == 0) {
                    unsigned newSize = tlv.Size() + script.Byte() + 1;
                    uint8_t* grown = storage.Allocate(newSize);
                    unsigned char* old = tlv.IncreaseBuffer(grown, newSize);
                    Check(old != grown && tlv.Buffer() == grown && tlv.Size() == newSize);
                }
                continue;
            default: continue;
        }
        if (!written) Check(tlv.Position() == before);
        Check(tlv.Position() < tlv.Size() || (tlv.Size() == 0 && tlv.Position() == 0));
    }
}

void Compare(OVtlv& reader, const std::vector<ModelRecord>& model) {
    for (const auto& record : model) {
        Check(reader.Next());
        Check(reader.Tag() == record.tag);
        if (record.nested) {
            OVtlv child(reader.Data(), reader.Length());
            Compare(child, record.children);
        } else if (record.isInt) {
            int value = 0;
            Check(reader.ReadInt(value) && value == record.value);
        } else {
            Check(reader.Length() == record.data.size());
            Check(std::equal(record.data.begin(), record.data.end(), reader.Data()));
        }
    }
    Check(!reader.Next());
}

void WriteAndReadBack(const uint8_t* input, size_t size) {
    if (size < 1) return;
    Storage storage;
    unsigned capacity = input[0];
    uint8_t* buffer = storage.Allocate(capacity);
    OVtlv writer(buffer, capacity, true);
    Script script{input + 1, size - 1};
    std::vector<ModelRecord> model;
    while (!script.Done()) WriteScript(writer, script, 0, model, storage);

    OVtlv reader(writer.Buffer(), writer.Position(), false);
    Compare(reader, model);
}

}  // namespace

namespace {

// The configuration information block read from the input stops within it,
// and what was read writes out and reads back the same.
void ReadSettingsInformation(const uint8_t* bytes, size_t size) {
    OV5settingsInformation read;
    const OV5decodeStop stop = OV5readSettingsInformation(std::span<const unsigned char>(bytes, size), read);
    Check(stop.offset <= size);
    std::vector<unsigned char> buffer(read.name.size() + 64);
    OVtlv tlv(buffer.data(), static_cast<unsigned>(buffer.size()), true);
    Check(OV5writeSettingsInformation(tlv, read));
    OV5settingsInformation back;
    Check(OV5readSettingsInformation(std::span<const unsigned char>(buffer.data(), tlv.Position()), back).complete);
    Check(back.identity == read.identity && back.multicastAddress == read.multicastAddress && back.name == read.name &&
          back.binaryTimestamp == read.binaryTimestamp && back.sampleRate == read.sampleRate &&
          back.techPincode == read.techPincode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly sized copy so that any overread is caught.
    auto bytes = std::make_unique<uint8_t[]>(size);
    std::copy(data, data + size, bytes.get());
    OVtlv reader(static_cast<const unsigned char*>(bytes.get()), static_cast<unsigned>(size));
    ReadAnything(reader, data, size, 0);

    WriteAndReadBack(data, size);
    ReadSettingsInformation(bytes.get(), size);
    return 0;
}

/*
 * Turns the assigned properties below a jsObject node into TLV records and back. The writer walks
 * property addresses upward from the node's own address, tags each record with its distance from
 * that address plus one, and lets WriteProperty choose integer, binary or text form. The reader
 * maps each tag back to an address and sets integer value nodes.
 */
#include "OV5propertyRecords.h"

#include <cstdint>
#include <string>

#include "OV5binaryRecords.h"
#include "OV5storedText.h"
#include "OVtlv.h"
#include "jsObject.h"

namespace {

// Longest binary form a node that prefers it may give.
constexpr int kMaxDataLength = 256;

// One property record; false when it was due but did not fit.
bool WriteProperty(jsObject* property, unsigned tag, OVtlv* tlv, bool& written) {
    written = false;
    if (property->UseDataNotString()) {
        unsigned char data[kMaxDataLength];
        const int length = property->GetData(data, kMaxDataLength);
        // No binary form to give: the property is skipped, which does not stop the writing.
        if (length <= 0) return true;
        written = tlv->WriteBlock(tag, data, static_cast<unsigned>(length));
        return written;
    }
    if (property->IsValue()) {
        written = tlv->WriteInt(tag, property->GetInt(0));
        return written;
    }
    if (property->IsString()) {
        // Texts are held JSON-escaped; devices get the characters themselves.
        const std::string text = OV5unescapeStoredText(property->Value());
        // An over-long text is left out, but later properties are still written.
        if (text.size() > kMaxTextLength) return true;
        written = OV5binaryWriteText(tlv, tag, text.c_str());
        return written;
    }
    return true;
}

}  // namespace

int OV5binaryObjectWriteToTlv(jsObject* node, OVtlv* tlv) {
    if (node == nullptr || tlv == nullptr) return 0;
    const unsigned base = node->GetPropertyAddress();
    if (base == kNoPropertyAddress) return 0;
    int records = 0;
    // Example: node address 0x200 and a property at 0x203 give tag 4. At the address just below
    // the sentinel the loop ends directly rather than searching from address + 1, which is the
    // sentinel.
    for (unsigned address = node->FindNextPropertyAddress(base); address != kNoPropertyAddress;
         address = address == kNoPropertyAddress - 1 ? kNoPropertyAddress
                                                     : node->FindNextPropertyAddress(address + 1)) {
        jsObject* property = node->GetObjectByPropertyAddress(address);
        if (property->IsEmpty() || property->IsUnassigned()) continue;
        bool written = false;
        // The first record that does not fit ends the loop; the records already written stay in
        // tlv.
        if (!WriteProperty(property, address - base + 1, tlv, written)) break;
        if (written) ++records;
    }
    return records;
}

int OV5binaryObjectReadFromTlv(jsObject* node, OVtlv* tlv) {
    if (node == nullptr || tlv == nullptr) return 0;
    const unsigned base = node->GetPropertyAddress();
    if (base == kNoPropertyAddress) return 0;
    // A separate reader walks tlv's bytes, so tlv's own read position is not moved.
    OVtlv reader(static_cast<const unsigned char*>(tlv->Buffer()), tlv->Size());
    int set = 0;
    while (reader.Next()) {
        // Summed in 64 bits so a large tag cannot wrap round; addresses at or past the sentinel
        // are skipped.
        const std::uint64_t address = std::uint64_t(base) + reader.Tag() - 1;
        if (address >= kNoPropertyAddress) continue;
        jsObject* property = node->GetObjectByPropertyAddress(static_cast<unsigned>(address));
        int value = 0;
        // Only integer value nodes are set; an empty record fails ReadInt and is skipped.
        if (property->IsEmpty() || !property->IsValue() || !reader.ReadInt(value)) continue;
        property->SetInt(value);
        ++set;
    }
    return set;
}

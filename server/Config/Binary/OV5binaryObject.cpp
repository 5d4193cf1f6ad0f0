/*
 * Turns the configuration's compiled image into Base64 text and back for the "Binary" node, and
 * writes or reads the generic property records that map a node's property addresses to TLV tags.
 * Value encodes the image held by the configuration root; SetString decodes a text, checks it as
 * an image and hands the bytes to the root. WriteProperty picks the record form of one property:
 * its data when it prefers that, an integer for value nodes, or the unescaped characters for
 * texts.
 */
#include "OV5binaryObject.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Base64.h"
#include "OV5binaryRecords.h"
#include "OV5config.h"
#include "OV5numberedCollection.h"
#include "OVtlv.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5binaryObject = "OV5binaryObject";

namespace {

// Longest binary form a node that prefers it may give.
constexpr int kMaxDataLength = 256;

// One property record; false when it was due but did not fit.
bool WriteProperty(jsObject* property, unsigned tag, OVtlv* tlv, bool& written) {
    // written tells the caller whether a record was added; a skipped property returns true with
    // written false, so the caller goes on without counting it.
    written = false;
    if (property->UseDataNotString()) {
        unsigned char data[kMaxDataLength];
        const int length = property->GetData(data, kMaxDataLength);
        // An empty or failed data form is skipped, not treated as a record that did not fit.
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
        const std::string text = OV5unescapeText(property->Value());
        // A text over kMaxTextLength is left out and reported as success, so one long text does
        // not end the writing of the node.
        if (text.size() > kMaxTextLength) return true;
        written = OV5binaryWriteText(tlv, tag, text.c_str());
        return written;
    }
    return true;
}

}  // namespace

OV5binaryObject::OV5binaryObject() : jsObject("Binary", nullptr, _jsTYPE_OV5binaryObject) { SetMask(2); }

std::string OV5binaryObject::Value() {
    OV5config* root = ConfigRootOf(this);
    if (root == nullptr) return std::string();
    const OV5binaryInfo& image = root->BinaryInfo();
    if (!image.buffer || image.length == 0) return std::string();
    // Each 3 bytes give 4 characters, and the 5 extra cover a partial group and a terminator: 10
    // bytes give room for 17, of which 16 are used.
    std::string text(4 * (image.length / 3) + 5, '\0');
    const int written =
        Base64::Encode(image.buffer.get(), image.length, text.data(), static_cast<unsigned>(text.size()));
    // A failed encode (zero or negative count) gives an empty text rather than the zeroed room.
    text.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return text;
}

bool OV5binaryObject::SetString(const char* text) {
    OV5config* root = ConfigRootOf(this);
    if (root == nullptr || text == nullptr) return false;
    const size_t length = std::strlen(text);
    // An image never exceeds the image buffer; a longer text cannot be one.
    std::vector<unsigned char> bytes(std::min<size_t>(length / 4 * 3 + 3, OV5binaryInfo::kCapacity));
    const int count = Base64::Decode(text, static_cast<unsigned>(std::min<size_t>(length, 0xFFFFFFFFu)), bytes.data(),
                                     static_cast<unsigned>(bytes.size()));
    if (count <= 0) return false;
    // A sound image is installed even when its settings lack the time stamp.
    const bool installed = OV5binaryCheckImage(bytes.data(), static_cast<unsigned>(count));
    // The decoded bytes go to the root whatever the check says; only a passing check marks the
    // node changed and returns true.
    root->SetConfigBinaryData(bytes.data(), static_cast<unsigned>(count), false);
    if (installed) Changed(this, 0);
    return installed;
}

int OV5binaryObjectWriteToTlv(jsObject* node, OVtlv* tlv) {
    if (node == nullptr || tlv == nullptr) return 0;
    const unsigned base = node->GetPropertyAddress();
    if (base == kNoPropertyAddress) return 0;
    int records = 0;
    // Walks the properties in address order from the node's own address; the step ends the walk at
    // kNoPropertyAddress - 1 so that address + 1 never wraps around to 0.
    for (unsigned address = node->FindNextPropertyAddress(base); address != kNoPropertyAddress;
         address = address == kNoPropertyAddress - 1 ? kNoPropertyAddress
                                                     : node->FindNextPropertyAddress(address + 1)) {
        jsObject* property = node->GetObjectByPropertyAddress(address);
        if (property->IsEmpty() || property->IsUnassigned()) continue;
        bool written = false;
        // Tags count from 1 at the node's address: base 100 and a property at 103 give tag 4.
        if (!WriteProperty(property, address - base + 1, tlv, written)) break;
        if (written) ++records;
    }
    return records;
}

int OV5binaryObjectReadFromTlv(jsObject* node, OVtlv* tlv) {
    if (node == nullptr || tlv == nullptr) return 0;
    const unsigned base = node->GetPropertyAddress();
    if (base == kNoPropertyAddress) return 0;
    // A separate reader over the whole buffer, so the records are read from the start whatever
    // position tlv has reached.
    OVtlv reader(static_cast<const unsigned char*>(tlv->Buffer()), tlv->Size());
    int set = 0;
    while (reader.Next()) {
        // Tag 4 at base 100 maps back to address 103; the sum is 64-bit so a large tag cannot
        // wrap, and any address at or past kNoPropertyAddress is skipped.
        const std::uint64_t address = std::uint64_t(base) + reader.Tag() - 1;
        if (address >= kNoPropertyAddress) continue;
        jsObject* property = node->GetObjectByPropertyAddress(static_cast<unsigned>(address));
        int value = 0;
        // Only value nodes take a record, and only when it reads as an integer; texts and data are
        // passed over.
        if (property->IsEmpty() || !property->IsValue() || !reader.ReadInt(value)) continue;
        property->SetInt(value);
        ++set;
    }
    return set;
}

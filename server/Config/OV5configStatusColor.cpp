/*
 * Keeps a configuration's sixteen status colours as a JSON tree and packs them into the
 * two-bytes-per-status record the devices read. The constructor builds one numbered entry per
 * status, each holding an "Led" object with "C1", "C2" and "Rate" values. GetValue and SetValue
 * turn one "Led" into its packed word and back. GetData and SetData walk the statuses in order,
 * looking each up through FindColor by the path "<status>/Led". After a JSON update the whole
 * record is packed again and sent through the configuration root, when there is one.
 */
#include "OV5configStatusColor.h"

#include <climits>
#include <string>

#include "OV5configContext.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5configStatusColor = "OV5configStatusColor";
const char* const _jsTYPE_OV5statusColor = "OV5statusColor";

namespace {

// Devices fetch and receive the colour record as this text number.
constexpr unsigned kColorTextId = 4033;

// Adds an integer child bounded 0..INT_MAX under `parent` and sets its starting value; the node is
// returned so the caller can keep a pointer to it.
jsValue* AddColorValue(jsObject* parent, const char* key, int value) {
    jsValue* node = parent->AddChild(new jsValue(key, parent, nullptr, 0, INT_MAX));
    node->SetInt(value);
    return node;
}

}  // namespace

OV5statusColor::OV5statusColor(int c1, int c2, int rate) : jsObject("Led", nullptr, _jsTYPE_OV5statusColor) {
    m_C1 = AddColorValue(this, "C1", c1);
    m_C2 = AddColorValue(this, "C2", c2);
    m_Rate = AddColorValue(this, "Rate", rate);
}

unsigned OV5statusColor::GetValue() {
    // Each field is masked to its width, so a value too large for its field loses its high bits
    // instead of spilling into the next field: a C1 of 33 reads as 1.
    const unsigned c1 = static_cast<unsigned>(m_C1->Get()) & 0x1F;
    const unsigned c2 = static_cast<unsigned>(m_C2->Get()) & 0x1F;
    const unsigned rate = static_cast<unsigned>(m_Rate->Get()) & 0x0F;
    // With a zero rate only C1 is sent and C2 is dropped. Example: C1 7, C2 4, Rate 5 gives 7 |
    // 4<<5 | 5<<10 = 7 + 128 + 5120 = 5255.
    return rate == 0 ? c1 : (c1 | c2 << 5 | rate << 10);
}

void OV5statusColor::SetValue(unsigned value) {
    // Bits above 13 are ignored. A word that GetValue packed with rate 0 gives C2 back as 0,
    // whatever it was before.
    m_C1->SetInt(static_cast<int>(value & 0x1F));
    m_C2->SetInt(static_cast<int>((value >> 5) & 0x1F));
    m_Rate->SetInt(static_cast<int>((value >> 10) & 0x0F));
}

OV5configStatusColor::OV5configStatusColor() : jsObject("Colors", nullptr, _jsTYPE_OV5configStatusColor) {
    struct Initial {
        int c1, c2, rate;
    };
    // The starting colours by status number, as C1, C2, Rate. The array is sized by kStatusCount,
    // so the loop below reads every row.
    static constexpr Initial kInitial[kStatusCount] = {{4, 0, 0}, {4, 0, 0}, {4, 0, 0}, {4, 0, 0}, {4, 0, 0}, {7, 0, 0},
                                                       {7, 4, 5}, {3, 0, 0}, {3, 0, 0}, {7, 0, 3}, {8, 0, 0}, {3, 0, 0},
                                                       {2, 0, 0}, {2, 0, 0}, {2, 1, 3}, {9, 0, 0}};
    for (int status = 0; status < kStatusCount; ++status) {
        const Initial& initial = kInitial[status];
        CreateStatus(status, initial.c1, initial.c2, initial.rate);
    }
}

OV5statusColor* OV5configStatusColor::CreateStatus(int status, int c1, int c2, int rate) {
    // Each status gets an intermediate object keyed by its decimal number, which is why FindColor
    // looks for "<status>/Led".
    jsObject* entry = AddChild(new jsObject(std::to_string(status).c_str(), this));
    return entry->AddChild(new OV5statusColor(c1, c2, rate));
}

OV5statusColor* OV5configStatusColor::FindColor(int status) {
    // Numbers outside 0..15 return null without a lookup.
    if (status < 0 || status >= kStatusCount) return nullptr;
    return jsCast<OV5statusColor>(FindChildByKey((std::to_string(status) + "/Led").c_str()));
}

int OV5configStatusColor::GetData(unsigned char* bytes, int size) {
    if (bytes == nullptr) return 0;
    int written = 0;
    // The loop stops once the next pair would reach `size`. With size 32 only 15 pairs (30 bytes)
    // are written, because 30 + 2 < 32 fails.
    for (int status = 0; status < kStatusCount && written + 2 < size; ++status) {
        OV5statusColor* color = FindColor(status);
        // A missing colour is written as 0, so later statuses stay at their fixed offsets.
        const unsigned value = color != nullptr ? color->GetValue() : 0;
        bytes[written++] = static_cast<unsigned char>(value & 0xFF);
        bytes[written++] = static_cast<unsigned char>(value >> 8);
    }
    return written;
}

void OV5configStatusColor::SetData(const unsigned char* bytes, int size) {
    for (int status = 0; status < kStatusCount; ++status) {
        OV5statusColor* color = FindColor(status);
        if (color == nullptr) continue;
        const int at = 2 * status;
        const bool present = bytes != nullptr && at + 2 <= size;
        // Status n always reads bytes 2n and 2n+1, low byte first. A null or short buffer sets
        // every status it does not cover to 0.
        color->SetValue(present ? static_cast<unsigned>(bytes[at] | bytes[at + 1] << 8) : 0);
    }
}

void OV5configStatusColor::UpdateFromJson(const rapidjson::Value& json) {
    jsObject::UpdateFromJson(json);
    // The buffer is twice kDataSize, so the strict bound in GetData still lets all sixteen pairs
    // (32 bytes) through.
    unsigned char data[2 * kDataSize];
    const int length = GetData(data, sizeof data);
    // Without a configuration root above this node, the new colours stay in the tree and nothing
    // is sent.
    if (OV5configContext* root = ConfigRootOf(this))
        root->SendTextUpdate(kColorTextId, data, static_cast<unsigned>(length));
}

/*
 * Pools byte blocks into numbered destinations and serves them back by index. A writable store
 * creates destinations on demand; each one appends its blocks to a growing TLV buffer, gives
 * identical bytes the same index and numbers a new block one past the last. A store built over a
 * source TLV turns each top-level record into a read-only destination that points into the
 * source's bytes, so the source must outlive the store; such a destination finds its items through
 * a sorted index built on first use. Destinations are kept sorted by number, and SaveToTlv writes
 * them out in that order, one record each.
 */
#include "OV5binaryStore.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// Longest record header (1 + 4 + 4) plus a reset mark in front of it.
constexpr unsigned kRecordOverhead = 10;

std::string Key(const unsigned char* data, unsigned length) {
    // The bytes themselves, embedded zeros included, key the pool of identical data.
    return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

// ---------------------------------------------------------------- destination

OV5binaryStoreDesitnation::OV5binaryStoreDesitnation(unsigned number)
    : m_Number(number), m_ReadOnly(false), m_Buffer(kInitialSize, 0) {
    // The TLV writes into m_Buffer; SetBuffer must move it to any new buffer before the vector is
    // replaced.
    m_Tlv = std::make_unique<OVtlv>(m_Buffer.data(), kInitialSize, true);
}

OV5binaryStoreDesitnation::OV5binaryStoreDesitnation(unsigned number, const unsigned char* data, unsigned length)
    : m_Number(number), m_ReadOnly(true), m_Source(data), m_SourceLength(data ? length : 0) {
    // The bytes are not copied, and a null pointer gives an empty destination whatever the length.
    m_Tlv = std::make_unique<OVtlv>(m_Source, m_SourceLength);
}

const unsigned char* OV5binaryStoreDesitnation::Data() const { return m_ReadOnly ? m_Source : m_Buffer.data(); }

// A writer's length is what its TLV has written so far, not the buffer size.
unsigned OV5binaryStoreDesitnation::Length() const { return m_ReadOnly ? m_SourceLength : m_Tlv->Position(); }

bool OV5binaryStoreDesitnation::SetBuffer(unsigned size) {
    // Only grows: a read-only destination or a size no larger than the buffer gives false.
    if (m_ReadOnly || size <= m_Buffer.size()) return false;
    std::vector<unsigned char> larger(size, 0);
    // The old buffer still lives in m_Buffer while the TLV moves to the new one, and is freed only
    // when larger goes out of scope after the swap.
    m_Tlv->IncreaseBuffer(larger.data(), size);
    m_Buffer.swap(larger);
    return true;
}

// Grows the buffer so that a record of `length` data bytes and the end byte
// after it fit.
bool OV5binaryStoreDesitnation::MakeRoom(unsigned length) {
    const std::uint64_t size = m_Buffer.size();
    // The sums are 64-bit so that a large length cannot wrap. With 100 bytes written, a record of
    // 40 needs 100 + 10 + 40 + 1 = 151 bytes.
    const std::uint64_t needed = std::uint64_t(m_Tlv->Position()) + kRecordOverhead + length + 1;
    if (needed <= size) return true;
    // Grows by the record plus kInitialSize at once, so a run of small records does not grow the
    // buffer each time; a size past UINT_MAX fails.
    const std::uint64_t grown = size + length + kInitialSize;
    if (grown > UINT_MAX) return false;
    return SetBuffer(static_cast<unsigned>(grown));
}

unsigned OV5binaryStoreDesitnation::FindData(const unsigned char* data, unsigned length) const {
    // 0 means not found, the same value AddData returns on failure.
    if (data == nullptr || length == 0) return 0;
    auto found = m_Pooled.find(Key(data, length));
    return found == m_Pooled.end() ? 0 : found->second;
}

unsigned OV5binaryStoreDesitnation::AddData(const unsigned char* data, unsigned length) {
    if (m_ReadOnly || data == nullptr || length == 0) return 0;
    // Identical bytes return the index they already have, without a second record.
    if (unsigned existing = FindData(data, length)) return existing;
    if (!MakeRoom(length)) return 0;
    const unsigned index = m_LastIndex + 1;
    if (!m_Tlv->WriteBlock(index, data, length)) return 0;
    m_LastIndex = index;
    // The pool and the last index change only after the write succeeded, so a failed write leaves
    // no entry pointing at a missing record.
    m_Pooled.emplace(Key(data, length), index);
    return index;
}

unsigned OV5binaryStoreDesitnation::AddTlv(unsigned tag, const OVtlv* tlv) {
    if (m_ReadOnly || tag == 0 || tlv == nullptr) return 0;
    // The record holds the bytes written to tlv so far, under the caller's tag; it is not pooled,
    // so the same content added twice gives two records.
    const unsigned length = tlv->Buffer() ? tlv->Position() : 0;
    if (!MakeRoom(length)) return 0;
    return m_Tlv->WriteBlock(tag, tlv->Buffer(), length) ? tag : 0;
}

void OV5binaryStoreDesitnation::BuildIndex() {
    m_Index.clear();
    // The index points into the source bytes and is built once, on the first lookup.
    OVtlv reader(m_Source, m_SourceLength);
    while (reader.Next()) m_Index.push_back({reader.Tag(), reader.Data(), reader.Length()});
    // Stable: for a tag that occurs twice the first record wins, as a search
    // from the start would find it.
    std::stable_sort(m_Index.begin(), m_Index.end(), [](const Item& a, const Item& b) { return a.tag < b.tag; });
    m_IndexBuilt = true;
}

bool OV5binaryStoreDesitnation::GetItem(unsigned tag, const unsigned char*& data, unsigned& length) {
    if (!m_ReadOnly) {
        // Writers are looked up rarely (tests, diagnostics): a plain search.
        OVtlv reader(static_cast<const unsigned char*>(m_Buffer.data()), m_Tlv->Position());
        // A writer's items are found by reading its records from the start of the buffer on every
        // call.
        if (!reader.Find(tag, true)) return false;
        data = reader.Data();
        length = reader.Length();
        return true;
    }
    if (!m_IndexBuilt) BuildIndex();
    // Binary search on the sorted index; the stable sort makes the first of equal tags come first.
    auto found = std::lower_bound(m_Index.begin(), m_Index.end(), tag,
                                  [](const Item& item, unsigned wanted) { return item.tag < wanted; });
    if (found == m_Index.end() || found->tag != tag) return false;
    data = found->data;
    length = found->length;
    return true;
}

// ---------------------------------------------------------------- store

OV5binaryStore::OV5binaryStore(OVtlv* source) : m_ReadOnly(source != nullptr) {
    // No source gives a writable store; a source, even an empty one, gives a read-only one.
    if (source == nullptr) return;
    // Each top-level record becomes a destination numbered by its tag that views its data in
    // place.
    OVtlv reader(static_cast<const unsigned char*>(source->Buffer()), source->Size());
    while (reader.Next()) {
        auto destination = std::make_unique<OV5binaryStoreDesitnation>(reader.Tag(), reader.Data(), reader.Length());
        // After any destination of the same number: lookups find the first.
        auto at = std::upper_bound(m_Destinations.begin(), m_Destinations.end(), reader.Tag(),
                                   [](unsigned number, const auto& d) { return number < d->Number(); });
        m_Destinations.insert(at, std::move(destination));
    }
}

OV5binaryStoreDesitnation* OV5binaryStore::FindDestination(unsigned destination) {
    auto at = std::lower_bound(m_Destinations.begin(), m_Destinations.end(), destination,
                               [](const auto& d, unsigned number) { return d->Number() < number; });
    return (at != m_Destinations.end() && (*at)->Number() == destination) ? at->get() : nullptr;
}

OV5binaryStoreDesitnation* OV5binaryStore::FindOrCreate(unsigned destination) {
    auto at = std::lower_bound(m_Destinations.begin(), m_Destinations.end(), destination,
                               [](const auto& d, unsigned number) { return d->Number() < number; });
    if (at != m_Destinations.end() && (*at)->Number() == destination) return at->get();
    // Inserting at the lower bound keeps m_Destinations sorted, which every lookup relies on.
    return m_Destinations.insert(at, std::make_unique<OV5binaryStoreDesitnation>(destination))->get();
}

unsigned OV5binaryStore::AddData(unsigned destination, const void* data, int count) {
    // Destination 0 is refused, and -1 is the only negative count accepted.
    if (m_ReadOnly || data == nullptr || destination == 0 || count < -1) return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    unsigned length = 0;
    if (count == -1) {
        length = static_cast<unsigned>(std::strlen(static_cast<const char*>(data)));
    } else {
        // Trailing zero bytes are dropped: {'a','b',0,0} with count 4 pools as ab, the same block
        // as the text ab with count -1.
        length = static_cast<unsigned>(count);
        while (length > 0 && bytes[length - 1] == 0) --length;
    }
    // Nothing left to pool creates no destination and returns 0.
    if (length == 0) return 0;
    return FindOrCreate(destination)->AddData(bytes, length);
}

unsigned OV5binaryStore::AddTlv(unsigned destination, const OVtlv* tlv, int tag) {
    if (m_ReadOnly || tlv == nullptr || destination == 0) return 0;
    // Tag -1 pools the written bytes of tlv as data and returns their index; a positive tag stores
    // them as a record under that tag; 0 and other negatives are refused.
    if (tag == -1) {
        const unsigned length = tlv->Buffer() ? tlv->Position() : 0;
        if (length == 0) return 0;
        return FindOrCreate(destination)->AddData(tlv->Buffer(), length);
    }
    if (tag <= 0) return 0;
    return FindOrCreate(destination)->AddTlv(static_cast<unsigned>(tag), tlv);
}

bool OV5binaryStore::SaveToTlv(OVtlv* out) {
    if (out == nullptr) return false;
    for (const auto& destination : m_Destinations) {
        // Stops at the first destination that does not fit and returns false; the records already
        // written stay in out.
        if (!out->WriteBlock(destination->Number(), destination->Data(), destination->Length())) return false;
    }
    return true;
}

OVtlv* OV5binaryStore::GetTlv(unsigned destination) {
    // When two destinations share a number, the one found is the first in source order.
    OV5binaryStoreDesitnation* found = FindDestination(destination);
    return found ? found->GetTlv() : nullptr;
}

bool OV5binaryStore::GetItem(unsigned destination, unsigned index, const unsigned char*& data, unsigned& length) {
    OV5binaryStoreDesitnation* found = FindDestination(destination);
    // False when the destination is missing or has no item with that index.
    return found != nullptr && found->GetItem(index, data, length);
}

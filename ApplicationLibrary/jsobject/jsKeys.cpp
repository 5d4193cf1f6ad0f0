#include "jsKeys.h"

#include <cstring>
#include <new>
#include <memory>
#include <type_traits>

constinit jsKeys g_jsKeys;
static_assert(std::is_trivially_destructible_v<jsKeys>, "the key table must outlive every static object");

// Open-addressing index of entry pointers (linear probing, power-of-two size).
struct jsKeys::Table {
    explicit Table(size_t size) : mask(size - 1), slots(new std::atomic<jsKeyEntry*>[size]()) {}
    size_t mask;
    std::unique_ptr<std::atomic<jsKeyEntry*>[]> slots;
    Table* retiredNext = nullptr;
};

namespace {
constexpr size_t kInitialIndexSize = 1024;

// The low bits of FNV-1a stay correlated for texts that differ only in their
// last characters ("0_17_3", "0_17_4", ...), of which member keys fill the
// table: the index position mixes all the bits first, so linear probing does
// not form clusters.
size_t HomeSlot(uint32_t hash, size_t mask) {
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    hash ^= hash >> 16;
    return hash & mask;
}

size_t SegmentLength(const char* text) {
    const char* slash = std::strchr(text, '/');
    return slash ? static_cast<size_t>(slash - text) : std::strlen(text);
}
}  // namespace

uint32_t jsKeys::Hash(const char* text, size_t length) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < length; ++i) {
        h ^= static_cast<unsigned char>(text[i]);
        h *= 16777619u;
    }
    return h;
}

bool jsKeys::NeedsEscape(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == '"' || c == '\\') return true;
    }
    return false;
}

const jsKeyEntry* jsKeys::FindIn(const Table* table, const char* text, size_t length, uint32_t hash) {
    if (!table) return nullptr;
    for (size_t i = HomeSlot(hash, table->mask);; i = (i + 1) & table->mask) {
        const jsKeyEntry* e = table->slots[i].load(std::memory_order_acquire);
        if (!e) return nullptr;
        if (e->hash == hash && e->length == length && std::memcmp(e->text, text, length) == 0) return e;
    }
}

void jsKeys::InsertInto(Table* table, jsKeyEntry* entry) {
    size_t i = HomeSlot(entry->hash, table->mask);
    while (table->slots[i].load(std::memory_order_relaxed)) i = (i + 1) & table->mask;
    table->slots[i].store(entry, std::memory_order_release);
}

const jsKeyEntry* jsKeys::Find(const char* text, size_t length) const {
    return FindIn(m_Table.load(std::memory_order_acquire), text, length, Hash(text, length));
}

jsKeyEntry* jsKeys::GetKey(const char* text) {
    if (!text) text = "";
    // Every node construction comes here: find the segment's end and hash it
    // in one pass (the same FNV-1a as Hash).
    size_t length = 0;
    uint32_t hash = 2166136261u;
    for (char c = text[0]; c != 0 && c != '/'; c = text[++length]) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    if (const jsKeyEntry* e = FindIn(m_Table.load(std::memory_order_acquire), text, length, hash))
        return const_cast<jsKeyEntry*>(e);

    std::lock_guard<std::mutex> lock(m_Mutex);
    if (const jsKeyEntry* e = FindIn(m_Table.load(std::memory_order_relaxed), text, length, hash))
        return const_cast<jsKeyEntry*>(e);
    // A text with a "/" is stored whole; no lookup (which ends at the "/") can match it,
    // so it stays out of the index.
    const bool hasSlash = text[length] == '/';
    const size_t wholeLength = hasSlash ? std::strlen(text) : length;
    return Append(text, wholeLength, hasSlash ? Hash(text, wholeLength) : hash, !hasSlash);
}

const char* jsKeys::CreateKey(const char* text) { return GetKey(text)->text; }

size_t jsKeys::Count() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Count;
}

jsKeyEntry* jsKeys::Append(const char* text, size_t wholeLength, uint32_t hash, bool indexed) {
    const unsigned size = static_cast<unsigned>((wholeLength + 4) & ~size_t{3});
    // The text follows its entry in one block: a node's key is one pointer.
    char* block = Allocate(sizeof(jsKeyEntry) + size);
    auto* e = new (block) jsKeyEntry;
    e->size = size;
    e->text = block + sizeof(jsKeyEntry);
    std::memcpy(e->text, text, wholeLength);
    e->length = static_cast<unsigned>(wholeLength);
    e->hash = hash;
    // Decided once here, so that writing a plain key costs one test.
    e->needsEscape = NeedsEscape(text, wholeLength);
    if (m_Last)
        m_Last->next = e;
    else
        m_First = e;
    m_Last = e;
    ++m_Count;
    if (indexed) {
        if (!m_Table.load(std::memory_order_relaxed) || (m_Indexed + 1) * 2 > m_Table.load()->mask + 1) GrowIndex();
        InsertInto(m_Table.load(std::memory_order_relaxed), e);
        ++m_Indexed;
    }
    return e;
}

char* jsKeys::Allocate(size_t bytes) {
    // Entries are never freed: they are carved out of large zeroed chunks, so
    // keys made one after the other sit side by side. Looking up a run of keys
    // made together (a collection's member keys on every load) then touches a
    // few pages instead of one page per key scattered over the whole heap.
    constexpr size_t kChunkSize = 64 * 1024;
    bytes = (bytes + alignof(jsKeyEntry) - 1) & ~(alignof(jsKeyEntry) - 1);
    if (bytes > kChunkSize / 4) return new char[bytes]();
    if (m_ChunkLeft < bytes) {
        m_Chunk = new char[kChunkSize]();
        m_ChunkLeft = kChunkSize;
    }
    char* block = m_Chunk;
    m_Chunk += bytes;
    m_ChunkLeft -= bytes;
    return block;
}

void jsKeys::GrowIndex() {
    Table* old = m_Table.load(std::memory_order_relaxed);
    auto* table = new Table(old ? (old->mask + 1) * 2 : kInitialIndexSize);
    if (old) {
        for (size_t i = 0; i <= old->mask; ++i)
            if (jsKeyEntry* e = old->slots[i].load(std::memory_order_relaxed)) InsertInto(table, e);
        // Readers may still be probing the old table: keep it until exit.
        old->retiredNext = m_Retired;
        m_Retired = old;
    }
    m_Table.store(table, std::memory_order_release);
}

jsKey::jsKey(const char* text) : m_Entry(g_jsKeys.GetKey(text)) {}

bool jsKey::operator==(const char* text) const {
    if (!text) text = "";
    const size_t length = SegmentLength(text);
    return m_Entry->length == length && std::memcmp(m_Entry->text, text, length) == 0;
}

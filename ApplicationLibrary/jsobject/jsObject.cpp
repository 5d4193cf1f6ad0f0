#include "jsObject.h"

#include <rapidjson/document.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "jsJson.h"
#include "jsValues.h"

const char* const _jsTYPE_jsObject = "jsObject";
const char* const _jsTYPE_jsEmptyObject = "jsEmptyObject";

bool jsObject::s_UpdateForced = false;

// Nodes are created by other static objects (the configuration root, the
// singletons) whose constructors may already look things up, so the empty node
// is built before ordinary static objects where the toolchain allows it. The
// key table it needs is constant-initialised.
#if defined(__GNUC__) && !defined(__APPLE__)
jsEmptyObject emptyObject __attribute__((init_priority(101)));
#else
jsEmptyObject emptyObject;
#endif
jsObject* jsEmpty = &emptyObject;

namespace {
constexpr int kMaxGenerateKeyDraws = 100000;

bool IsSyncKind(jsObject* node) {
    return node->IsObject() || node->IsValue() || node->IsString() || node->IsBool() || node->IsArray();
}

// Finds the first child with a given key during one pass over a JSON object's
// members. Members usually come in child order (the tree wrote them), so the
// next child not yet passed is tried first; every child passed on the way is
// recorded as the first of its key, so a match is always the first child with
// that key, exactly as a linear scan from the first child would find it. Any
// link or unlink of a child (hooks may edit the list) starts the record afresh.
class ChildCursor {
public:
    explicit ChildCursor(jsObject* parent) : m_Parent(parent) { Reset(); }
    ChildCursor(const ChildCursor&) = delete;
    ChildCursor& operator=(const ChildCursor&) = delete;

    // The first child whose key equals the `length` characters at `name`, or null.
    jsObject* FindFirst(const char* name, size_t length) {
        if (m_Parent->GetChildListVersion() != m_Version) Reset();
        if (jsObject* next = m_Next) {
            const jsKey& key = next->Key();
            if (key.Length() == length && std::memcmp(key.Get(), name, length) == 0) {
                if (jsObject* first = Recorded(key.Entry())) return first;
                Pass(next);
                return next;
            }
        }
        const jsKeyEntry* key = g_jsKeys.Find(name, length);
        if (!key)  // never interned, so no node has this key
            return nullptr;
        if (jsObject* first = Recorded(key)) return first;
        while (jsObject* next = m_Next) {
            Pass(next);
            if (next->Key().Entry() == key) return next;
        }
        return nullptr;
    }

    // The cursor's user has just appended `child`.
    void Appended(jsObject* child) {
        if (m_Parent->GetChildListVersion() != m_Version + 1 || m_Parent->GetLastChild() != child)
            return;  // something else changed too: Reset on the next lookup
        m_Version = m_Parent->GetChildListVersion();
        if (!m_Next) m_Next = child;
    }

private:
    struct Slot {
        const jsKeyEntry* key;
        jsObject* child;
    };
    static constexpr size_t kInlineSlots = 16;

    void Reset() {
        m_Version = m_Parent->GetChildListVersion();
        m_Next = m_Parent->GetFirstChild();
        m_Heap.clear();
        m_Slots = m_Inline;
        m_Mask = kInlineSlots - 1;
        m_Count = 0;
        std::memset(m_Inline, 0, sizeof m_Inline);
    }

    jsObject* Recorded(const jsKeyEntry* key) const {
        for (size_t i = key->hash & m_Mask;; i = (i + 1) & m_Mask) {
            if (!m_Slots[i].key) return nullptr;
            if (m_Slots[i].key == key) return m_Slots[i].child;
        }
    }

    // Records `child` as the first of its key unless an earlier child was, and moves past it.
    void Pass(jsObject* child) {
        m_Next = child->GetNext();
        if ((m_Count + 1) * 2 > m_Mask + 1) Grow();
        const jsKeyEntry* key = child->Key().Entry();
        size_t i = key->hash & m_Mask;
        for (; m_Slots[i].key; i = (i + 1) & m_Mask)
            if (m_Slots[i].key == key) return;
        m_Slots[i] = Slot{key, child};
        ++m_Count;
    }

    void Grow() {
        std::vector<Slot> bigger((m_Mask + 1) * 2, Slot{nullptr, nullptr});
        const size_t mask = bigger.size() - 1;
        for (size_t i = 0; i <= m_Mask; ++i) {
            if (!m_Slots[i].key) continue;
            size_t j = m_Slots[i].key->hash & mask;
            while (bigger[j].key) j = (j + 1) & mask;
            bigger[j] = m_Slots[i];
        }
        m_Heap.swap(bigger);
        m_Slots = m_Heap.data();
        m_Mask = mask;
    }

    jsObject* m_Parent;
    unsigned m_Version = 0;
    jsObject* m_Next = nullptr;  // first child not yet passed
    Slot m_Inline[kInlineSlots];
    std::vector<Slot> m_Heap;
    Slot* m_Slots = m_Inline;
    size_t m_Mask = kInlineSlots - 1;
    size_t m_Count = 0;
};

// The child that a JSON member name (a key or a path of keys) designates, as
// FindChildByKey resolves it; null when that would be the empty node.
jsObject* ResolveMember(ChildCursor& cursor, const char* name, size_t length) {
    const char* slash = static_cast<const char*>(std::memchr(name, '/', length));
    const size_t segment = slash ? static_cast<size_t>(slash - name) : length;
    jsObject* child = cursor.FindFirst(name, segment);
    if (!child || child->IsDeleted()) return nullptr;
    if (slash && segment > 0) {
        jsObject* found = child->FindChildByKey(slash + 1);
        return found->IsEmpty() ? nullptr : found;
    }
    return child;
}
}  // namespace

// ---------------------------------------------------------------------------
// jsObjectRef

jsObjectRef::jsObjectRef(jsObject* owner, jsObject* target) : m_Owner(owner) { Assign(target); }

jsObjectRef::jsObjectRef(jsObject* owner, jsRefCallback callback)
    : m_Owner(owner), m_Callback(CallbackIndexOf(callback)) {}

constinit jsRefCallback jsObjectRef::s_Callbacks[kCallbackSlots] = {};

std::uint32_t jsObjectRef::CallbackIndexOf(jsRefCallback callback) {
    if (callback == nullptr) return 0;
    // Each class makes its references with the same callback: each thread
    // remembers the latest one.
    thread_local jsRefCallback lastCallback = nullptr;
    thread_local std::uint32_t lastIndex = 0;
    if (lastIndex != 0 && lastCallback == callback) return lastIndex;
    static std::mutex mutex;
    static std::uint32_t count = 1;  // slot 0 stands for none
    std::lock_guard<std::mutex> lock(mutex);
    std::uint32_t index = 1;
    while (index < count && s_Callbacks[index] != callback) ++index;
    if (index == count) {
        if (count == kCallbackSlots) {
            std::fprintf(stderr, "jsObjectRef: more callbacks than slots\n");
            std::abort();
        }
        s_Callbacks[index] = callback;
        ++count;
    }
    lastCallback = callback;
    lastIndex = index;
    return index;
}

jsObjectRef::~jsObjectRef() {
    if (m_Target) m_Target->RemoveRef(this);
}

void jsObjectRef::Assign(jsObject* node) {
    if (node && node->IsEmpty()) node = nullptr;
    if (node == m_Target) return;
    if (m_Target) m_Target->RemoveRef(this);
    if (node) node->AddRef(this);
}

bool jsObjectRef::IsValid() const { return m_Target && !m_Target->IsEmpty(); }

// ---------------------------------------------------------------------------
// jsObject: construction and the simple virtual operations

jsObject::jsObject(jsKeyArg name, jsObject* /*parent*/, const char* typeName)
    : m_Key(name.Key()), m_TypeIndex(TypeIndexOf(typeName ? typeName : _jsTYPE_jsObject)) {}

// Constant-initialised: the static nodes made before main use it.
constinit std::atomic<const char*> jsObject::s_TypeNames[kTypeNameSlots] = {};

std::uint16_t jsObject::TypeIndexOf(const char* typeName) {
    // An open-addressed table of the type-name pointers, where the slot is
    // the index: a name is found, or claimed, without a lock, and never
    // leaves. Every node class has one name, so the table stays sparse.
    constexpr std::size_t kMask = kTypeNameSlots - 1;
    std::size_t slot =
        static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(typeName) * 0x9E3779B97F4A7C15ull) >> (64 - 14)) &
        kMask;
    for (std::size_t probes = 0; probes < kTypeNameSlots; ++probes, slot = (slot + 1) & kMask) {
        const char* seen = s_TypeNames[slot].load(std::memory_order_acquire);
        if (seen == nullptr && s_TypeNames[slot].compare_exchange_strong(seen, typeName, std::memory_order_acq_rel,
                                                                         std::memory_order_acquire))
            return static_cast<std::uint16_t>(slot);
        if (seen == typeName) return static_cast<std::uint16_t>(slot);
    }
    std::fprintf(stderr, "jsObject: more node classes than type-name slots\n");
    std::abort();
}

namespace {
// The pools that nodes are taken from, one per size in steps of eight bytes.
// Blocks lie in slabs of 64 KiB, aligned to their size so that a block finds
// its slab, with a bitmap of the free blocks in the slab's head. A pool
// hands out the free block that comes first in the order its slabs were made
// and, inside a slab, by address: after a configuration was cleared the next
// one is laid out as the first was, in the order walks over the tree take
// (blocks reused in the order they were freed lie scattered, and a walk over
// the tree took twice as long). Slabs come from the system in runs and are
// kept for the life of the process. Nodes are made and destroyed on several
// threads, so each size has a lock. Under the address sanitizer every node is
// a block of the heap of its own, so that a use after its end is still caught.
class NodePool {
public:
    void* Allocate(std::size_t size) {
        if (size > kLargest) return ::operator new(size);
        const std::size_t bytes = RoundUp(size);
        SizeClass& pool = m_Sizes[bytes / kGrain - 1];
        std::lock_guard<std::mutex> lock(pool.mutex);
        while (pool.cursor < pool.slabs.size() && pool.slabs[pool.cursor]->freeCount == 0) ++pool.cursor;
        if (pool.cursor == pool.slabs.size()) pool.slabs.push_back(NewSlab(bytes, pool.slabs.size()));
        Slab* slab = pool.slabs[pool.cursor];
        std::uint64_t* bits = Bits(slab);
        std::size_t word = slab->firstWord;
        while (bits[word] == 0) ++word;
        slab->firstWord = static_cast<std::uint32_t>(word);
        const unsigned bit = static_cast<unsigned>(__builtin_ctzll(bits[word]));
        bits[word] &= bits[word] - 1;
        --slab->freeCount;
        return reinterpret_cast<char*>(slab) + slab->firstBlock + (word * 64 + bit) * bytes;
    }

    void Free(void* block, std::size_t size) {
        if (size > kLargest) {
            ::operator delete(block);
            return;
        }
        auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(kSlabBytes - 1));
        SizeClass& pool = m_Sizes[slab->blockBytes / kGrain - 1];
        std::lock_guard<std::mutex> lock(pool.mutex);
        const std::size_t index =
            (static_cast<char*>(block) - reinterpret_cast<char*>(slab) - slab->firstBlock) / slab->blockBytes;
        Bits(slab)[index / 64] |= std::uint64_t{1} << (index % 64);
        if (index / 64 < slab->firstWord) slab->firstWord = static_cast<std::uint32_t>(index / 64);
        ++slab->freeCount;
        if (slab->index < pool.cursor) pool.cursor = slab->index;
    }

    std::size_t BlockBytes(const void* block) {
        std::lock_guard<std::mutex> lock(m_RunsMutex);
        const auto address = reinterpret_cast<std::uintptr_t>(block);
        for (const auto& [start, bytes] : m_Runs)
            if (address >= start && address < start + bytes)
                return reinterpret_cast<const Slab*>(address & ~(kSlabBytes - 1))->blockBytes;
        return 0;
    }

    void Bytes(std::size_t& taken, std::size_t& free) {
        taken = 0;
        free = 0;
        for (SizeClass& pool : m_Sizes) {
            std::lock_guard<std::mutex> lock(pool.mutex);
            for (const Slab* slab : pool.slabs) {
                taken += kSlabBytes;
                free += std::size_t{slab->freeCount} * slab->blockBytes;
            }
        }
    }

private:
    static constexpr std::size_t kGrain = 8;
    static constexpr std::size_t kLargest = 1024;
    static constexpr std::uintptr_t kSlabBytes = 64 * 1024;
    static constexpr std::size_t kSlabsPerRun = 64;
    struct Slab {
        std::uint32_t blockBytes;
        std::uint32_t firstBlock;  // offset of the first block, behind the bitmap
        std::uint32_t freeCount;
        std::uint32_t firstWord;  // no free block lies in the bitmap's words before it
        std::size_t index;        // in its size's list of slabs
    };
    struct SizeClass {
        std::mutex mutex;
        std::vector<Slab*> slabs;  // in the order they were made
        std::size_t cursor = 0;    // no slab before it has a free block
    };
    static std::size_t RoundUp(std::size_t size) { return size == 0 ? kGrain : (size + kGrain - 1) / kGrain * kGrain; }
    static std::uint64_t* Bits(Slab* slab) { return reinterpret_cast<std::uint64_t*>(slab + 1); }

    Slab* NewSlab(std::size_t bytes, std::size_t index) {
        char* memory = TakeSlab();
        auto* slab = reinterpret_cast<Slab*>(memory);
        // Blocks behind the head and a bitmap of one bit per block.
        std::size_t blocks = (kSlabBytes - sizeof(Slab)) / bytes;
        while (sizeof(Slab) + (blocks + 63) / 64 * 8 + blocks * bytes > kSlabBytes) --blocks;
        const std::size_t words = (blocks + 63) / 64;
        slab->blockBytes = static_cast<std::uint32_t>(bytes);
        slab->firstBlock = static_cast<std::uint32_t>(sizeof(Slab) + words * 8);
        slab->freeCount = static_cast<std::uint32_t>(blocks);
        slab->firstWord = 0;
        slab->index = index;
        std::uint64_t* bits = Bits(slab);
        for (std::size_t w = 0; w < words; ++w) {
            const std::size_t inWord = std::min<std::size_t>(64, blocks - w * 64);
            bits[w] = inWord == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << inWord) - 1;
        }
        return slab;
    }

    // A slab from the current run; a new run when it is used up. Runs are
    // mapped from the system on their own, aligned to the slab size; pages
    // count only once a slab in them is used.
    char* TakeSlab() {
        std::lock_guard<std::mutex> lock(m_RunsMutex);
        if (m_RunLeft == 0) {
            const std::size_t runBytes = kSlabBytes * kSlabsPerRun;
            void* mapped =
                mmap(nullptr, runBytes + kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED) throw std::bad_alloc();
            const auto start = reinterpret_cast<std::uintptr_t>(mapped);
            const std::uintptr_t aligned = (start + kSlabBytes - 1) & ~(kSlabBytes - 1);
            if (aligned > start) munmap(mapped, aligned - start);
            if (aligned + runBytes < start + runBytes + kSlabBytes)
                munmap(reinterpret_cast<void*>(aligned + runBytes), start + kSlabBytes - aligned);
            m_Runs.emplace_back(aligned, runBytes);
            m_Run = reinterpret_cast<char*>(aligned);
            m_RunLeft = kSlabsPerRun;
        }
        char* slab = m_Run;
        m_Run += kSlabBytes;
        --m_RunLeft;
        return slab;
    }

    SizeClass m_Sizes[kLargest / kGrain];
    std::mutex m_RunsMutex;  // taken inside a size's lock, never the other way
    std::vector<std::pair<std::uintptr_t, std::size_t>> m_Runs;
    char* m_Run = nullptr;
    std::size_t m_RunLeft = 0;
};

#if !defined(__SANITIZE_ADDRESS__)
NodePool& Pool() {
    static auto* pool = new NodePool;  // never destroyed: nodes may outlive static objects
    return *pool;
}
#endif
}  // namespace

void* jsObject::operator new(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    return ::operator new(size);
#else
    return Pool().Allocate(size);
#endif
}

std::size_t jsObject::PoolBlockBytes(const jsObject* node) {
#if defined(__SANITIZE_ADDRESS__)
    (void)node;
    return 0;
#else
    return Pool().BlockBytes(dynamic_cast<const void*>(node));
#endif
}

void jsObject::PoolBytes(std::size_t& taken, std::size_t& free) {
#if defined(__SANITIZE_ADDRESS__)
    taken = free = 0;
#else
    Pool().Bytes(taken, free);
#endif
}

void jsObject::operator delete(void* block, std::size_t size) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    (void)size;
    ::operator delete(block);
#else
    Pool().Free(block, size);
#endif
}

namespace {
// The follow references of the nodes that have one, kept apart so that the
// many nodes without one pay no pointer for it (and process-wide because a
// node may follow before it hangs in a tree). Nodes of any tree and thread
// share it, so it has a lock of its own; nothing is called while it
// is held (a reference is made and destroyed outside it).
struct FollowTable {
    std::mutex mutex;
    std::unordered_map<const jsObject*, std::unique_ptr<jsObjectRef>> refs;
};

FollowTable& Follows() {
    static auto* table = new FollowTable;  // never destroyed: nodes may outlive static objects
    return *table;
}

// The heads of the reference lists of the nodes that something refers to,
// kept apart like the follow references: one node in fifteen of a large
// configuration is referred to (its channels and member records refer to
// each other). An open-addressed table of pairs, 16 bytes an entry where a
// map of nodes took 40. The lock guards the table, not the lists.
class RefTable {
public:
    std::mutex mutex;

    jsObjectRef* Find(const jsObject* node) const {
        if (m_Slots.empty()) return nullptr;
        for (std::size_t i = Home(node);; i = (i + 1) & m_Mask) {
            if (m_Slots[i].node == node) return m_Slots[i].first;
            if (m_Slots[i].node == nullptr) return nullptr;
        }
    }

    void Set(const jsObject* node, jsObjectRef* first) {
        if ((m_Count + 1) * 5 > m_Slots.size() * 4) Grow();
        std::size_t i = Home(node);
        while (m_Slots[i].node != nullptr && m_Slots[i].node != node) i = (i + 1) & m_Mask;
        if (m_Slots[i].node == nullptr) ++m_Count;
        m_Slots[i] = Slot{node, first};
    }

    void Erase(const jsObject* node) {
        if (m_Slots.empty()) return;
        std::size_t i = Home(node);
        while (m_Slots[i].node != node) {
            if (m_Slots[i].node == nullptr) return;
            i = (i + 1) & m_Mask;
        }
        // Later entries of the run move up into the gap when their home
        // lies at or before it, so that no lookup meets an empty slot early.
        for (std::size_t j = (i + 1) & m_Mask; m_Slots[j].node != nullptr; j = (j + 1) & m_Mask) {
            const std::size_t home = Home(m_Slots[j].node);
            if (((j - home) & m_Mask) >= ((j - i) & m_Mask)) {
                m_Slots[i] = m_Slots[j];
                i = j;
            }
        }
        m_Slots[i] = Slot{};
        --m_Count;
    }

private:
    struct Slot {
        const jsObject* node = nullptr;
        jsObjectRef* first = nullptr;
    };
    std::size_t Home(const jsObject* node) const {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(node) >> 3) * 0x9E3779B97F4A7C15ull >> 20) &
               m_Mask;
    }
    void Grow() {
        std::vector<Slot> old(m_Slots.empty() ? 64 : m_Slots.size() * 2);
        old.swap(m_Slots);
        m_Mask = m_Slots.size() - 1;
        m_Count = 0;
        for (const Slot& slot : old)
            if (slot.node != nullptr) Set(slot.node, slot.first);
    }

    std::vector<Slot> m_Slots;
    std::size_t m_Mask = 0;
    std::size_t m_Count = 0;
};

RefTable& Refs() {
    static auto* table = new RefTable;  // never destroyed: nodes may outlive static objects
    return *table;
}
}  // namespace

jsObjectRef* jsObject::GetFirstRef() const {
    if (!m_HasRefs) return nullptr;
    RefTable& table = Refs();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.Find(this);
}

void jsObject::SetFirstRef(jsObjectRef* ref) {
    if (!ref && !m_HasRefs) return;
    RefTable& table = Refs();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (ref)
        table.Set(this, ref);
    else
        table.Erase(this);
    m_HasRefs = ref != nullptr;
}

jsObjectRef* jsObject::FindFollowRef() const {
    if (!m_HasFollow) return nullptr;
    FollowTable& table = Follows();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.refs.find(this);
    return found == table.refs.end() ? nullptr : found->second.get();
}

jsObjectRef& jsObject::GetFollowRef() {
    if (jsObjectRef* ref = FindFollowRef()) return *ref;
    auto made = std::make_unique<jsObjectRef>(this, &jsObject::OnFollowObjectChange);
    jsObjectRef* ref = made.get();
    FollowTable& table = Follows();
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        table.refs[this] = std::move(made);
    }
    m_HasFollow = true;
    return *ref;
}

jsObject::~jsObject() {
    // Whoever hears of the end finds the node deleted: by now it is no longer
    // a node of its own class, whose parts are already destroyed.
    const bool deleted = m_Deleted;
    m_Deleted = true;
    ReferenceChanged(true);
    m_Deleted = deleted;
    if (m_Parent) m_Parent->RemoveChild(this);
    while (m_FirstChild) delete RemoveChild(m_FirstChild);
    if (m_HasFollow) {
        std::unique_ptr<jsObjectRef> follow;
        FollowTable& table = Follows();
        {
            std::lock_guard<std::mutex> lock(table.mutex);
            const auto found = table.refs.find(this);
            if (found != table.refs.end()) {
                follow = std::move(found->second);
                table.refs.erase(found);
            }
        }
    }
}

void jsObject::AddToUndo(jsObject* node) {
    if (jsObject* top = GetTopParent()) top->AddToUndo(node);
}

void jsObject::OnChanged(jsObject*) {}
void jsObject::OnChildAddRemove(jsObject*, bool) {}
void jsObject::OnDelete() {}
void jsObject::OnUnassign() {}
void jsObject::OnParentChanged() {}
void jsObject::OnSubtreeLinked(jsObject*, bool) {}
bool jsObject::OnlyDirectRefUpdate() { return false; }
jsObject* jsObject::SetDefault(int) { return this; }
jsObject* jsObject::SetMin(int) { return this; }
jsObject* jsObject::setMax(int) { return this; }
jsObject* jsObject::SetNullable(bool) { return this; }
bool jsObject::IsObject() { return true; }
bool jsObject::IsValue() { return false; }
bool jsObject::IsBool() { return false; }
bool jsObject::IsString() { return false; }
bool jsObject::IsArray() { return false; }
bool jsObject::IsEmpty() { return false; }
bool jsObject::UseDataNotString() { return false; }
unsigned jsObject::GetMask() { return m_Mask; }
bool jsObject::SetString(const char*) { return false; }
bool jsObject::SetBool(bool) { return false; }
bool jsObject::SetInt(int) { return false; }
int jsObject::GetInt(int defaultValue) { return defaultValue; }
void jsObject::SetData(const unsigned char*, int) {}
int jsObject::GetData(unsigned char*, int) { return -1; }
void jsObject::UpdateFromJsonArray(const rapidjson::Value&) {}
void jsObject::ChangedAfterJsonUpdate() {}
void jsObject::RefSubcribtion(jsObject*, bool) {}
void jsObject::RefChanged(jsObject*, bool) {}
int jsObject::Index() { return -1; }
std::string jsObject::Value() { return std::string(); }
std::string jsObject::GetNullValue() { return "null"; }
std::string jsObject::GetUndefinedValue() { return "\"--\""; }

void jsObject::AppendValue(jsStringBuffer& buffer) { buffer += Value(); }

int jsObject::FollowSync() { return m_Parent ? m_Parent->FollowSync() : 0; }

void jsObject::SetToDefault() {
    for (jsObject* c = m_FirstChild; c; c = c->m_Next) c->SetToDefault();
}

jsObject* jsObject::operator[](const char* path) { return FindChildByKey(path); }

jsObject* jsObject::operator[](int index) {
    if (index < 0) return jsEmpty;
    for (jsObject* c = m_FirstChild; c; c = c->m_Next)
        if (index-- == 0) return c;
    return jsEmpty;
}

jsObject& jsObject::operator+=(jsObject* child) {
    AddChild(child, nullptr);
    return *this;
}

jsObject& jsObject::operator-=(jsObject* child) {
    RemoveChild(child);
    return *this;
}

jsObject& jsObject::operator=(jsObject*) { return *this; }

bool jsObject::operator==(const char* text) const { return m_Key == text; }

int jsObject::ChildCount() {
    int count = 0;
    for (jsObject* c = m_FirstChild; c; c = c->m_Next) ++count;
    return count;
}

jsObject* jsObject::GetCopy(const char* name, jsObject* parent) {
    auto* copy = new jsObject(name, parent);
    for (jsObject* c = m_FirstChild; c; c = c->m_Next) copy->AddChild(c->GetCopy(c->GetKey(), copy));
    return copy;
}

// ---------------------------------------------------------------------------
// Children

void jsObject::LinkChild(jsObject* child, jsObject* before) {
    if (!child || child == this) return;
    if (child->m_Parent) child->m_Parent->RemoveChild(child);
    if (before && (before->m_Parent != this || before == child)) before = nullptr;

    child->m_Parent = this;
    if (!m_FirstChild) {
        child->m_Next = nullptr;
        child->m_Prev = child;
        m_FirstChild = child;
    } else if (!before) {
        jsObject* last = m_FirstChild->m_Prev;
        last->m_Next = child;
        child->m_Next = nullptr;
        child->m_Prev = last;
        m_FirstChild->m_Prev = child;
    } else {
        child->m_Next = before;
        child->m_Prev = before->m_Prev;  // the last child when `before` is the first
        if (before == m_FirstChild)
            m_FirstChild = child;
        else
            before->m_Prev->m_Next = child;
        before->m_Prev = child;
    }
    ++m_ChildListVersion;
    child->OnParentChanged();

    m_Mask = GetMask() | child->GetMask();
    unsigned accumulated = m_Mask;
    jsObject* top = this;
    for (jsObject* p = m_Parent; p; p = p->m_Parent) {
        p->m_Mask = p->GetMask() | accumulated;
        accumulated = p->m_Mask;
        top = p;
    }
    top->OnSubtreeLinked(child, true);
    Changed(this, 0);
    OnChildAddRemove(child, false);
}

void jsObject::InsertChildByIndex(jsObject* child) {
    if (!child) return;
    const int index = child->Index();
    jsObject* before = nullptr;
    if (index >= 0) {
        for (jsObject* c = m_FirstChild; c && !before; c = c->m_Next) {
            const int other = c->Index();
            if (other >= 0 && other > index) before = c;
        }
    }
    LinkChild(child, before);
}

jsObject* jsObject::RemoveChild(jsObject* child) {
    if (!child || child->m_Parent != this) return child;
    OnChildAddRemove(child, false);
    if (child->m_Parent != this)  // the hook took it away already
        return child;
    jsObject* next = child->m_Next;
    jsObject* prev = child->m_Prev;
    if (child == m_FirstChild) {
        m_FirstChild = next;
        if (next) next->m_Prev = prev;  // the last child stays the ring's end
    } else {
        prev->m_Next = next;
        if (next)
            next->m_Prev = prev;
        else
            m_FirstChild->m_Prev = prev;  // the removed child was the last
    }
    child->m_Parent = nullptr;
    child->m_Next = nullptr;
    child->m_Prev = nullptr;
    ++m_ChildListVersion;
    jsObject* top = this;
    while (top->m_Parent) top = top->m_Parent;
    top->OnSubtreeLinked(child, false);
    child->OnParentChanged();
    return child;
}

void jsObject::RemoveAllChildren() {
    while (m_FirstChild) delete RemoveChild(m_FirstChild);
}

void jsObject::RemoveDeletedChildren() {
    if (!m_DeletedChildren) return;
    // Destroying a child runs hooks that may edit this list: start over after each one.
    for (bool removed = true; removed;) {
        removed = false;
        for (jsObject* c = m_FirstChild; c; c = c->m_Next) {
            c->RemoveDeletedChildren();
            if (c->m_Deleted) {
                delete RemoveChild(c);
                removed = true;
                break;
            }
        }
    }
    m_DeletedChildren = false;
}

void jsObject::OnChildDeleted() {
    for (jsObject* p = this; p; p = p->m_Parent) p->m_DeletedChildren = true;
}

// ---------------------------------------------------------------------------
// Masks, changes, deletion

void jsObject::SetMask(unsigned mask) {
    m_Mask = mask;
    unsigned accumulated = mask;
    for (jsObject* p = m_Parent; p; p = p->m_Parent) {
        p->m_Mask = p->GetMask() | accumulated;
        accumulated = p->m_Mask;
    }
}

void jsObject::Changed(jsObject* origin, unsigned mask) {
    const unsigned used = mask ? mask : GetMask();
    if (!used) return;
    m_Changed |= used;
    if (m_Parent) OnChanged(origin);
    if (!m_Unassigned && m_HasFollow)
        if (jsObjectRef* follow = FindFollowRef(); follow && follow->IsValid() && FollowSync() < 0)
            *follow->Get() = this;
    if (m_Parent) m_Parent->Changed(origin, used);
    // Most nodes of a chain are referred to by nothing: no hook to ask.
    if (m_HasRefs && (!OnlyDirectRefUpdate() || origin == this)) ReferenceChanged(false);
}

void jsObject::Delete() {
    if (m_Deleted) return;
    m_Deleted = true;
    OnDelete();
    if (m_Parent) m_Parent->OnChildDeleted();
    ReferenceChanged(true);
    Changed(this, 0);
}

void jsObject::Unassign() {
    if (m_Unassigned) return;
    OnUnassign();
    if (m_FirstChild) {
        for (jsObject* c = m_FirstChild; c; c = c->m_Next)
            if (c->HasPropertyAddress()) c->Unassign();
        return;
    }
    m_Unassigned = true;
    Changed(this, 0);
}

void jsObject::Reassign() {
    if (!m_Unassigned) return;
    m_Unassigned = false;
    Changed(this, 0);
}

// ---------------------------------------------------------------------------
// References

void jsObject::ReferenceChanged(bool deleted) {
    auto tell = [this, deleted](jsObjectRef* ref) {
        if (ref->m_Callback)
            (ref->m_Owner->*ref->GetCallback())(this, deleted);
        else
            ref->m_Owner->RefChanged(this, deleted);
    };
    if (!deleted) {
        for (jsObjectRef* ref = GetFirstRef(); ref;) {
            jsObjectRef* next = ref->m_Next;
            tell(ref);
            ref = next;
        }
        return;
    }
    while (jsObjectRef* ref = GetFirstRef()) {
        tell(ref);
        if (GetFirstRef() == ref)  // the owner may have dropped it already
            RemoveRef(ref);
    }
}

void jsObject::AddRef(jsObjectRef* ref) {
    if (!ref || ref->m_Target == this) return;
    if (ref->m_Target) ref->m_Target->RemoveRef(ref);
    ref->m_Target = this;
    ref->m_Next = nullptr;
    if (jsObjectRef* first = GetFirstRef()) {
        jsObjectRef* last = first->m_Prev;
        last->m_Next = ref;
        ref->m_Prev = last;
        first->m_Prev = ref;
    } else {
        ref->m_Prev = ref;
        SetFirstRef(ref);
    }
    RefSubcribtion(ref->m_Owner, false);
}

void jsObject::RemoveRef(jsObjectRef* ref) {
    if (!ref || !ref->m_Target) return;
    if (ref->m_Target != this) {
        ref->m_Target->RemoveRef(ref);
        return;
    }
    jsObjectRef* next = ref->m_Next;
    jsObjectRef* prev = ref->m_Prev;
    jsObjectRef* first = GetFirstRef();
    if (ref == first) {
        SetFirstRef(next);
        if (next) next->m_Prev = prev;
    } else {
        prev->m_Next = next;
        if (next)
            next->m_Prev = prev;
        else
            first->m_Prev = prev;
    }
    ref->m_Target = nullptr;
    ref->m_Next = nullptr;
    ref->m_Prev = nullptr;
    RefSubcribtion(ref->m_Owner, true);
}

jsObjectRef* jsObject::GetRef(jsObjectRef* after, const char* type) {
    for (jsObjectRef* ref = after ? after->m_Next : GetFirstRef(); ref; ref = ref->m_Next)
        if (!type || ref->m_Owner->GetTypeName() == type) return ref;
    return nullptr;
}

int jsObject::RefCount(const char* type) {
    int count = 0;
    for (jsObjectRef* ref = GetFirstRef(); ref; ref = ref->m_Next)
        if (!type || ref->m_Owner->GetTypeName() == type) ++count;
    return count;
}

// ---------------------------------------------------------------------------
// Following and synchronising

void jsObject::FollowObjectChildren(jsObject* node) {
    // Ending a follow that never started needs no reference.
    jsObjectRef* follow = FindFollowRef();
    if (follow || (node && !node->IsEmpty())) {
        follow = &GetFollowRef();
        follow->Assign(node);
    }
    jsObject* followed = follow ? follow->Get() : nullptr;
    for (jsObject* c = m_FirstChild; c; c = c->m_Next)
        if (c->HasPropertyAddress())
            c->FollowObjectChildren(followed ? followed->FindChildByKey(c->GetKey()) : nullptr);
}

void jsObject::OnFollowObjectChange(jsObject* source, bool deleted) {
    if (!deleted && source && FollowSync() > 0 && !source->m_Unassigned) *this = source;
}

void jsObject::Sync(bool toFollowed) {
    if (IsObject()) {
        for (jsObject* c = m_FirstChild; c; c = c->m_Next) c->Sync(toFollowed);
        return;
    }
    jsObjectRef* follow = FindFollowRef();
    if (!follow || !follow->IsValid()) return;
    jsObject* followed = follow->Get();
    if (!toFollowed) {
        if (!followed->m_Unassigned) {
            *this = followed;
            Changed(this, 0);
        }
    } else if (!m_Unassigned) {
        *followed = this;
    }
}

void jsObject::SyncFromObject(jsObject* other) {
    if (!other || !m_SyncFrom) return;
    for (jsObject* c = m_FirstChild; c; c = c->m_Next) {
        if (!IsSyncKind(c)) continue;
        jsObject* match = other->FindChildByKey(c->GetKey());
        if (!match->IsEmpty() && !match->m_Deleted && !match->m_Unassigned) c->SyncFromObject(match);
    }
}

bool jsObject::CheckFromObject(jsObject* other) {
    if (!m_CheckFrom) return true;
    if (!other) return false;
    for (jsObject* c = m_FirstChild; c; c = c->m_Next)
        if (IsSyncKind(c) && !c->CheckFromObject(other->FindChildByKey(c->GetKey()))) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Lookup, paths and keys

jsObject* jsObject::FindChildByKey(const char* path) {
    if (!path) return jsEmpty;
    const size_t segment = std::strcspn(path, "/");
    const jsKeyEntry* key = g_jsKeys.Find(path, segment);
    if (!key) return jsEmpty;
    jsObject* child = m_FirstChild;
    while (child && child->m_Key.Entry() != key) child = child->m_Next;
    if (!child || child->m_Deleted) return jsEmpty;
    if (path[segment] == '/' && segment > 0) return child->FindChildByKey(path + segment + 1);
    return child;
}

int jsObject::CompareUrl(const char* url) {
    if (!url) return -1;
    const size_t segment = std::strcspn(url, "/=?@");
    if (m_Key.Length() != segment || std::memcmp(m_Key.Get(), url, segment) != 0) return -1;
    return static_cast<int>(segment);
}

jsObject* jsObject::FindChildByUrlCommand(const char* url) {
    for (jsObject* c = m_FirstChild; c; c = c->m_Next) {
        if (c->m_Deleted) continue;
        const int segment = c->CompareUrl(url);
        if (segment < 0) continue;
        if (url[segment] == '/' && url[segment + 1]) return c->FindChildByUrlCommand(url + segment + 1);
        return c;
    }
    return jsEmpty;
}

jsObject* jsObject::GetTopParent() {
    if (!m_Parent) return nullptr;
    jsObject* top = m_Parent;
    while (top->m_Parent) top = top->m_Parent;
    return top;
}

std::string jsObject::GetPathFromTopParent() {
    std::string path;
    for (jsObject* n = this; n && n->m_Parent; n = n->m_Parent)
        path = path.empty() ? std::string(n->GetKey()) : std::string(n->GetKey()) + "." + path;
    return path;
}

std::string jsObject::Url() {
    std::string url = GetKey();
    for (jsObject* n = m_Parent; n; n = n->m_Parent) url = std::string(n->GetKey()) + "/" + url;
    return url;
}

std::string jsObject::CreateKey(int value, int width) {
    char text[16];
    if (width == 8)
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    else
        std::snprintf(text, sizeof text, "%d", value);
    return text;
}

std::string jsObject::generateKey(unsigned seed, const char* prefix) {
    std::srand(seed ? seed : static_cast<unsigned>(std::time(nullptr)));
    // A long prefix leaves few (or one) candidates after truncation: give up
    // with an empty key rather than draw for ever.
    for (int draw = 0; draw < kMaxGenerateKeyDraws; ++draw) {
        char text[80];
        std::snprintf(text, sizeof text, "%.60s%X04", prefix ? prefix : "", static_cast<unsigned>(std::rand()));
        text[7] = 0;
        bool taken = false;
        for (jsObject* c = m_FirstChild; c && !taken; c = c->m_Next) taken = std::strcmp(c->GetKey(), text) == 0;
        if (!taken) return text;
    }
    return std::string();
}

// ---------------------------------------------------------------------------
// Writing JSON

void jsObject::AppendKey(jsStringBuffer& buffer) const {
    buffer += '"';
    buffer.AddKey(m_Key);
    buffer.AddString("\":", 2);
}

bool jsObject::SelectForJson(unsigned mask, bool changedOnly, bool clearChanged) {
    if ((mask & GetMask()) == 0) return false;
    if (!changedOnly) return true;
    if (!mask) return m_Changed != 0;
    if ((m_Changed & mask) == 0) return false;
    if (clearChanged) m_Changed &= ~mask;
    return true;
}

bool jsObject::GetJson(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                       int depth) {
    if ((mask & GetMask()) == 0) return false;
    if (indent >= 2) buffer.append(static_cast<unsigned>(indent - 1), ' ');
    if (!m_Key.IsEmpty()) AppendKey(buffer);
    const bool array = IsArray();
    if (array || IsObject()) {
        buffer += array ? '[' : '{';
        if (indent) buffer.AddString("\r\n", 2);
        const bool written = GetJsonChildren(buffer, indent, changedOnly, clearChanged, mask, depth);
        buffer += array ? ']' : '}';
        return written;
    }
    if (IsString()) {
        buffer += '"';
        AppendValue(buffer);
        buffer += '"';
    } else {
        AppendValue(buffer);
    }
    return false;
}

bool jsObject::GetJsonChildren(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                               int depth) {
    if (depth == 0) return false;
    const int childDepth = depth > 0 ? depth - 1 : depth;
    const int childIndent = indent ? indent + 1 : 0;
    bool written = false;
    for (jsObject* c = m_FirstChild; c; c = c->m_Next) {
        if (!c->SelectForJson(mask, changedOnly, clearChanged)) continue;
        if (written) {
            buffer += ',';
            if (indent) buffer.AddString("\r\n", 2);
        }
        written = true;
        if (c->m_Unassigned || c->m_Deleted) {
            c->AppendKey(buffer);
            buffer += c->m_Unassigned ? c->GetUndefinedValue() : c->GetNullValue();
        } else {
            c->GetJson(buffer, childIndent, changedOnly, clearChanged, mask, childDepth);
        }
    }
    if (indent) {
        if (written) buffer.AddString("\r\n", 2);
        buffer.append(static_cast<unsigned>(indent - 1), ' ');
    }
    return written;
}

// ---------------------------------------------------------------------------
// Reading JSON

void jsObject::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    UpdateMembersFromJson(json, false);
}

void jsObject::CreateOrUpdateFromJson(const rapidjson::Value& json) {
    if (!json.IsObject()) return;
    UpdateMembersFromJson(json, true);
}

void jsObject::CreateFromJson(const rapidjson::Value& json) {
    if (!json.IsObject()) return;
    const unsigned before = m_Changed;
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m)
        CreateChildFromJson(m->name.GetString(), m->value, false);
    if (m_Changed != before) ChangedAfterJsonUpdate();
}

void jsObject::UpdateMembersFromJson(const rapidjson::Value& json, bool createMissing) {
    const unsigned before = m_Changed;
    ChildCursor cursor(this);
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) {
        const char* name = m->name.GetString();
        if (jsObject* child = ResolveMember(cursor, name, m->name.GetStringLength()))
            ApplyJsonValue(child, m->value, createMissing);
        else if (createMissing)
            if (jsObject* created = CreateChildFromJson(name, m->value, true)) cursor.Appended(created);
    }
    if (m_Changed != before) ChangedAfterJsonUpdate();
}

void jsObject::ApplyJsonValue(jsObject* child, const rapidjson::Value& value, bool createMissing) {
    if (child->GetNoUpdateFromJson()) return;
    switch (value.GetType()) {
        case rapidjson::kArrayType: child->UpdateFromJsonArray(value); break;
        case rapidjson::kObjectType:
            if (createMissing)
                child->CreateOrUpdateFromJson(value);
            else
                child->UpdateFromJson(value);
            break;
        case rapidjson::kStringType: child->SetString(value.GetString()); break;
        case rapidjson::kNumberType:
            if (value.IsInt())  // fractions and numbers beyond int are not values of this tree
                child->SetInt(value.GetInt());
            break;
        case rapidjson::kNullType: child->Unassign(); break;
        default:  // booleans
            break;
    }
}

jsObject* jsObject::CreateChildFromJson(const char* name, const rapidjson::Value& value, bool createOrUpdate) {
    if (jsKeys::IsEmptyKey(name)) return nullptr;
    if (value.IsObject()) {
        jsObject* child = AddChild(new jsObject(name));
        if (createOrUpdate)
            child->CreateOrUpdateFromJson(value);
        else
            child->CreateFromJson(value);
        return child;
    }
    if (value.IsString()) {
        jsString* child = AddChild(new jsString(name));
        child->SetString(value.GetString());
        return child;
    }
    if (value.IsInt()) {
        jsValue* child = AddChild(new jsValue(name, nullptr, nullptr, -100, INT_MAX));
        child->SetInt(value.GetInt());
        return child;
    }
    return nullptr;  // arrays, booleans, null and other numbers create nothing
}

// ---------------------------------------------------------------------------
// Property addresses

jsObject* jsObject::SetPropertyAddress(unsigned address, int range) {
    m_PropertyAddress = address;
    m_PropertyRange = range;
    m_AddressResolved = false;
    return this;
}

unsigned jsObject::GetPropertyAddress() {
    if (m_AddressResolved) return m_PropertyAddress;
    if (m_PropertyAddress == kNoPropertyAddress) {
        m_AddressResolved = true;
        return m_PropertyAddress;
    }
    if (!m_Parent)  // not placed yet: the offset of future ancestors is unknown
        return m_PropertyAddress;
    const unsigned base = m_Parent->GetPropertyAddress();
    if (base != kNoPropertyAddress) m_PropertyAddress += base;
    m_AddressResolved = true;
    return m_PropertyAddress;
}

unsigned jsObject::FindNextPropertyAddress(unsigned from) {
    unsigned best = kNoPropertyAddress;
    for (jsObject* c = m_FirstChild; c; c = c->m_Next) {
        const unsigned address = c->GetPropertyAddress();
        if (address == kNoPropertyAddress) continue;
        if (c->m_PropertyRange <= 0) {
            if (address >= from && address < best) best = address;
        } else if (address >= from || uint64_t{from} < uint64_t{address} + unsigned(c->m_PropertyRange)) {
            const unsigned found = c->FindNextPropertyAddress(from);
            if (found < best) best = found;
        }
    }
    return best;
}

jsObject* jsObject::GetObjectByPropertyAddress(unsigned address) {
    if (address == kNoPropertyAddress) return jsEmpty;
    const unsigned own = GetPropertyAddress();
    if (own == address && m_PropertyRange <= 0 && own != kNoPropertyAddress) return this;
    const bool inside = own == kNoPropertyAddress || (m_PropertyRange > 0 && address >= own &&
                                                      uint64_t{address} < uint64_t{own} + unsigned(m_PropertyRange));
    if (!inside) return jsEmpty;
    for (jsObject* c = m_FirstChild; c; c = c->m_Next) {
        jsObject* found = c->GetObjectByPropertyAddress(address);
        if (!found->IsEmpty()) return found;
    }
    return jsEmpty;
}

// ---------------------------------------------------------------------------
// jsEmptyObject

jsEmptyObject::jsEmptyObject() : jsObject("empty", nullptr, _jsTYPE_jsEmptyObject) { jsEmpty = this; }

bool jsEmptyObject::IsEmpty() { return true; }
void jsEmptyObject::Changed(jsObject*, unsigned) {}
void jsEmptyObject::Delete() {}
void jsEmptyObject::Unassign() {}
void jsEmptyObject::SetToDefault() {}
void jsEmptyObject::CreateFromJson(const rapidjson::Value&) {}
void jsEmptyObject::CreateOrUpdateFromJson(const rapidjson::Value&) {}
void jsEmptyObject::UpdateFromJson(const rapidjson::Value&) {}

#pragma once
// Where the memory of a loaded tree goes, per node class: config_bench prints
// this table from a child process that loads the file with every allocation
// of operator new recorded (the recording costs memory of its own, which must
// not count in the benchmark's peak).
//
// The program that includes this header replaces the global operator new and
// delete: only one source file of a program may include it.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "jsKeys.h"
#include "jsObject.h"
#include "jsValues.h"

namespace nodememory {

// Allocates with malloc, so that the record of allocations records nothing of its own.
template <class T>
struct MallocAllocator {
    using value_type = T;
    MallocAllocator() = default;
    template <class U>
    MallocAllocator(const MallocAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
    T* allocate(size_t n) {
        if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, size_t) { std::free(p); }
    template <class U>
    bool operator==(const MallocAllocator<U>&) const {
        return true;
    }
};

using SizeMap = std::unordered_map<const void*, size_t, std::hash<const void*>, std::equal_to<>,
                                   MallocAllocator<std::pair<const void* const, size_t>>>;

struct Recorder {
    std::atomic<bool> on{false};
    std::mutex mutex;
    SizeMap sizes;
};

inline Recorder& Record() {
    static auto* recorder = new (std::malloc(sizeof(Recorder))) Recorder;  // lives until exit
    return *recorder;
}

inline void* Allocate(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    if (Record().on.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(Record().mutex);
        Record().sizes[p] = size;
    }
    return p;
}

inline void Free(void* p) {
    if (p && Record().on.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(Record().mutex);
        Record().sizes.erase(p);
    }
    std::free(p);
}

// The allocator's whole chunk for a block of malloc (its header included).
inline size_t ChunkBytes(const void* p) { return malloc_usable_size(const_cast<void*>(p)) + sizeof(size_t); }

struct Row {
    size_t count = 0;
    size_t untracked = 0;  // members of other objects, or made before the recording
    size_t requested = 0;  // what operator new was asked for
    size_t chunks = 0;     // what the allocator took for it
    size_t owned = 0;      // heap blocks of their texts
};

struct Walk {
    std::map<std::string, Row> rows;
    size_t ssoUnused = 0;  // inline bytes of texts that their text does not fill
    size_t nodes = 0;
    size_t pooledChunks = 0;  // blocks of the node pools (whose slabs the record holds)

    void Visit(jsObject* node) {
        ++nodes;
        Row& row = rows[node->GetTypeName()];
        ++row.count;
        const void* start = dynamic_cast<const void*>(node);
        const auto found = Record().sizes.find(start);
        if (const size_t pooled = jsObject::PoolBlockBytes(node)) {
            // The pool's block has the node's size rounded up to eight bytes.
            row.requested += pooled;
            row.chunks += pooled;
            pooledChunks += pooled;
        } else if (found == Record().sizes.end()) {
            ++row.untracked;
        } else {
            row.requested += found->second;
            row.chunks += ChunkBytes(start);
        }
        const std::string* text = nullptr;
        if (auto* s = dynamic_cast<jsString*>(node)) text = &s->Text();
        if (text) {
            const auto heap = Record().sizes.find(text->data());
            if (heap != Record().sizes.end())
                row.owned += ChunkBytes(text->data());
            else
                ssoUnused += sizeof(std::string) - text->size() - 1;
        }
        for (jsObject* child = node->GetFirstChild(); child; child = child->GetNext()) Visit(child);
    }
};

inline double MiB(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Runs `load` with every allocation recorded, then prints the table of the tree below `root`.
template <class Load>
bool PrintTable(jsObject& root, Load&& load) {
    Record().on = true;
    const bool loaded = load();
    Record().on = false;
    if (!loaded) return false;
    size_t live = 0, liveChunks = 0;
    for (const auto& [p, size] : Record().sizes) {
        live += size;
        liveChunks += ChunkBytes(p);
    }
    Walk walk;
    walk.Visit(&root);
    std::vector<std::pair<std::string, Row>> rows(walk.rows.begin(), walk.rows.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.second.chunks + a.second.owned > b.second.chunks + b.second.owned;
    });
    std::printf("\nmemory of the loaded tree by node class (heap chunks, allocator headers and rounding included)\n");
    std::printf("%-28s %9s %9s %9s %9s %9s\n", "class", "nodes", "size", "chunk", "texts/node", "MiB");
    size_t poolTaken = 0, poolFree = 0;
    jsObject::PoolBytes(poolTaken, poolFree);
    Row all, shown;
    const size_t pooledChunks = walk.pooledChunks;
    constexpr size_t kShown = 24;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i].second;
        const size_t tracked = r.count - r.untracked;
        all.count += r.count;
        all.requested += r.requested;
        all.chunks += r.chunks;
        all.owned += r.owned;
        if (i >= kShown) continue;
        shown.chunks += r.chunks + r.owned;
        std::printf("%-28s %9zu %9.1f %9.1f %9.1f %9.1f\n", rows[i].first.c_str(), r.count,
                    tracked ? static_cast<double>(r.requested) / tracked : 0.0,
                    tracked ? static_cast<double>(r.chunks) / tracked : 0.0, static_cast<double>(r.owned) / r.count,
                    MiB(r.chunks + r.owned));
    }
    if (rows.size() > kShown)
        std::printf("%-28s %9s %9s %9s %9s %9.1f\n", "(other classes)", "", "", "", "",
                    MiB(all.chunks + all.owned - shown.chunks));
    std::printf("%-44s %9zu\n", "nodes", all.count);
    std::printf("%-44s %9zu bytes\n", "size of the base node (jsObject)", sizeof(jsObject));
    std::printf("%-44s %9.1f MiB\n", "  base node part of every node", MiB(sizeof(jsObject) * all.count));
    std::printf("%-44s %9.1f MiB\n", "  class fields beyond the base",
                MiB(all.requested - sizeof(jsObject) * (all.count)));
    std::printf("%-44s %9.1f MiB\n", "  allocator headers and rounding of nodes", MiB(all.chunks - all.requested));
    std::printf("%-44s %9.1f MiB\n", "  heap blocks of texts", MiB(all.owned));
    std::printf("%-44s %9.1f MiB\n", "  unused inline bytes of short texts", MiB(walk.ssoUnused));
    // The pools map their slabs from the system; the rest is the heap's.
    std::printf("%-44s %9.1f MiB\n", "other heap made by the load (lists, tables)",
                MiB(liveChunks - (all.chunks - pooledChunks) - all.owned));
    std::printf("%-44s %9.1f MiB (%zu blocks)\n", "all heap made by the load and still held", MiB(liveChunks),
                Record().sizes.size());
    std::printf("%-44s %9.1f MiB (%.1f MiB of it free)\n", "node pools' slabs", MiB(poolTaken), MiB(poolFree));
    std::printf("%-44s %9zu\n", "interned keys", g_jsKeys.Count());
    return true;
}

}  // namespace nodememory

// Every allocation of the program goes through the recorder (which records
// only while a table is being made).
void* operator new(size_t size) { return nodememory::Allocate(size); }
void* operator new[](size_t size) { return nodememory::Allocate(size); }
void operator delete(void* p) noexcept { nodememory::Free(p); }
void operator delete[](void* p) noexcept { nodememory::Free(p); }
void operator delete(void* p, size_t) noexcept { nodememory::Free(p); }
void operator delete[](void* p, size_t) noexcept { nodememory::Free(p); }

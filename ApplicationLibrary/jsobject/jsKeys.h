#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// One interned key text. Entries are created once and never change or move,
// so their text pointers identify keys for the life of the process.
struct jsKeyEntry {
    char* text = nullptr;        // zero-filled buffer of `size` bytes, at least one zero after the text
    jsKeyEntry* next = nullptr;  // next entry in insertion order
    unsigned size = 0;           // (length + 4) with the two lowest bits cleared
    unsigned length = 0;         // characters of the text
    uint32_t hash = 0;           // hash of the text, used by the index
    bool needsEscape = false;    // holds a quotation mark, a backslash or a control character
};

// The process-wide table of node keys.
//
// A text is looked up up to its first "/" (so a path finds the key of its first
// segment); a miss appends an entry holding the whole text. Entries are linked
// in insertion order and indexed by hash. Lookups read the index without a
// lock: entries and index tables are never changed once published, a grown
// index replaces the old one atomically and old tables stay allocated until
// exit. Insertions take the mutex and look again before adding.
//
// The table is never destroyed: its memory goes with the process, so no
// static object torn down at exit can outlive the key texts it points to.
// (Everything stays reachable from the table, so leak checkers are quiet.)
class jsKeys {
public:
    constexpr jsKeys() = default;
    jsKeys(const jsKeys&) = delete;
    jsKeys& operator=(const jsKeys&) = delete;

    // The entry whose text equals `text` up to its first "/"; appended when missing.
    jsKeyEntry* GetKey(const char* text);
    // The interned text pointer of GetKey(text).
    const char* CreateKey(const char* text);
    // The entry whose text equals the `length` characters at `text`, or null. Never adds.
    const jsKeyEntry* Find(const char* text, size_t length) const;
    // Number of entries.
    size_t Count() const;

    // Hash of `length` characters; the index and node lookups share it.
    static uint32_t Hash(const char* text, size_t length);
    // True when `text` would give the empty key (it is empty or begins with
    // "/"). Only the root and array elements have that key: a member name
    // without text cannot be written as a JSON member of its own.
    static bool IsEmptyKey(const char* text) { return text == nullptr || text[0] == 0 || text[0] == '/'; }
    // True when the `length` characters need escaping inside a JSON string.
    static bool NeedsEscape(const char* text, size_t length);

private:
    struct Table;
    static const jsKeyEntry* FindIn(const Table* table, const char* text, size_t length, uint32_t hash);
    static void InsertInto(Table* table, jsKeyEntry* entry);
    jsKeyEntry* Append(const char* text, size_t wholeLength, uint32_t hash, bool indexed);
    void GrowIndex();
    char* Allocate(size_t bytes);

    std::atomic<Table*> m_Table{nullptr};
    mutable std::mutex m_Mutex;
    jsKeyEntry* m_First = nullptr;
    jsKeyEntry* m_Last = nullptr;
    size_t m_Count = 0;          // entries in the list
    size_t m_Indexed = 0;        // entries in the index
    Table* m_Retired = nullptr;  // replaced index tables, kept while readers may use them
    char* m_Chunk = nullptr;     // unused rest of the current entry chunk
    size_t m_ChunkLeft = 0;
};

extern constinit jsKeys g_jsKeys;

// A node's key: the interned text and its entry.
class jsKey {
public:
    explicit jsKey(const char* text);
    const char* Get() const { return m_Entry->text; }
    unsigned Length() const { return m_Entry->length; }
    const jsKeyEntry* Entry() const { return m_Entry; }
    bool IsEmpty() const { return m_Entry->length == 0; }
    // The text holds characters that JSON text writes escaped.
    bool NeedsEscape() const { return m_Entry->needsEscape; }
    // True when the key equals `text` up to its end or its first "/".
    bool operator==(const char* text) const;
    // Same interned key.
    bool operator==(const jsKey& other) const { return m_Entry == other.m_Entry; }

private:
    jsKeyEntry* m_Entry;
};

// A node constructor's key: a text, looked up in the table, or a jsKey looked
// up before. Classes that build many nodes keep their keys as static jsKey
// constants, so that a node costs no lookup (a lookup into a table that member
// keys have grown to tens of thousands of entries misses the cache).
class jsKeyArg {
public:
    jsKeyArg(const char* text) : m_Key(text) {}  // NOLINT(google-explicit-constructor)
    jsKeyArg(const jsKey& key) : m_Key(key) {}   // NOLINT(google-explicit-constructor)
    const jsKey& Key() const { return m_Key; }

private:
    jsKey m_Key;
};

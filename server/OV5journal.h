#pragma once
// The journal of the configuration's changes: one JSON record per line in a
// file of the user data directory, appended in order. The records live in
// memory too, so that reading them (filtered, a page at a time) costs no disk
// access; both are bounded by the same size, the oldest records going first.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct OV5journalEntry {
    uint64_t id = 0;
    int64_t timeMs = 0;              // wall clock, milliseconds since 1970
    std::string who;                 // the text "who" is matched against: kind, address and name
    std::vector<std::string> paths;  // the paths the entry changed ("Users/17/Name")
    std::string line;                // the whole record, as stored, without its line end
};

struct OV5journalQuery {
    std::string pathPrefix;  // entries with a path that starts with it (empty: all)
    int64_t fromMs = 0;      // entries at or after this time (0: any)
    int64_t toMs = 0;        // entries at or before this time (0: any)
    std::string who;         // entries whose who text contains it (empty: all)
    size_t offset = 0;       // newest first: how many matching entries to skip
    size_t limit = 100;
};

class OV5journal {
public:
    static constexpr size_t kDefaultMaxBytes = 16u << 20;

    explicit OV5journal(size_t maxBytes = kDefaultMaxBytes);

    // Reads the journal at `path`. A last record a killed process left torn,
    // and any line that is no record, are dropped (the file is written anew
    // without them) and counted in `dropped`; every whole record before stays.
    // False when the file exists but cannot be read.
    bool Open(const std::string& path, size_t* dropped = nullptr);
    std::string Path() const;

    // Adds a record: `body` holds its members after "id" and "time" (the
    // text between the braces, without a leading comma), `who` and `paths`
    // what queries match. Its id; 0 when no journal is open.
    uint64_t Append(int64_t timeMs, const std::string& who, const std::vector<std::string>& paths,
                    const std::string& body);
    // Writes what was appended since the last flush and makes it reach the
    // disk; when the bound dropped old records, the file is written anew.
    // False when it could not be written (the records stay pending).
    bool Flush(int* error = nullptr);
    bool HasPending() const;

    // The matching entries, newest first, and how many match in all.
    std::vector<OV5journalEntry> Query(const OV5journalQuery& query, size_t& total) const;
    bool Find(uint64_t id, OV5journalEntry& entry) const;
    size_t Bytes() const;
    size_t Count() const;

private:
    void DropOldest();  // mutex held

    const size_t m_MaxBytes;
    mutable std::mutex m_Mutex;
    std::string m_Path;
    std::deque<OV5journalEntry> m_Entries;
    size_t m_Bytes = 0;      // of the lines in memory, line ends included
    size_t m_Pending = 0;    // entries at the end not yet in the file
    bool m_Rewrite = false;  // the file holds records that were dropped
    uint64_t m_Drops = 0;    // moves whenever m_Rewrite is set
    uint64_t m_NextId = 1;
};

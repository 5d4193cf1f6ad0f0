#pragma once
// Versions of the whole configuration: each the text a file of the
// configuration holds, compressed (zlib), in a file of its own in a directory
// of the user data directory, with when it was made, by whom, why and an
// optional comment. Bounded by their number and by their size on disk; the
// oldest go first.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct OV5storedVersion {
    uint64_t id = 0;
    int64_t timeMs = 0;  // wall clock, milliseconds since 1970
    std::string who;     // a JSON object: who made it (as the journal writes it)
    std::string kind;    // "save", "load", "new", "restore", "before load", "master"
    std::string comment;
    uint64_t textBytes = 0;    // of the configuration's text
    uint64_t storedBytes = 0;  // of its file; 0 while it is not written yet
    uint64_t changeCount = 0;  // the configuration's change count when the text was taken
};

class OV5versionStore {
public:
    static constexpr size_t kDefaultMaxVersions = 100;
    static constexpr uint64_t kDefaultMaxBytes = uint64_t{1} << 30;

    OV5versionStore(size_t maxVersions = kDefaultMaxVersions, uint64_t maxBytes = kDefaultMaxBytes);

    // Uses (and makes, readable by the owner alone) `directory`; the versions
    // found there are listed from their headers. Files that are no version
    // are left alone. False when the directory cannot be made or read.
    bool Open(const std::string& directory);
    std::string Directory() const;

    // Names a version whose text comes later (Write); its id.
    uint64_t Reserve(OV5storedVersion info);
    // Compresses and writes the text of a reserved version, then drops the
    // oldest versions beyond the bounds (never the one just written). False,
    // with the system's error number in `error`, when it could not be
    // written; the reservation is then given up.
    bool Write(uint64_t id, const std::string& text, uint64_t changeCount, int* error = nullptr);
    // Gives up a reservation whose text will never come.
    void Abandon(uint64_t id);

    // The text of a version: one call, whatever compares or restores it.
    // False when there is no such version, it is not written yet, or its
    // file is damaged.
    bool ReadText(uint64_t id, std::string& text) const;

    // Every version, oldest first; reserved ones without their size.
    std::vector<OV5storedVersion> List() const;
    bool Find(uint64_t id, OV5storedVersion& version) const;
    // The newest version written; false when there is none.
    bool Newest(OV5storedVersion& version) const;
    uint64_t StoredBytes() const;

    // The compressed form every version file holds after its header.
    static bool Compress(const std::string& text, std::string& compressed);
    static bool Uncompress(const char* data, size_t length, uint64_t textBytes, std::string& text);

private:
    std::string FilePath(uint64_t id) const;  // mutex held
    void Prune(uint64_t keep);                // mutex held

    const size_t m_MaxVersions;
    const uint64_t m_MaxBytes;
    mutable std::mutex m_Mutex;
    std::string m_Directory;
    std::map<uint64_t, OV5storedVersion> m_Versions;  // written and reserved
    uint64_t m_StoredBytes = 0;
    uint64_t m_NextId = 1;
};

// The header of a version file as a JSON object, and back.
std::string OV5versionHeader(const OV5storedVersion& version);
bool OV5parseVersionHeader(const std::string& text, OV5storedVersion& version);

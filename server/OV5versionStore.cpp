/*
 * Keeps a directory of compressed configuration versions plus an in-memory map of their headers,
 * keyed by increasing id. Open rebuilds the map from the files' headers. Reserve hands out an id
 * whose entry has storedBytes 0. Write compresses the text, writes the magic line, the JSON header
 * line and the zlib data through WriteWholeFile, then records the file size and prunes. The mutex
 * guards the map, the byte total and the next id; compression and file writes run outside it, so
 * Write looks the entry up again afterwards.
 */
#include "OV5versionStore.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>

#include "OV5wholeFile.h"

namespace {

// A version file: this line, the header (one line of JSON), then the text compressed.
constexpr char kMagic[] = "OV5VERSION 1\n";
// sizeof counts the terminating zero, so this is the 13 bytes actually written to and read from
// each file.
constexpr size_t kMagicBytes = sizeof(kMagic) - 1;
constexpr char kSuffix[] = ".ov5v";
// A header longer than this is no header of ours.
constexpr size_t kMaxHeaderBytes = 1u << 20;

// Accepts only decimal digits followed by ".ov5v"; "0000000042.ov5v" gives 42. A bare ".ov5v"
// fails the size test, and a zero id such as "0.ov5v" is rejected at the end.
bool ParseId(const std::string& name, uint64_t& id) {
    const size_t suffix = sizeof(kSuffix) - 1;
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kSuffix) != 0) return false;
    id = 0;
    for (size_t i = 0; i + suffix < name.size(); ++i) {
        // Checked before each step so that id * 10 + 9 can never overflow; this also rejects a few
        // of the very largest representable ids.
        if (name[i] < '0' || name[i] > '9' || id > (UINT64_MAX - 9) / 10) return false;
        id = id * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    return id != 0;
}

// The header of a version file, and where its compressed text starts.
bool ReadHeader(std::ifstream& file, OV5storedVersion& version) {
    std::string magic(kMagicBytes, '\0');
    if (!file.read(magic.data(), static_cast<std::streamsize>(kMagicBytes)) || magic != kMagic) return false;
    std::string header;
    char c;
    // Reads byte by byte up to the newline, so the stream is left on the first compressed byte; an
    // overlong header fails early.
    while (file.get(c) && c != '\n') {
        header += c;
        if (header.size() > kMaxHeaderBytes) return false;
    }
    // The stream is false when the file ended before any newline, so a truncated header fails here
    // rather than being parsed.
    return file && OV5parseVersionHeader(header, version);
}

}  // namespace

std::string OV5versionHeader(const OV5storedVersion& version) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("id");
    writer.Uint64(version.id);
    writer.Key("time");
    writer.Int64(version.timeMs);
    writer.Key("who");
    // `who` is emitted unescaped and must already be JSON object text; an empty string is written
    // as null.
    if (version.who.empty())
        writer.Null();
    else
        writer.RawValue(version.who.data(), version.who.size(), rapidjson::kObjectType);
    writer.Key("kind");
    writer.String(version.kind.data(), static_cast<rapidjson::SizeType>(version.kind.size()));
    writer.Key("comment");
    writer.String(version.comment.data(), static_cast<rapidjson::SizeType>(version.comment.size()));
    writer.Key("textBytes");
    writer.Uint64(version.textBytes);
    writer.Key("changeCount");
    writer.Uint64(version.changeCount);
    writer.EndObject();
    return std::string(text.GetString(), text.GetSize());
}

// Only id, time and textBytes are required. A missing or mistyped changeCount, kind or comment
// becomes 0 or empty. `who` is re-serialised so that it can go back out through RawValue.
bool OV5parseVersionHeader(const std::string& text, OV5storedVersion& version) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) return false;
    const auto get = [&](const char* key) -> const rapidjson::Value* {
        const auto member = document.FindMember(key);
        return member == document.MemberEnd() ? nullptr : &member->value;
    };
    const rapidjson::Value* id = get("id");
    const rapidjson::Value* time = get("time");
    const rapidjson::Value* textBytes = get("textBytes");
    if (id == nullptr || !id->IsUint64() || time == nullptr || !time->IsInt64() || textBytes == nullptr ||
        !textBytes->IsUint64())
        return false;
    version.id = id->GetUint64();
    version.timeMs = time->GetInt64();
    version.textBytes = textBytes->GetUint64();
    const rapidjson::Value* changeCount = get("changeCount");
    version.changeCount = changeCount != nullptr && changeCount->IsUint64() ? changeCount->GetUint64() : 0;
    const rapidjson::Value* kind = get("kind");
    version.kind = kind != nullptr && kind->IsString() ? kind->GetString() : "";
    const rapidjson::Value* comment = get("comment");
    version.comment = comment != nullptr && comment->IsString() ? comment->GetString() : "";
    version.who.clear();
    if (const rapidjson::Value* who = get("who"); who != nullptr && who->IsObject()) {
        rapidjson::StringBuffer whoText;
        rapidjson::Writer<rapidjson::StringBuffer> writer(whoText);
        who->Accept(writer);
        version.who.assign(whoText.GetString(), whoText.GetSize());
    }
    return true;
}

// A version bound of 0 becomes 1. A byte bound of 0 is kept, so pruning then leaves only the
// version just written.
OV5versionStore::OV5versionStore(size_t maxVersions, uint64_t maxBytes)
    : m_MaxVersions(maxVersions == 0 ? 1 : maxVersions), m_MaxBytes(maxBytes) {}

std::string OV5versionStore::Directory() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Directory;
}

// Ids are zero-padded to ten digits (42 gives "0000000042.ov5v"); longer ids get more digits,
// which ParseId also accepts. It reads m_Directory, hence the mutex.
std::string OV5versionStore::FilePath(uint64_t id) const {
    char name[32];
    std::snprintf(name, sizeof(name), "%010llu%s", static_cast<unsigned long long>(id), kSuffix);
    return m_Directory + "/" + name;
}

// State is reset before the directory is touched, so a failed Open leaves an empty store. Open
// does not prune.
bool OV5versionStore::Open(const std::string& directory) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Directory = directory;
    m_Versions.clear();
    m_StoredBytes = 0;
    m_NextId = 1;
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return false;
    while (const dirent* item = ::readdir(dir)) {
        uint64_t id = 0;
        if (!ParseId(item->d_name, id)) continue;
        const std::string path = directory + "/" + item->d_name;
        std::ifstream file(path, std::ios::binary);
        OV5storedVersion version;
        struct stat info;
        // Files with an unreadable header, or whose header id differs from the name, are skipped
        // and left in place.
        if (!file || !ReadHeader(file, version) || version.id != id || ::stat(path.c_str(), &info) != 0) continue;
        version.storedBytes = static_cast<uint64_t>(info.st_size);
        m_StoredBytes += version.storedBytes;
        // New ids continue past the highest id found, so an existing file is never reused.
        m_NextId = std::max(m_NextId, id + 1);
        m_Versions[id] = version;
    }
    ::closedir(dir);
    return true;
}

uint64_t OV5versionStore::Reserve(OV5storedVersion info) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // storedBytes 0 marks the entry as reserved until Write records the file size.
    info.id = m_NextId++;
    info.storedBytes = 0;
    m_Versions[info.id] = info;
    return info.id;
}

void OV5versionStore::Abandon(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto found = m_Versions.find(id);
    // Written entries are never erased here, so an Abandon after a successful Write does nothing.
    if (found != m_Versions.end() && found->second.storedBytes == 0) m_Versions.erase(found);
}

bool OV5versionStore::Compress(const std::string& text, std::string& compressed) {
    // compressBound is the worst-case size, so compress2 cannot run out of room; the buffer is
    // shrunk afterwards.
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    compressed.resize(length);
    const int result = compress2(reinterpret_cast<Bytef*>(compressed.data()), &length,
                                 reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 6);
    if (result != Z_OK) return false;
    compressed.resize(length);
    return true;
}

bool OV5versionStore::Uncompress(const char* data, size_t length, uint64_t textBytes, std::string& text) {
    // A damaged header must not make us allocate without bound.
    constexpr uint64_t kLongestText = uint64_t{1} << 32;
    // textBytes comes from a file header, so it is capped at 4 GiB before it is used as the buffer
    // size.
    if (textBytes > kLongestText) return false;
    text.resize(static_cast<size_t>(textBytes));
    uLongf written = static_cast<uLongf>(textBytes);
    const int result = uncompress(reinterpret_cast<Bytef*>(text.data()), &written, reinterpret_cast<const Bytef*>(data),
                                  static_cast<uLong>(length));
    // The stream's own check (adler-32) tells a damaged file.
    return result == Z_OK && written == textBytes;
}

bool OV5versionStore::Write(uint64_t id, const std::string& text, uint64_t changeCount, int* error) {
    OV5storedVersion version;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto found = m_Versions.find(id);
        if (found == m_Versions.end()) return false;
        // The header written to the file takes these values, because the copy below is made after
        // they are set.
        found->second.textBytes = text.size();
        found->second.changeCount = changeCount;
        version = found->second;
        path = FilePath(id);
    }
    std::string compressed;
    if (!Compress(text, compressed)) {
        Abandon(id);
        if (error != nullptr) *error = ENOMEM;
        return false;
    }
    std::string file = kMagic + OV5versionHeader(version) + "\n";
    file += compressed;
    int failed = 0;
    if (!WriteWholeFile(path, file.data(), file.size(), &failed)) {
        Abandon(id);
        if (error != nullptr) *error = failed;
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto found = m_Versions.find(id);
    // If the entry is gone (Open cleared the map), the file stays written but its size is not
    // counted.
    if (found == m_Versions.end()) return true;
    found->second.storedBytes = file.size();
    m_StoredBytes += file.size();
    // Runs with the mutex held, as Prune requires.
    Prune(id);
    return true;
}

// Walks the versions oldest first, removing written versions other than `keep` until both bounds
// hold. For example, with a bound of 2 and written ids 1, 2 and 3, keeping 3 removes only 1.
// Reservations are neither counted nor removed. If only `keep` is left above the byte bound, the
// loop simply reaches the end.
void OV5versionStore::Prune(uint64_t keep) {
    const auto written = [&] {
        size_t count = 0;
        for (const auto& [id, version] : m_Versions) count += version.storedBytes != 0 ? 1 : 0;
        return count;
    };
    size_t count = written();
    for (auto version = m_Versions.begin(); version != m_Versions.end();) {
        if (count <= m_MaxVersions && m_StoredBytes <= m_MaxBytes) break;
        if (version->first == keep || version->second.storedBytes == 0) {
            ++version;
            continue;
        }
        // The result of the removal is ignored; the entry and its bytes are dropped either way.
        std::remove(FilePath(version->first).c_str());
        m_StoredBytes -= version->second.storedBytes;
        --count;
        version = m_Versions.erase(version);
    }
}

bool OV5versionStore::ReadText(uint64_t id, std::string& text) const {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto found = m_Versions.find(id);
        if (found == m_Versions.end() || found->second.storedBytes == 0) return false;
        path = FilePath(id);
    }
    std::ifstream file(path, std::ios::binary);
    OV5storedVersion version;
    // The header is parsed again from the file, and its textBytes gives the expected length; the
    // rest of the file is the compressed text.
    if (!file || !ReadHeader(file, version) || version.id != id) return false;
    const std::string compressed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return Uncompress(compressed.data(), compressed.size(), version.textBytes, text);
}

std::vector<OV5storedVersion> OV5versionStore::List() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<OV5storedVersion> list;
    // Map order is ascending id, which is what makes the list oldest first.
    for (const auto& [id, version] : m_Versions) list.push_back(version);
    return list;
}

bool OV5versionStore::Find(uint64_t id, OV5storedVersion& version) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto found = m_Versions.find(id);
    if (found == m_Versions.end()) return false;
    version = found->second;
    return true;
}

bool OV5versionStore::Newest(OV5storedVersion& version) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Searches from the highest id down, passing over reservations that have no file yet.
    for (auto it = m_Versions.rbegin(); it != m_Versions.rend(); ++it) {
        if (it->second.storedBytes == 0) continue;
        version = it->second;
        return true;
    }
    return false;
}

uint64_t OV5versionStore::StoredBytes() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_StoredBytes;
}

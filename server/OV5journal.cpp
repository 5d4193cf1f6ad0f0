/*
 * Keeps the journal's records in a deque in memory, with their byte total, how many at the end are
 * not yet on disk, and whether the file must be written anew. Open reads the file back, keeping
 * whole records in rising id order. Append formats a record and trims the oldest ones once the
 * bound is passed. Flush copies the text under the mutex, writes it with the mutex free, then
 * settles the pending count and the rewrite flag. Query and Find read only the memory copy.
 */
#include "OV5journal.h"

#include <rapidjson/document.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "OV5wholeFile.h"

namespace {

// What queries match of a record read back from the file.
bool ParseEntry(const std::string& line, OV5journalEntry& entry) {
    // A record is kept only when it is a JSON object with an unsigned "id" and a signed "time";
    // "who" and "changes" are optional. The who text joins kind, address and name with single
    // spaces, skipping any that is missing.
    rapidjson::Document document;
    document.Parse(line.data(), line.size());
    if (document.HasParseError() || !document.IsObject()) return false;
    const auto id = document.FindMember("id");
    const auto time = document.FindMember("time");
    if (id == document.MemberEnd() || !id->value.IsUint64() || time == document.MemberEnd() || !time->value.IsInt64())
        return false;
    entry.id = id->value.GetUint64();
    entry.timeMs = time->value.GetInt64();
    entry.line = line;
    entry.who.clear();
    entry.paths.clear();
    const auto who = document.FindMember("who");
    if (who != document.MemberEnd() && who->value.IsObject()) {
        for (const char* key : {"kind", "address", "name"}) {
            const auto member = who->value.FindMember(key);
            if (member == who->value.MemberEnd() || !member->value.IsString()) continue;
            if (!entry.who.empty()) entry.who += ' ';
            entry.who.append(member->value.GetString(), member->value.GetStringLength());
        }
    }
    const auto changes = document.FindMember("changes");
    if (changes != document.MemberEnd() && changes->value.IsArray()) {
        for (const rapidjson::Value& change : changes->value.GetArray()) {
            if (!change.IsObject()) continue;
            const auto path = change.FindMember("path");
            if (path != change.MemberEnd() && path->value.IsString())
                entry.paths.emplace_back(path->value.GetString(), path->value.GetStringLength());
        }
    }
    return true;
}

// Zero times and empty strings match anything, and both time bounds are inclusive. The path test
// is a plain prefix: "Users/1" also matches "Users/17/Name".
bool Matches(const OV5journalEntry& entry, const OV5journalQuery& query) {
    if (query.fromMs != 0 && entry.timeMs < query.fromMs) return false;
    if (query.toMs != 0 && entry.timeMs > query.toMs) return false;
    if (!query.who.empty() && entry.who.find(query.who) == std::string::npos) return false;
    if (query.pathPrefix.empty()) return true;
    for (const std::string& path : entry.paths) {
        if (path.compare(0, query.pathPrefix.size(), query.pathPrefix) == 0) return true;
    }
    return false;
}

}  // namespace

OV5journal::OV5journal(size_t maxBytes) : m_MaxBytes(maxBytes) {}

std::string OV5journal::Path() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Path;
}

bool OV5journal::Open(const std::string& path, size_t* dropped) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Path = path;
    m_Entries.clear();
    m_Bytes = 0;
    m_Pending = 0;
    m_Rewrite = false;
    m_NextId = 1;
    if (dropped != nullptr) *dropped = 0;
    std::ifstream file(path, std::ios::binary);
    // A missing file is an empty journal and counts as success; any other open failure is false.
    if (!file) return errno == ENOENT;
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    size_t start = 0;
    while (start < all.size()) {
        const size_t end = all.find('\n', start);
        OV5journalEntry entry;
        // A line without its end is a record the process was writing when it died.
        if (end == std::string::npos || !ParseEntry(all.substr(start, end - start), entry) || entry.id < m_NextId) {
            m_Rewrite = true;
            if (dropped != nullptr) ++*dropped;
        } else {
            // New ids continue after the last kept one, so they keep rising across restarts.
            m_NextId = entry.id + 1;
            m_Bytes += entry.line.size() + 1;
            m_Entries.push_back(std::move(entry));
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // A file read back larger than the bound is trimmed at once.
    DropOldest();
    return true;
}

void OV5journal::DropOldest() {
    if (m_Bytes <= m_MaxBytes) return;
    // Down to three quarters, so that the file is not written anew at every flush.
    const size_t target = m_MaxBytes / 4 * 3;
    while (!m_Entries.empty() && m_Bytes > target) {
        m_Bytes -= m_Entries.front().line.size() + 1;
        m_Entries.pop_front();
        // Pending entries may themselves be dropped, so the count is clamped. The rewrite that
        // follows puts the file right anyway.
        if (m_Pending > m_Entries.size()) m_Pending = m_Entries.size();
        m_Rewrite = true;
        ++m_Drops;
    }
}

uint64_t OV5journal::Append(int64_t timeMs, const std::string& who, const std::vector<std::string>& paths,
                            const std::string& body) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Path.empty()) return 0;
    OV5journalEntry entry;
    entry.id = m_NextId++;
    entry.timeMs = timeMs;
    entry.who = who;
    entry.paths = paths;
    // With id 5, time 1000 and body "\"a\":1", the line is {"id":5,"time":1000,"a":1}.
    entry.line = "{\"id\":" + std::to_string(entry.id) + ",\"time\":" + std::to_string(timeMs);
    if (!body.empty()) entry.line += "," + body;
    entry.line += "}";
    m_Bytes += entry.line.size() + 1;
    m_Entries.push_back(std::move(entry));
    ++m_Pending;
    // The entry was moved into the deque, so the id is read back from the counter.
    const uint64_t id = m_NextId - 1;
    DropOldest();
    return id;
}

bool OV5journal::HasPending() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Pending > 0 || m_Rewrite;
}

bool OV5journal::Flush(int* error) {
    std::string text;
    std::string path;
    bool rewrite;
    size_t pending;
    uint64_t drops;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Path.empty() || (m_Pending == 0 && !m_Rewrite)) return true;
        path = m_Path;
        rewrite = m_Rewrite;
        pending = m_Pending;
        drops = m_Drops;
        // An append writes only the last m_Pending entries. With 10 entries and 3 pending, that is
        // entries 7 to 9; a rewrite writes all 10.
        const size_t first = rewrite ? 0 : m_Entries.size() - m_Pending;
        for (size_t i = first; i < m_Entries.size(); ++i) {
            text += m_Entries[i].line;
            text += '\n';
        }
    }
    // The disk is written without the mutex, so Append and Query on other threads never wait for
    // it.
    int failed = 0;
    if (rewrite) {
        if (!WriteWholeFile(path, text.data(), text.size(), &failed)) {
            if (error != nullptr) *error = failed;
            return false;
        }
    } else {
        // Whole records only: a write that stops half-way leaves a torn last
        // line, which the next start drops.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (error != nullptr) *error = errno;
            return false;
        }
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
            if (written < 0) {
                if (errno == EINTR) continue;
                failed = errno;
                break;
            }
            done += static_cast<size_t>(written);
        }
        // The data must reach the disk before the records count as written.
        if (failed == 0 && ::fdatasync(fd) != 0) failed = errno;
        ::close(fd);
        if (failed != 0) {
            // What reached the file in part is a torn tail: written anew next time.
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Rewrite = true;
            ++m_Drops;
            if (error != nullptr) *error = failed;
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Records appended meanwhile stay pending.
    m_Pending = m_Pending >= pending ? m_Pending - pending : 0;
    // When records were dropped during the write, the new file still holds them, so the rewrite
    // stays due.
    if (rewrite && m_Drops == drops) m_Rewrite = false;
    return true;
}

std::vector<OV5journalEntry> OV5journal::Query(const OV5journalQuery& query, size_t& total) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<OV5journalEntry> page;
    total = 0;
    // The walk runs newest first. total counts every match, while the page takes matches from
    // position offset on, at most limit of them. With offset 100 and limit 100, it holds the 101st
    // to the 200th newest.
    for (auto entry = m_Entries.rbegin(); entry != m_Entries.rend(); ++entry) {
        if (!Matches(*entry, query)) continue;
        if (total >= query.offset && page.size() < query.limit) page.push_back(*entry);
        ++total;
    }
    return page;
}

bool OV5journal::Find(uint64_t id, OV5journalEntry& found) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A linear scan; the ids rise, but none is ever looked up by index.
    for (const OV5journalEntry& entry : m_Entries) {
        if (entry.id == id) {
            found = entry;
            return true;
        }
    }
    return false;
}

size_t OV5journal::Bytes() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Bytes;
}

size_t OV5journal::Count() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Entries.size();
}

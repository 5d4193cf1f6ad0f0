/*
 * Keeps a history of configuration changes: a journal of per-path edits naming who made them, and
 * stored whole-configuration versions taken around loads, saves and explicit requests. Changing
 * and Changed bracket each change on the changing thread. Changing records the before-text of each
 * node an edit names, or, for a load, secures a version of the configuration being replaced;
 * Changed diffs those nodes afterwards and appends one journal record. Versions get an id at once
 * and wait as queued jobs; OnFileTick writes one per tick and flushes the journal once changes
 * rest, and FlushAll drains both. m_Mutex guards the job queue, the prepared text, connection
 * names and the per-thread actor, restore and undo maps that Restore and Undo set so Changed can
 * mark its record.
 */
#include "OV5history.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/stat.h>

#include "OV5config.h"
#include "OV5configAccessLevel.h"
#include "OV5connection.h"
#include "OV5fileIOThread.h"
#include "OV5slicedText.h"
#include "OV5wholeFile.h"
#include "jsJson.h"

namespace {

// Starting capacity of each buffer a whole-configuration text is written into (20971520 = 20 ×
// 1024 × 1024 bytes).
constexpr unsigned kVersionBufferCapacity = 20971520;  // whole-tree texts are large; avoid regrowing
// The longest a version's text holds the configuration mutex at a time.
constexpr std::chrono::microseconds kVersionSlice{1000};
// The journal's records wait for changes to rest as the recovery file does.
constexpr unsigned kFlushSettleMs = OV5fileIOThread::kRecoverySettleMs;
// Upper bound on how long pending journal records stay unwritten: OnFileTick flushes after this
// much unwritten time even if changes never rest or the last flush failed.
constexpr unsigned kFlushLatestMs = OV5fileIOThread::kRecoveryLatestMs;
// Cap on one ReadJournal page; a client's larger limit is cut down to this.
constexpr size_t kMaxPageEntries = 1000;

// Wall-clock milliseconds since the Unix epoch, stamped on journal records and versions;
// system_clock can be set back, so times need not grow with ids.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Serializes a rapidjson value without whitespace; the result is what records store as old and new
// values.
std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    value.Accept(writer);
    return std::string(text.GetString(), text.GetSize());
}

// Renders text as a JSON string literal with quotes and escapes, so names and paths can be spliced
// into hand-built JSON; a"b becomes "a\"b".
std::string Quoted(const std::string& text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Maps each actor kind to its name in records; kNone and any value outside the switch fall through
// to "none".
const char* KindName(OV5actor::Kind kind) {
    switch (kind) {
        case OV5actor::Kind::kConnection: return "connection";
        case OV5actor::Kind::kFile: return "file";
        case OV5actor::Kind::kMaster: return "master";
        case OV5actor::Kind::kConsole: return "console";
        case OV5actor::Kind::kNone: break;
    }
    return "none";
}

// Overrides value only when the variable is set and non-empty; unset leaves the default and
// succeeds. strtoull wraps a leading minus instead of failing, hence the explicit '-' test;
// trailing characters, overflow (errno ERANGE) and values outside [low, high] fail with a message.
// E.g. with low 4096, "4096" passes and "4k" fails at *end.
bool ReadNumber(const char* variable, uint64_t low, uint64_t high, uint64_t& value, std::string& error) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return true;
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || number < low || number > high) {
        error = std::string(variable) + " must be a number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    value = number;
    return true;
}

// The JSON text of the node at `path` (configuration data only), or empty
// when there is no such node. Configuration mutex held.
std::string NodeText(OV5config& config, const std::string& path) {
    jsObject* node = config.FindChildByKey(path.c_str());
    // An empty or deleted node is reported as absent (empty string), which callers treat as JSON
    // null.
    if (node->IsEmpty() || node->IsDeleted()) return std::string();
    // An unassigned node is recorded as the JSON string "--".
    if (node->IsUnassigned()) return "\"--\"";
    jsStringBuffer buffer;
    // GetJson writes the node as key and value, so the braces make a one-member object whose value
    // is then extracted.
    buffer += '{';
    // A false result that wrote nothing after the brace means no text; a false result that did
    // write something is still parsed.
    if (!node->GetJson(buffer, 0, false, false, kMaskConfig, -1) && buffer.Length() == 1) return std::string();
    buffer += '}';
    rapidjson::Document document;
    document.Parse(buffer.GetText(), buffer.Length());
    // Anything but exactly one parsed member counts as absent.
    if (document.HasParseError() || !document.IsObject() || document.MemberCount() != 1) return std::string();
    // A node's own key may differ in spelling from the path's last step: the value is what counts.
    return Compact(document.MemberBegin()->value);
}

// One leaf difference found by Diff; before and after are compact JSON texts, ready to be spliced
// raw into a record.
struct PathChange {
    std::string path;
    std::string before;  // "null" for a node that did not exist
    std::string after;
};

// Whether the node at `path` is written as an object of nodes of its own,
// so that a change within it has a path of its own. Values written as
// objects (identifiers, ranges) change whole.
bool HasChildNodes(OV5config& config, const std::string& path) {
    // True only for a node that exists and has at least one child; a missing child path therefore
    // counts as a plain value.
    jsObject* node = config.FindChildByKey(path.c_str());
    return !node->IsEmpty() && node->GetFirstChild() != nullptr;
}

// Appends the smallest changed paths between before and after. It descends only when both are
// differing objects and the configuration node at path has children: first over before's members
// (with after's match or null), then over members only after has. Otherwise the whole value is one
// change. E.g. {"a":1,"b":2} to {"a":1,"c":3} at a node with children gives path/b 2 to null and
// path/c null to 3.
void Diff(OV5config& config, const std::string& path, const rapidjson::Value* before, const rapidjson::Value* after,
          std::vector<PathChange>& changes) {
    const bool beforeObject = before != nullptr && before->IsObject();
    const bool afterObject = after != nullptr && after->IsObject();
    if (beforeObject && afterObject && *before != *after && HasChildNodes(config, path)) {
        for (auto member = before->MemberBegin(); member != before->MemberEnd(); ++member) {
            const auto other = after->FindMember(member->name);
            Diff(config, path + "/" + member->name.GetString(), &member->value,
                 other == after->MemberEnd() ? nullptr : &other->value, changes);
        }
        for (auto member = after->MemberBegin(); member != after->MemberEnd(); ++member) {
            if (!before->HasMember(member->name))
                Diff(config, path + "/" + member->name.GetString(), nullptr, &member->value, changes);
        }
        return;
    }
    const bool beforeNull = before == nullptr || before->IsNull();
    const bool afterNull = after == nullptr || after->IsNull();
    // Absent and null count as equal, so removing something that was not there records nothing.
    if (beforeNull && afterNull) return;
    if (!beforeNull && !afterNull && *before == *after) return;
    changes.push_back({path, beforeNull ? "null" : Compact(*before), afterNull ? "null" : Compact(*after)});
}

// The deepest nodes an edit names: a member of the payload that is an object
// and names a node with children of its own is followed into it; any other
// member names its node (which may not exist yet) whole. An edit of one name
// so costs the text of that name, not of the user around it.
constexpr int kMaxUnitDepth = 16;

// Names that can stand as one step of a path: non-empty, no slash, and neither keys nor badge.
// Members failing this are not followed, so they produce no unit of their own.
bool IsPlainKey(const char* name) {
    return *name != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, "keys") != 0 &&
           std::strcmp(name, "badge") != 0;
}

// Descends while the payload value is an object, depth is below kMaxUnitDepth and the node at path
// has children; wherever any of these fails, path becomes a unit. After 16 levels the path is
// taken whole. The set keeps a path named twice only once.
void AddUnits(OV5config& config, const std::string& path, const rapidjson::Value& value, int depth,
              std::set<std::string>& units) {
    if (value.IsObject() && depth < kMaxUnitDepth && HasChildNodes(config, path)) {
        for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
            if (IsPlainKey(member->name.GetString()))
                AddUnits(config, path + "/" + member->name.GetString(), member->value, depth + 1, units);
        }
        return;
    }
    units.insert(path);
}

// Turns an edit payload into the unit paths whose before-texts Changing takes; a non-object
// payload gives none, so nothing is captured. Top-level keys that are empty or contain a slash are
// skipped. A delete maps each key to an array of child names, each plain string name giving
// key/name; other kinds go through AddUnits. The set returns the paths sorted and unique.
std::vector<std::string> UnitsOf(OV5config& config, OV5changeHooks::Kind kind, const rapidjson::Value& payload) {
    std::set<std::string> units;
    if (!payload.IsObject()) return {};
    for (auto member = payload.MemberBegin(); member != payload.MemberEnd(); ++member) {
        const std::string key(member->name.GetString(), member->name.GetStringLength());
        if (key.empty() || key.find('/') != std::string::npos) continue;
        if (kind == OV5changeHooks::Kind::kDelete) {
            if (!member->value.IsArray()) continue;
            for (const rapidjson::Value& name : member->value.GetArray()) {
                if (name.IsString() && IsPlainKey(name.GetString())) units.insert(key + "/" + name.GetString());
            }
            continue;
        }
        AddUnits(config, key, member->value, 0, units);
    }
    return {units.begin(), units.end()};
}

// Kinds that replace the whole configuration; they are captured as versions rather than as path
// diffs.
bool IsLoadKind(OV5changeHooks::Kind kind) {
    return kind == OV5changeHooks::Kind::kLoad || kind == OV5changeHooks::Kind::kNew ||
           kind == OV5changeHooks::Kind::kMasterWhole;
}

// Every kind not listed is recorded as "edit".
const char* EditKindName(OV5changeHooks::Kind kind) {
    switch (kind) {
        case OV5changeHooks::Kind::kMerge: return "merge";
        case OV5changeHooks::Kind::kDelete: return "delete";
        case OV5changeHooks::Kind::kMaster: return "master";
        default: return "edit";
    }
}

// Sets `value` at `path` ("Users/17/Name") in the object `root`, making the
// objects on the way.
void SetAt(rapidjson::Document& root, const std::string& path, const rapidjson::Value& value) {
    // Walks path one slash-separated step at a time. Each intermediate step that is missing or
    // holds a non-object becomes an empty object; the last step gets a deep copy of value made
    // with root's allocator, overwriting any earlier value. E.g. "Users/17/Name" with "x" on {}
    // yields {"Users":{"17":{"Name":"x"}}}.
    rapidjson::Value* node = &root;
    size_t start = 0;
    auto& allocator = root.GetAllocator();
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string key = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        rapidjson::Value name(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), allocator);
        auto member = node->FindMember(name);
        if (slash == std::string::npos) {
            rapidjson::Value copy(value, allocator);
            if (member != node->MemberEnd())
                member->value = copy;
            else
                node->AddMember(name, copy, allocator);
            return;
        }
        if (member == node->MemberEnd() || !member->value.IsObject()) {
            rapidjson::Value object(rapidjson::kObjectType);
            if (member != node->MemberEnd()) {
                member->value = object;
                node = &member->value;
            } else {
                node->AddMember(name, object, allocator);
                // AddMember appends, so the new member is the last one and the walk continues in
                // its value.
                node = &(node->MemberEnd() - 1)->value;
            }
        } else {
            node = &member->value;
        }
        start = slash + 1;
    }
}

}  // namespace

// Overrides defaults already in settings from environment variables; the enabled flag must be
// exactly 0 or 1. All numbers are checked before any is stored, so a bad number leaves every
// numeric setting unchanged, though enabled may already be set. Ranges: journal bytes 4096 to
// 2^32, versions 1 to 100000, version bytes 2^20 to 2^44.
bool ReadHistorySettings(OV5historySettings& settings, std::string& error) {
    if (const char* enabled = std::getenv(OV5historySettings::kEnabledVariable); enabled != nullptr) {
        if (std::strcmp(enabled, "0") != 0 && std::strcmp(enabled, "1") != 0) {
            error = std::string(OV5historySettings::kEnabledVariable) + " must be 0 or 1";
            return false;
        }
        settings.enabled = std::strcmp(enabled, "1") == 0;
    }
    uint64_t journal = settings.journalMaxBytes;
    uint64_t versions = settings.maxVersions;
    uint64_t bytes = settings.versionMaxBytes;
    if (!ReadNumber(OV5historySettings::kJournalBytesVariable, 4096, uint64_t{1} << 32, journal, error) ||
        !ReadNumber(OV5historySettings::kVersionsVariable, 1, 100000, versions, error) ||
        !ReadNumber(OV5historySettings::kVersionBytesVariable, 1u << 20, uint64_t{1} << 44, bytes, error))
        return false;
    settings.journalMaxBytes = static_cast<size_t>(journal);
    settings.maxVersions = static_cast<size_t>(versions);
    settings.versionMaxBytes = bytes;
    return true;
}

// Only connections carry address, clientType and access, plus name when the connection was named;
// other kinds are just {"kind":"..."}.
std::string OV5actor::Json() const {
    std::string json = "{\"kind\":\"" + std::string(KindName(kind)) + "\"";
    if (kind == Kind::kConnection) {
        json += ",\"address\":" + Quoted(address) + ",\"clientType\":" + std::to_string(clientType) +
                ",\"access\":" + Quoted(access);
        if (!name.empty()) json += ",\"name\":" + Quoted(name);
    }
    return json + "}";
}

// Plain text handed to the journal with each record: the kind name, then address and name when
// present, space separated.
std::string OV5actor::MatchText() const {
    std::string text = KindName(kind);
    if (!address.empty()) text += " " + address;
    if (!name.empty()) text += " " + name;
    return text;
}

// Holds config by reference; the journal and the version store are sized from settings here,
// before Open.
OV5history::OV5history(OV5config& config, const OV5historySettings& settings, std::function<void()> removeMarker)
    : m_Config(config),
      m_Settings(settings),
      m_RemoveMarker(std::move(removeMarker)),
      m_Journal(settings.journalMaxBytes),
      m_Versions(settings.maxVersions, settings.versionMaxBytes) {}

OV5history::~OV5history() = default;

// Leaves history closed (m_Open false) when disabled, or when the directory cannot be made or
// read; nearly every other method returns at once while closed. mkdir with mode 0700 accepts an
// existing directory.
bool OV5history::Open(const std::string& userDataDirectory) {
    m_Open = false;
    if (!m_Settings.enabled) return false;
    const std::string directory = userDataDirectory + "/history";
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        std::printf("History not kept: %s: %s\n", directory.c_str(), FileErrorText(errno).c_str());
        return false;
    }
    // What writes that a killed process never finished left here.
    for (const std::string& folder : {directory, directory + "/versions"}) {
        // Only removals that succeeded (error 0) are reported.
        for (const OV5unfinishedWrite& write : RemoveUnfinishedWrites(folder, {"journal.jsonl"})) {
            if (write.error == 0) std::printf("Removed an unfinished write: %s\n", write.path.c_str());
        }
    }
    size_t dropped = 0;
    if (!m_Journal.Open(directory + "/journal.jsonl", &dropped) || !m_Versions.Open(directory + "/versions")) {
        std::printf("History not kept: %s cannot be read\n", directory.c_str());
        return false;
    }
    // dropped counts journal records the open found torn or unreadable and discarded.
    if (dropped != 0) std::printf("Journal: %zu torn or unreadable record(s) dropped\n", dropped);
    std::fflush(stdout);
    m_Open = true;
    return true;
}

// Marks changes made on the calling thread as made by kind until destruction, ahead of master or
// connection attribution in CurrentActor; a null history does nothing. Scopes on one thread do not
// nest: an inner destructor erases the entry outright.
OV5history::ActorScope::ActorScope(OV5history* history, OV5actor::Kind kind) : m_History(history) {
    if (m_History == nullptr) return;
    std::lock_guard<std::mutex> lock(m_History->m_Mutex);
    m_History->m_ScopedActors[std::this_thread::get_id()] = kind;
}

OV5history::ActorScope::~ActorScope() {
    if (m_History == nullptr) return;
    std::lock_guard<std::mutex> lock(m_History->m_Mutex);
    m_History->m_ScopedActors.erase(std::this_thread::get_id());
}

OV5actor OV5history::ConnectionActor(OV5connection* connection) {
    OV5actor actor;
    if (connection == nullptr) return actor;
    actor.kind = OV5actor::Kind::kConnection;
    const unsigned ip = connection->GetIp();
    char address[16];
    std::snprintf(address, sizeof(address), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    actor.address = address;
    actor.clientType = static_cast<int>(connection->ConnectionType());
    const OV5configAccessLevel* level = connection->GetAccessLevel();
    // Admin access is tested before config access, so a level with both reads as admin.
    actor.access = level == nullptr           ? "none"
                   : level->HasAdminAccess()  ? "admin"
                   : level->HasConfigAccess() ? "config"
                                              : "none";
    // The name set by NameConnection is looked up under m_Mutex.
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto name = m_Names.find(connection);
    if (name != m_Names.end()) actor.name = name->second;
    return actor;
}

// Attribution order: the thread's ActorScope, then a master update, then the configuration's
// current connection. With none of these the actor is kNone, which Changing takes as a change not
// to record.
OV5actor OV5history::CurrentActor(OV5config& config) {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto scoped = m_ScopedActors.find(std::this_thread::get_id());
        if (scoped != m_ScopedActors.end()) {
            OV5actor actor;
            actor.kind = scoped->second;
            return actor;
        }
    }
    if (config.IsMasterUpdate()) {
        OV5actor actor;
        actor.kind = OV5actor::Kind::kMaster;
        return actor;
    }
    return ConnectionActor(config.CurrentConnection());
}

// members is a list of JSON members without braces, appended after who and kind; time, match text
// and paths go to the journal separately. m_Appended is what OnFileTick watches to judge quiet.
void OV5history::AppendRecord(const OV5actor& actor, const std::string& kind, const std::vector<std::string>& paths,
                              const std::string& members) {
    std::string body = "\"who\":" + actor.Json() + ",\"kind\":\"" + kind + "\"";
    if (!members.empty()) body += "," + members;
    m_Journal.Append(NowMs(), actor.MatchText(), paths, body);
    ++m_Appended;
}

// Registers the version's metadata and takes its id now, before its text exists, so records and
// replies can name it; a queued job supplies the text later.
uint64_t OV5history::Reserve(const OV5actor& actor, const std::string& kind, const std::string& comment) {
    OV5storedVersion version;
    version.timeMs = NowMs();
    version.who = actor.Json();
    version.kind = kind;
    version.comment = comment;
    return m_Versions.Reserve(version);
}

void OV5history::Queue(Job job) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Jobs.push_back(std::move(job));
}

size_t OV5history::WaitingVersions() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Jobs.size();
}

// Returns a version id holding the configuration at the current change count. It reuses the newest
// queued job that has text at this count, else the newest written version at this count while
// nothing waits. Otherwise it reserves a new "before load" version, using text prepared by
// Replacing at this count or taking the text now, and queues it with that text.
uint64_t OV5history::VersionOfNow(OV5config& config, const OV5actor& actor) {
    const uint64_t count = config.FileChangeCount();
    OV5storedVersion newest;
    {
        // A version still waiting for its text is newer than any written one.
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Jobs.empty()) {
            const Job& last = m_Jobs.back();
            if (last.hasText && last.changeCount == count) return last.id;
        }
    }
    if (m_Versions.Newest(newest) && newest.changeCount == count && WaitingVersions() == 0) return newest.id;
    Job job;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The prepared text is used or discarded here either way, so stale prepared text never
        // carries over to a later load.
        if (m_Prepared.hasText && m_Prepared.changeCount == count) job = std::move(m_Prepared);
        m_Prepared = Job{};
    }
    if (!job.hasText) {
        // Changes since the last version that nobody announced (the console,
        // a master): the text is taken now, in the hold the load that
        // replaces it takes anyway.
        jsStringBuffer buffer(kVersionBufferCapacity);
        config.GetJson(buffer, 1, false, false, 0xFFFFFFFFu, -1);
        job.hasText = true;
        job.text.assign(buffer.GetText(), buffer.Length());
        job.changeCount = count;
    }
    job.id = Reserve(actor, "before load", std::string());
    const uint64_t id = job.id;
    Queue(std::move(job));
    return id;
}

void OV5history::Changing(OV5config& config, Kind kind, const rapidjson::Value* payload) {
    if (!m_Open) return;
    // depth rises before the actor check, so Changed must be called once for every Changing even
    // when the change is not recorded.
    if (m_Capture.depth++ > 0) return;  // what an outer change does includes this one
    m_Capture.active = false;
    m_Capture.units.clear();
    m_Capture.replaced = 0;
    OV5actor actor = CurrentActor(config);
    // No actor: the change is not recorded, though depth is still counted.
    if (actor.kind == OV5actor::Kind::kNone) return;
    m_Capture.active = true;
    m_Capture.actor = std::move(actor);
    if (IsLoadKind(kind)) {
        // The replaced configuration is secured before the load runs; its id goes into the record
        // as "replaced", which Undo uses to restore it.
        m_Capture.replaced = VersionOfNow(config, m_Capture.actor);
        return;
    }
    if (payload == nullptr) return;
    // An empty before-text means the node was absent.
    for (std::string& path : UnitsOf(config, kind, *payload)) {
        std::string before = NodeText(config, path);
        m_Capture.units.push_back({std::move(path), std::move(before)});
    }
}

void OV5history::Changed(OV5config& config, Kind kind) {
    // Only the outermost Changed of an active capture records anything.
    if (!m_Open || m_Capture.depth == 0 || --m_Capture.depth > 0 || !m_Capture.active) return;
    m_Capture.active = false;
    const OV5actor& actor = m_Capture.actor;
    uint64_t restoring = 0;
    uint64_t undoing = 0;
    {
        // Restore and Undo store their ids for this thread before changing the configuration, so
        // the record can name what it restores or undoes.
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto restore = m_Restoring.find(std::this_thread::get_id());
        if (restore != m_Restoring.end()) restoring = restore->second;
        const auto undo = m_Undoing.find(std::this_thread::get_id());
        if (undo != m_Undoing.end()) undoing = undo->second;
    }
    if (IsLoadKind(kind)) {
        const char* name = restoring != 0               ? "restore"
                           : kind == Kind::kNew         ? "new"
                           : kind == Kind::kMasterWhole ? "master"
                                                        : "load";
        // Its text is taken by the file thread, a slice at a time.
        Job job;
        // The new configuration's version is reserved and queued without text.
        job.id = Reserve(actor, name, std::string());
        Queue(job);
        std::string members =
            "\"replaced\":" + std::to_string(m_Capture.replaced) + ",\"version\":" + std::to_string(job.id);
        if (restoring != 0) members += ",\"restored\":" + std::to_string(restoring);
        if (undoing != 0) members += ",\"undoes\":" + std::to_string(undoing);
        // An undo is recorded as "undo" whatever kind of load carried it.
        AppendRecord(actor, undoing != 0 ? "undo" : name, {}, members);
        return;
    }
    std::vector<PathChange> changes;
    for (const Unit& unit : m_Capture.units) {
        const std::string after = NodeText(config, unit.path);
        // Units whose text did not change are skipped before any parsing.
        if (after == unit.before) continue;
        rapidjson::Document before;
        rapidjson::Document now;
        // An empty text is left unparsed and passed as null, so added and removed nodes diff
        // against null.
        if (!unit.before.empty()) before.Parse(unit.before.data(), unit.before.size());
        if (!after.empty()) now.Parse(after.data(), after.size());
        Diff(config, unit.path, unit.before.empty() ? nullptr : &before, after.empty() ? nullptr : &now, changes);
    }
    m_Capture.units.clear();
    // No record when nothing changed at leaf level.
    if (changes.empty()) return;
    std::vector<std::string> paths;
    std::string members = "\"changes\":[";
    for (size_t i = 0; i < changes.size(); ++i) {
        if (i > 0) members += ',';
        // old and new are already compact JSON or null and are spliced raw.
        members += "{\"path\":" + Quoted(changes[i].path) + ",\"old\":" + changes[i].before +
                   ",\"new\":" + changes[i].after + "}";
        paths.push_back(changes[i].path);
    }
    members += "]";
    if (undoing != 0) members += ",\"undoes\":" + std::to_string(undoing);
    AppendRecord(actor, undoing != 0 ? "undo" : EditKindName(kind), paths, members);
}

// Prepares the current text before a whole replacement (Restore calls it before LoadConfig) so
// VersionOfNow can pick it up instead of taking the text during the load. Nothing is prepared when
// the newest queued job, or the newest written version while none are queued, already holds this
// change count, or when ConfigTextInSlices fails.
void OV5history::Replacing() {
    if (!m_Open) return;
    // The version is taken only when no version holds the configuration yet,
    // a slice at a time on this thread, which holds no mutex.
    const uint64_t count = m_Config.FileChangeCount();
    OV5storedVersion newest;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Jobs.empty() && m_Jobs.back().hasText && m_Jobs.back().changeCount == count) return;
        if (m_Jobs.empty() && m_Versions.Newest(newest) && newest.changeCount == count) return;
    }
    jsStringBuffer buffer(kVersionBufferCapacity);
    Job prepared;
    prepared.changeCount = count;
    if (!ConfigTextInSlices(m_Config, buffer, kVersionSlice)) return;
    prepared.hasText = true;
    prepared.text.assign(buffer.GetText(), buffer.Length());
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Replaces any earlier prepared text.
    m_Prepared = std::move(prepared);
}

// A save that came with its text is queued ready; an empty text leaves the job to take its text on
// the file thread. The actor is the given connection, or the thread's current actor when none is
// given.
void OV5history::Saved(OV5connection* connection, const std::string& comment, OV5savedText saved) {
    if (!m_Open) return;
    Job job;
    if (!saved.text.empty()) {
        job.hasText = true;
        job.text = std::move(saved.text);
        job.changeCount = saved.changeCount;
    }
    job.id = Reserve(connection != nullptr ? ConnectionActor(connection) : CurrentActor(m_Config), "save", comment);
    Queue(std::move(job));
}

// Returns the new version's id, or 0 when history is closed; ReadVersion rejects id 0 and Undo
// treats a replaced id of 0 as nothing to undo.
uint64_t OV5history::KeepVersion(const std::string& kind, const std::string& comment) {
    if (!m_Open) return 0;
    Job job;
    job.id = Reserve(CurrentActor(m_Config), kind, comment);
    const uint64_t id = job.id;
    Queue(std::move(job));
    return id;
}

// An empty name removes the connection's name.
void OV5history::NameConnection(OV5connection* connection, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (name.empty())
        m_Names.erase(connection);
    else
        m_Names[connection] = name;
}

// Names are keyed by connection pointer, so dropping the name on close keeps a later connection at
// the same address from inheriting it.
void OV5history::ConnectionClosed(OV5connection* connection) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Names.erase(connection);
}

// written is true once storedBytes is non-zero; reserved versions whose text is not yet stored
// show false. An empty who is emitted as null.
bool OV5history::ListVersions(std::string& json) {
    if (!m_Open) return false;
    json = "{\"versions\":[";
    bool first = true;
    for (const OV5storedVersion& version : m_Versions.List()) {
        if (!first) json += ',';
        first = false;
        json += "{\"id\":" + std::to_string(version.id) + ",\"time\":" + std::to_string(version.timeMs) +
                ",\"who\":" + (version.who.empty() ? std::string("null") : version.who) +
                ",\"kind\":" + Quoted(version.kind) + ",\"comment\":" + Quoted(version.comment) +
                ",\"textBytes\":" + std::to_string(version.textBytes) +
                ",\"storedBytes\":" + std::to_string(version.storedBytes) +
                ",\"written\":" + (version.storedBytes != 0 ? "true" : "false") + "}";
    }
    json += "]}";
    return true;
}

// Filters come from optional payload keys; a key of the wrong type or a negative number is ignored
// and keeps the query's default. Entries are stored lines spliced in raw. E.g.
// {"limit":5000,"offset":20} asks for at most 1000 entries from offset 20.
bool OV5history::ReadJournal(const rapidjson::Value& payload, std::string& json) {
    if (!m_Open) return false;
    OV5journalQuery query;
    if (payload.IsObject()) {
        const auto text = [&](const char* key, std::string& out) {
            const auto member = payload.FindMember(key);
            if (member != payload.MemberEnd() && member->value.IsString()) out = member->value.GetString();
        };
        const auto number = [&](const char* key, auto& out) {
            const auto member = payload.FindMember(key);
            if (member != payload.MemberEnd() && member->value.IsInt64() && member->value.GetInt64() >= 0)
                out = static_cast<std::remove_reference_t<decltype(out)>>(member->value.GetInt64());
        };
        text("path", query.pathPrefix);
        text("who", query.who);
        number("from", query.fromMs);
        number("to", query.toMs);
        number("offset", query.offset);
        number("limit", query.limit);
    }
    if (query.limit > kMaxPageEntries) query.limit = kMaxPageEntries;
    size_t total = 0;
    const std::vector<OV5journalEntry> page = m_Journal.Query(query, total);
    json = "{\"total\":" + std::to_string(total) + ",\"offset\":" + std::to_string(query.offset) + ",\"entries\":[";
    for (size_t i = 0; i < page.size(); ++i) {
        if (i > 0) json += ',';
        json += page[i].line;
    }
    json += "]}";
    return true;
}

bool OV5history::ReadVersion(uint64_t id, std::string& text) {
    if (!m_Open || id == 0) return false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Queued jobs with text are checked first, since their text is not stored yet; a queued
        // job without text cannot be read until written.
        for (const Job& job : m_Jobs) {
            if (job.id == id && job.hasText) {
                text = job.text;
                return true;
            }
        }
    }
    return m_Versions.ReadText(id, text);
}

// path names the version for the reply. The version must parse as a non-empty object. Replacing
// prepares the current text so the load's Changing can record the replaced version cheaply, and
// m_Restoring makes Changed record the load as a restore of id. The configuration name is then
// refreshed and the marker callback, when set, is called.
bool OV5history::Restore(uint64_t id, std::string& path, std::string& why) {
    path = "History/" + std::to_string(id);
    std::string text;
    if (!ReadVersion(id, text)) {
        why = "No such version";
        return false;
    }
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject() || document.MemberCount() == 0) {
        why = "Version damaged";
        return false;
    }
    Replacing();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Restoring[std::this_thread::get_id()] = id;
    }
    m_Config.LoadConfig(document);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Restoring.erase(std::this_thread::get_id());
    }
    m_Config.RefreshConfigName();
    if (m_RemoveMarker) m_RemoveMarker();
    return true;
}

bool OV5history::Undo(uint64_t id, std::string& path, std::string& why) {
    path = "History/Journal/" + std::to_string(id);
    OV5journalEntry entry;
    if (!m_Open || !m_Journal.Find(id, entry)) {
        why = "No such journal entry";
        return false;
    }
    rapidjson::Document record;
    record.Parse(entry.line.data(), entry.line.size());
    if (record.HasParseError() || !record.IsObject()) {
        why = "Journal entry damaged";
        return false;
    }
    const auto changes = record.FindMember("changes");
    // Records without a changes array are whole loads and must carry a non-zero replaced version
    // id.
    if (changes == record.MemberEnd() || !changes->value.IsArray()) {
        // A whole load: undone by restoring the version it replaced, while
        // nothing has changed after it.
        const auto replaced = record.FindMember("replaced");
        if (replaced == record.MemberEnd() || !replaced->value.IsUint64() || replaced->value.GetUint64() == 0) {
            why = "Nothing to undo";
            return false;
        }
        // A query of one entry with no filters is run; any entry it returns with an id greater
        // than this one blocks the undo, and the reply names that entry's first path or its
        // journal path.
        OV5journalQuery later;
        later.limit = 1;
        size_t total = 0;
        for (const OV5journalEntry& newer : m_Journal.Query(later, total)) {
            if (newer.id > id) {
                path = newer.paths.empty() ? "History/Journal/" + std::to_string(newer.id) : newer.paths.front();
                why = "Changed since, by journal entry " + std::to_string(newer.id);
                return false;
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // m_Undoing makes the restore's record an undo of id rather than a restore.
            m_Undoing[std::this_thread::get_id()] = id;
        }
        const bool restored = Restore(replaced->value.GetUint64(), path, why);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Undoing.erase(std::this_thread::get_id());
        return restored;
    }
    // Every recorded change must still hold its new value (absent counts as null) under the
    // configuration mutex; one mismatch aborts with nothing applied. Otherwise the old values are
    // gathered into one payload. E.g. {"path":"Users/17/Name","old":"a","new":"b"} with Name now
    // "b" gives {"Users":{"17":{"Name":"a"}}}. Entries lacking path, old or new are skipped.
    rapidjson::Document payload(rapidjson::kObjectType);
    {
        std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
        for (const rapidjson::Value& change : changes->value.GetArray()) {
            const auto changePath = change.FindMember("path");
            const auto oldValue = change.FindMember("old");
            const auto newValue = change.FindMember("new");
            if (changePath == change.MemberEnd() || !changePath->value.IsString() || oldValue == change.MemberEnd() ||
                newValue == change.MemberEnd())
                continue;
            const std::string at = changePath->value.GetString();
            const std::string now = NodeText(m_Config, at);
            rapidjson::Document current;
            if (!now.empty()) current.Parse(now.data(), now.size());
            const bool same = now.empty() ? newValue->value.IsNull() : current == newValue->value;
            if (!same) {
                path = at;
                why = "Changed since: now " + (now.empty() ? std::string("absent") : now);
                return false;
            }
            SetAt(payload, at, oldValue->value);
        }
    }
    if (payload.MemberCount() == 0) {
        why = "Nothing to undo";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Undoing[std::this_thread::get_id()] = id;
    }
    // Applied after the configuration mutex is released; m_Undoing lets Changed mark the resulting
    // record as an undo of id.
    m_Config.Update(payload, false);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Undoing.erase(std::this_thread::get_id());
    return true;
}

// Returns false only when giveUp stopped the text being taken; a failed write is printed and still
// counts as done, so that version leaves the queue.
bool OV5history::WriteJob(Job& job, const std::function<bool()>& giveUp) {
    if (!job.hasText) {
        // The count before the text: a change made while it is taken makes
        // the version older than the configuration, never newer.
        job.changeCount = m_Config.FileChangeCount();
        jsStringBuffer buffer(kVersionBufferCapacity);
        if (giveUp) {
            std::chrono::microseconds held{0};
            // With giveUp the text is taken in slices and the longest hold is kept in
            // m_LongestHoldUs; without it the whole text is taken in one call.
            if (!ConfigTextInSlices(m_Config, buffer, kVersionSlice, giveUp, &held)) return false;
            m_LongestHoldUs = held.count();
        } else {
            m_Config.ConfigString(buffer, false, false, 0xFFFFFFFFu, nullptr);
        }
        job.text.assign(buffer.GetText(), buffer.Length());
        job.hasText = true;
    }
    int error = 0;
    if (!m_Versions.Write(job.id, job.text, job.changeCount, &error)) {
        std::printf("Version %llu not written: %s\n", static_cast<unsigned long long>(job.id),
                    FileErrorText(error).c_str());
        std::fflush(stdout);
    }
    return true;
}

void OV5history::OnFileTick(unsigned deltaMs, const std::function<bool()>& giveUp) {
    if (!m_Open) return;
    // The journal, with the recovery file's cadence.
    const uint64_t appended = m_Appended.load();
    // m_QuietMs measures time since the last appended record; m_UnwrittenMs measures how long
    // records have been pending.
    if (appended != m_SeenCount) {
        m_SeenCount = appended;
        m_QuietMs = 0;
    } else {
        m_QuietMs += deltaMs;
    }
    if (m_Journal.HasPending()) {
        m_UnwrittenMs += deltaMs;
        // After a failed flush the settle rule is off, so retries come only at the kFlushLatestMs
        // cadence; the error is printed once until a flush succeeds.
        const bool settled = !m_FlushFailed && m_QuietMs >= kFlushSettleMs;
        if (settled || m_UnwrittenMs >= kFlushLatestMs) {
            m_UnwrittenMs = 0;
            int error = 0;
            const bool flushed = m_Journal.Flush(&error);
            if (!flushed && !m_FlushFailed)
                std::printf("Journal could not be written: %s: %s\n", m_Journal.Path().c_str(),
                            FileErrorText(error).c_str());
            m_FlushFailed = !flushed;
        }
    } else {
        m_UnwrittenMs = 0;
    }
    // One version per tick.
    Job job;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Jobs.empty()) return;
        // The front job is copied, not removed, so ReadVersion can still find it while it is
        // written; it is popped only if it is still at the front afterwards.
        job = m_Jobs.front();
    }
    // Without a giveUp the lambda never gives up, but WriteJob still takes the text in slices.
    if (!WriteJob(
            job, giveUp ? giveUp : [] { return false; }))
        return;  // the stop writes it
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Jobs.empty() && m_Jobs.front().id == job.id) m_Jobs.pop_front();
}

// Drains every queued job, taking any missing text whole, then flushes the journal and reports a
// failure even when earlier flushes had already failed.
void OV5history::FlushAll() {
    if (!m_Open) return;
    while (true) {
        Job job;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Jobs.empty()) break;
            job = std::move(m_Jobs.front());
            m_Jobs.pop_front();
        }
        WriteJob(job, {});
    }
    int error = 0;
    if (!m_Journal.Flush(&error))
        std::printf("Journal could not be written: %s: %s\n", m_Journal.Path().c_str(), FileErrorText(error).c_str());
    std::fflush(stdout);
}

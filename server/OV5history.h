#pragma once
// The history of the configuration: a journal of every change that front
// ends, the master, the console and files make (who, when, and each changed
// path with its old and new value), and versions of the whole configuration
// kept at every save, load and restore. Changes are seen through the root's
// change hooks, on the thread that makes them and under the configuration
// mutex; the disk is written by the file thread, the journal with the
// cadence of the recovery file, versions with the text taken in slices as
// the recovery file's is.
//
// Devices' own reports are not journaled: only changes made while a front
// end's command, a master's message, the console or a file load runs are.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OV5commandHooks.h"
#include "OV5configHooks.h"
#include "OV5journal.h"
#include "OV5versionStore.h"

class OV5config;
class OV5connection;

// The bounds of the history, from the environment.
struct OV5historySettings {
    // "0" keeps no history at all.
    static constexpr const char* kEnabledVariable = "OV5_HISTORY";
    static constexpr const char* kJournalBytesVariable = "OV5_JOURNAL_MAX_BYTES";
    static constexpr const char* kVersionsVariable = "OV5_HISTORY_MAX_VERSIONS";
    static constexpr const char* kVersionBytesVariable = "OV5_HISTORY_MAX_BYTES";

    bool enabled = true;
    size_t journalMaxBytes = OV5journal::kDefaultMaxBytes;
    size_t maxVersions = OV5versionStore::kDefaultMaxVersions;
    uint64_t versionMaxBytes = OV5versionStore::kDefaultMaxBytes;
};
// False, with the reason in `error`, when a variable is set but no number in its range.
bool ReadHistorySettings(OV5historySettings& settings, std::string& error);

// Who made a change.
struct OV5actor {
    enum class Kind { kNone, kConnection, kFile, kMaster, kConsole };
    Kind kind = Kind::kNone;
    // For a connection: its address, client type, access and the name it gave.
    std::string address;
    int clientType = 0;
    std::string access;  // "admin", "config" or "none"
    std::string name;
    // As the journal writes it: a JSON object.
    std::string Json() const;
    // What journal queries match: kind, address and name.
    std::string MatchText() const;
};

class OV5history : public OV5changeHooks, public OV5historyHooks {
public:
    // `removeMarker` is told when a restore put a configuration in place
    // (the marker of unsaved changes goes, as after any load).
    OV5history(OV5config& config, const OV5historySettings& settings, std::function<void()> removeMarker = {});
    ~OV5history() override;

    // The journal and the versions in `directory` + "/history"; false when
    // they cannot be used (nothing is kept then).
    bool Open(const std::string& userDataDirectory);
    bool IsOpen() const { return m_Open; }

    // Changes made on this thread while the scope lives are the actor's.
    class ActorScope {
    public:
        ActorScope(OV5history* history, OV5actor::Kind kind);
        ~ActorScope();
        ActorScope(const ActorScope&) = delete;
        ActorScope& operator=(const ActorScope&) = delete;

    private:
        OV5history* m_History;
    };

    // ---- the root's change hooks (configuration mutex held) ----
    void Changing(OV5config& config, Kind kind, const rapidjson::Value* payload) override;
    void Changed(OV5config& config, Kind kind) override;

    // ---- the commands' hooks (web thread, no mutex held) ----
    void Saved(OV5connection* connection, const std::string& comment, OV5savedText saved) override;
    void NameConnection(OV5connection* connection, const std::string& name) override;
    void ConnectionClosed(OV5connection* connection) override;
    void Replacing() override;
    bool ListVersions(std::string& json) override;
    bool ReadJournal(const rapidjson::Value& query, std::string& json) override;
    bool ReadVersion(uint64_t id, std::string& text) override;
    bool Restore(uint64_t id, std::string& path, std::string& why) override;
    bool Undo(uint64_t id, std::string& path, std::string& why) override;

    // A version of the configuration as it is now, made by this thread's
    // actor (a console save); its id, 0 when no history is kept.
    uint64_t KeepVersion(const std::string& kind, const std::string& comment);

    // ---- the file thread ----
    // One tick: the journal is flushed once changes rest (or at the latest
    // after a while), and the next waiting version is written, its text
    // taken a slice at a time; `giveUp` is asked between slices.
    void OnFileTick(unsigned deltaMs, const std::function<bool()>& giveUp);
    // Everything still waiting, texts taken whole: for the stop, once nothing changes any more.
    void FlushAll();

    OV5journal& Journal() { return m_Journal; }
    OV5versionStore& Versions() { return m_Versions; }
    // The longest the configuration mutex was held at a time while the text
    // of the last version taken in slices was taken (microseconds).
    int64_t LongestHoldUs() const { return m_LongestHoldUs.load(); }
    // Versions waiting for the file thread.
    size_t WaitingVersions() const;

private:
    struct Unit {
        std::string path;
        std::string before;  // JSON text; empty when the node did not exist
    };
    struct Capture {
        int depth = 0;
        bool active = false;
        OV5actor actor;
        std::vector<Unit> units;
        uint64_t replaced = 0;
    };
    struct Job {
        uint64_t id = 0;
        bool hasText = false;
        std::string text;
        uint64_t changeCount = 0;
    };

    OV5actor CurrentActor(OV5config& config);
    OV5actor ConnectionActor(OV5connection* connection);
    // The version the configuration is now, kept (its text taken now) unless
    // the newest version already is it. Configuration mutex held.
    uint64_t VersionOfNow(OV5config& config, const OV5actor& actor);
    uint64_t Reserve(const OV5actor& actor, const std::string& kind, const std::string& comment);
    void Queue(Job job);
    bool WriteJob(Job& job, const std::function<bool()>& giveUp);
    void AppendRecord(const OV5actor& actor, const std::string& kind, const std::vector<std::string>& paths,
                      const std::string& members);

    OV5config& m_Config;
    const OV5historySettings m_Settings;
    std::function<void()> m_RemoveMarker;
    OV5journal m_Journal;
    OV5versionStore m_Versions;
    bool m_Open = false;

    mutable std::mutex m_Mutex;  // what follows, up to the capture
    std::map<OV5connection*, std::string> m_Names;
    // Actors set by scopes, by thread; and the restore or undo a command of that thread runs.
    std::map<std::thread::id, OV5actor::Kind> m_ScopedActors;
    std::map<std::thread::id, uint64_t> m_Restoring;
    std::map<std::thread::id, uint64_t> m_Undoing;
    std::deque<Job> m_Jobs;
    // The text Replacing took, for the replacement that follows.
    Job m_Prepared;

    Capture m_Capture;  // configuration mutex

    // The journal's flush cadence (file thread).
    uint64_t m_SeenCount = 0;
    unsigned m_QuietMs = 0;
    unsigned m_UnwrittenMs = 0;
    bool m_FlushFailed = false;
    std::atomic<uint64_t> m_Appended{0};
    std::atomic<int64_t> m_LongestHoldUs{0};
};

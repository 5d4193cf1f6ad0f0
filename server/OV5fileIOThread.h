#pragma once
// Keeps the marker file that says the configuration has unsaved changes,
// writes the save file on request, and keeps the recovery file: what the
// server holds, written a few seconds after changes settle (and at a clean
// stop), from which a restart without a named file resumes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "BaseThread.h"
#include "OV5serviceCounters.h"
#include "OV5wholeFile.h"

class OV5config;
class OV5connection;
struct OV5savedText;

class OV5fileIOThread : public ThreadWithTimer {
public:
    static constexpr unsigned kPeriodMs = 500;
    // The recovery file is written once changes have rested this long, and
    // while they never rest, at the latest this long after the first change
    // it does not hold yet.
    static constexpr unsigned kRecoverySettleMs = 2000;
    static constexpr unsigned kRecoveryLatestMs = 10000;

    // Writes a whole file; true when it is in place, else false with the
    // system's error number in `error`.
    using FileWriter = std::function<bool(const std::string& path, const char* data, size_t length, int& error)>;

    // `config` is the configuration whose changes the marker tracks and whose
    // text the save file holds; it outlives the thread.
    explicit OV5fileIOThread(OV5config& config);
    ~OV5fileIOThread() override;

    void SetBaseDirectory(const std::string& directory);
    std::string MarkerPath() const;
    std::string SaveFilePath() const;
    std::string RecoveryFilePath() const;
    // Tests watch or disturb the writes here; WriteWholeFile until set.
    void SetFileWriter(FileWriter writer);
    // More work of each tick, after the thread's own: told the elapsed time
    // and what to ask between slices of a long write (true: the thread stops).
    using TickWork = std::function<void(unsigned deltaMs, const std::function<bool()>& giveUp)>;
    void SetTickWork(TickWork work);

    int OnTimer(unsigned deltaMs) override;
    void CheckSavedState();
    // The whole configuration to `path` (a file the console named),
    // replacing it whole; false when it could not be written. Every failed
    // write of this thread's files is printed with the system's reason and
    // counted for monitoring.
    bool SaveTo(const std::string& path);
    // False when the save file could not be written.
    bool SaveToTempFile();
    // Other bytes through the same writer, printed and counted as `kind`.
    bool WriteFile(OV5fileKind kind, const std::string& path, const char* data, size_t length);
    // Writes the recovery file unless it already holds every change; false
    // when it cannot be written. For a clean stop, once nothing can change
    // any more: the text is taken whole.
    bool WriteRecoveryFile() { return WriteRecovery(false); }
    // Gives up a recovery write under way, which the stop writes again whole.
    int Stop() override;
    // Runs on the thread that executes the save command. A save file that
    // cannot be written is reported to the front end as error
    // kFileNotWritten, in place of the acknowledgement. True when it was written.
    bool Save(OV5connection* connection, bool beforeQuit, OV5savedText* saved = nullptr);
    // Removes, and prints, what writes that a killed process never finished
    // left in the base directory; for the start, before anything is written.
    std::vector<OV5unfinishedWrite> RemoveUnfinishedWrites();
    // Set once a new or loaded configuration is in place; the next tick deletes the marker.
    void RequestRemoveMarker() { m_RemoveMarker = true; }

private:
    // The configuration's text through the writer, taken under the
    // configuration mutex whole or a slice at a time; false when it is not in
    // place (a text in slices is given up when the thread stops).
    bool WriteConfiguration(const std::string& path, bool inSlices, int& error, std::string* written = nullptr);
    bool Write(const std::string& path, const char* data, size_t length, int& error);
    // The whole configuration to `path`, printed and counted as `kind`
    // when it fails, counted as a save when it does not.
    bool SaveConfiguration(OV5fileKind kind, const std::string& path, int& error, std::string* written = nullptr);
    // Counts a failed write and, when `print`, prints it with its reason.
    void ReportFailure(OV5fileKind kind, const std::string& path, int error, bool print);
    void KeepRecoveryFile(unsigned deltaMs);
    bool WriteRecovery(bool inSlices);

    OV5config& m_Config;
    mutable std::mutex m_PathMutex;  // paths are set by the main thread, read by the file and web threads
    std::string m_BaseDirectory = ".";
    std::string m_MarkerPath;
    std::string m_SaveFilePath;
    std::string m_RecoveryFilePath;
    FileWriter m_Writer;
    TickWork m_TickWork;  // path mutex
    std::atomic<bool> m_RemoveMarker{false};
    std::atomic<bool> m_Stopping{false};

    std::mutex m_RecoveryMutex;  // the file thread and the stopping thread
    bool m_RecoveryWritten = false;
    uint64_t m_RecoveryCount = 0;  // the change count the recovery file holds
    uint64_t m_SeenCount = 0;
    unsigned m_QuietMs = 0;      // since the change count last moved
    unsigned m_UnwrittenMs = 0;  // since the first change the recovery file lacks
    bool m_RecoveryFailed = false;
    // Only the file thread writes the marker.
    bool m_MarkerFailed = false;
};

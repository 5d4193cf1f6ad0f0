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

#include "BaseThread.h"

class OV5config;
class OV5connection;

class OV5fileIOThread : public ThreadWithTimer {
public:
    static constexpr unsigned kPeriodMs = 500;
    // The recovery file is written once changes have rested this long, and
    // while they never rest, at the latest this long after the first change
    // it does not hold yet.
    static constexpr unsigned kRecoverySettleMs = 2000;
    static constexpr unsigned kRecoveryLatestMs = 10000;

    // Writes a whole file; true when it is in place.
    using FileWriter = std::function<bool(const std::string& path, const char* data, size_t length)>;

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

    int OnTimer(unsigned deltaMs) override;
    void CheckSavedState();
    // The whole configuration to `path`, replacing it whole; false when it
    // could not be written.
    bool SaveTo(const std::string& path);
    // False when the save file could not be written.
    bool SaveToTempFile();
    // Writes the recovery file unless it already holds every change; false
    // when it cannot be written. For a clean stop, once nothing can change
    // any more: the text is taken whole.
    bool WriteRecoveryFile() { return WriteRecovery(false); }
    // Gives up a recovery write under way, which the stop writes again whole.
    int Stop() override;
    // Runs on the thread that executes the save command.
    void Save(OV5connection* connection, bool beforeQuit);
    // Set once a new or loaded configuration is in place; the next tick deletes the marker.
    void RequestRemoveMarker() { m_RemoveMarker = true; }

private:
    // The configuration's text through the writer, taken under the
    // configuration mutex whole or a slice at a time; false when it is not in
    // place (a text in slices is given up when the thread stops).
    bool WriteConfiguration(const std::string& path, bool inSlices);
    void KeepRecoveryFile(unsigned deltaMs);
    bool WriteRecovery(bool inSlices);

    OV5config& m_Config;
    mutable std::mutex m_PathMutex;  // paths are set by the main thread, read by the file and web threads
    std::string m_BaseDirectory = ".";
    std::string m_MarkerPath;
    std::string m_SaveFilePath;
    std::string m_RecoveryFilePath;
    FileWriter m_Writer;
    std::atomic<bool> m_RemoveMarker{false};
    std::atomic<bool> m_Stopping{false};

    std::mutex m_RecoveryMutex;  // the file thread and the stopping thread
    bool m_RecoveryWritten = false;
    uint64_t m_RecoveryCount = 0;  // the change count the recovery file holds
    uint64_t m_SeenCount = 0;
    unsigned m_QuietMs = 0;      // since the change count last moved
    unsigned m_UnwrittenMs = 0;  // since the first change the recovery file lacks
    bool m_RecoveryFailed = false;
};

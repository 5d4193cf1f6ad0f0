#pragma once
// Keeps the marker file that says the configuration has unsaved changes, and
// writes the save file on request.
#include <atomic>
#include <mutex>
#include <string>

#include "BaseThread.h"

class OV5config;
class OV5connection;

class OV5fileIOThread : public ThreadWithTimer {
public:
    static constexpr unsigned kPeriodMs = 500;

    // `config` is the configuration whose changes the marker tracks and whose
    // text the save file holds; it outlives the thread.
    explicit OV5fileIOThread(OV5config& config);
    ~OV5fileIOThread() override;

    void SetBaseDirectory(const std::string& directory);
    std::string MarkerPath() const;
    std::string SaveFilePath() const;

    int OnTimer(unsigned deltaMs) override;
    void CheckSavedState();
    void SaveToTempFile();
    // Runs on the thread that executes the save command.
    void Save(OV5connection* connection, bool beforeQuit);
    // Set once a new or loaded configuration is in place; the next tick deletes the marker.
    void RequestRemoveMarker() { m_RemoveMarker = true; }

private:
    OV5config& m_Config;
    mutable std::mutex m_PathMutex;  // paths are set by the main thread, read by the file and web threads
    std::string m_BaseDirectory = ".";
    std::string m_MarkerPath;
    std::string m_SaveFilePath;
    std::atomic<bool> m_RemoveMarker{false};
};

extern OV5fileIOThread g_OV5fileIOThread;

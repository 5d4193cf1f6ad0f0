#include "OV5fileIOThread.h"

#include <chrono>
#include <cstdio>
#include <sys/stat.h>

#include "OV5config.h"
#include "OV5connection.h"
#include "OV5slicedText.h"
#include "OV5wholeFile.h"
#include "jsJson.h"

namespace {

constexpr unsigned kSaveBufferCapacity = 20971520;  // whole-tree texts are large; avoid regrowing
constexpr char kMarkerText[] = "changed";
// The longest the recovery write holds the configuration mutex at a time.
constexpr std::chrono::microseconds kRecoverySlice{2000};

bool FileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

}  // namespace

OV5fileIOThread::OV5fileIOThread(OV5config& config) : m_Config(config) { SetBaseDirectory("."); }

// The hooks are ours, so the thread must end before this object does.
OV5fileIOThread::~OV5fileIOThread() { Stop(); }

void OV5fileIOThread::SetBaseDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    m_BaseDirectory = directory;
    m_MarkerPath = directory + "/" + ".changed";
    m_SaveFilePath = directory + "/" + ".temp.ov5";
    m_RecoveryFilePath = directory + "/" + ".recovery.ov5";
}

std::string OV5fileIOThread::RecoveryFilePath() const {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    return m_RecoveryFilePath;
}

void OV5fileIOThread::SetFileWriter(FileWriter writer) {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    m_Writer = std::move(writer);
}

std::string OV5fileIOThread::MarkerPath() const {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    return m_MarkerPath;
}

std::string OV5fileIOThread::SaveFilePath() const {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    return m_SaveFilePath;
}

int OV5fileIOThread::OnTimer(unsigned deltaMs) {
    CheckSavedState();
    if (m_RemoveMarker.exchange(false)) {
        std::remove(MarkerPath().c_str());  // a missing marker is fine
    }
    KeepRecoveryFile(deltaMs);
    return 0;
}

// Waiting for changes to rest keeps a burst of edits from costing a whole
// text each; the latest bound keeps steady editing from never being written.
void OV5fileIOThread::KeepRecoveryFile(unsigned deltaMs) {
    const uint64_t count = m_Config.FileChangeCount();
    {
        std::lock_guard<std::mutex> lock(m_RecoveryMutex);
        if (m_RecoveryWritten && count == m_RecoveryCount) {
            m_QuietMs = 0;
            m_UnwrittenMs = 0;
            return;
        }
        if (count != m_SeenCount) {
            m_SeenCount = count;
            m_QuietMs = 0;
        } else {
            m_QuietMs += deltaMs;
        }
        m_UnwrittenMs += deltaMs;
        if (m_QuietMs < kRecoverySettleMs && m_UnwrittenMs < kRecoveryLatestMs) return;
    }
    WriteRecovery(true);
}

int OV5fileIOThread::Stop() {
    m_Stopping = true;
    ThreadWithTimer::Stop();
    m_Stopping = false;
    return 0;
}

bool OV5fileIOThread::WriteRecovery(bool inSlices) {
    std::lock_guard<std::mutex> lock(m_RecoveryMutex);
    const uint64_t count = m_Config.FileChangeCount();
    if (m_RecoveryWritten && count == m_RecoveryCount) return true;
    const std::string path = RecoveryFilePath();
    // Failed or not, the next try waits a whole latest period: a full disk
    // must not cost a whole text every tick.
    m_QuietMs = 0;
    m_UnwrittenMs = 0;
    // Written in slices while the server runs: the web thread must not wait
    // for the whole text of a large configuration every few seconds while
    // front ends edit. A text that took in changes made meanwhile is written
    // again once they rest, as its count is the one from before.
    if (!WriteConfiguration(path, inSlices)) {
        if (m_Stopping) return false;
        if (!m_RecoveryFailed) std::printf("Recovery file could not be written: %s\n", path.c_str());
        std::fflush(stdout);
        m_RecoveryFailed = true;
        return false;
    }
    m_RecoveryFailed = false;
    m_RecoveryWritten = true;
    m_RecoveryCount = count;
    return true;
}

// Each writer opens its own stream: the marker (file thread) and the save file
// (web thread) may be written at the same moment.
void OV5fileIOThread::CheckSavedState() {
    if (!m_Config.GetFileChanged(false)) return;
    const std::string marker = MarkerPath();
    if (FileExists(marker)) return;
    WriteWholeFile(marker, kMarkerText, sizeof(kMarkerText) - 1);
}

bool OV5fileIOThread::WriteConfiguration(const std::string& path, bool inSlices) {
    FileWriter writer;
    {
        std::lock_guard<std::mutex> lock(m_PathMutex);
        writer = m_Writer;
    }
    jsStringBuffer buffer(kSaveBufferCapacity);
    if (!inSlices) {
        m_Config.ConfigString(buffer, false, false, 0xFFFFFFFFu, nullptr);
    } else if (!ConfigTextInSlices(m_Config, buffer, kRecoverySlice, [this] { return m_Stopping.load(); })) {
        return false;
    }
    if (writer) return writer(path, buffer.GetText(), buffer.Length());
    return WriteWholeFile(path, buffer.GetText(), buffer.Length());
}

bool OV5fileIOThread::SaveTo(const std::string& path) {
    if (!WriteConfiguration(path, false)) return false;
    m_Config.Counters().CountSave(OV5clock::Real().WallNow());
    return true;
}

bool OV5fileIOThread::SaveToTempFile() { return SaveTo(SaveFilePath()); }

void OV5fileIOThread::Save(OV5connection* connection, bool beforeQuit) {
    // Taken before the text: what changes from here on is not known to be in the file.
    const uint64_t count = m_Config.FileChangeCount();
    const bool saved = SaveToTempFile();
    if (beforeQuit) {
        if (connection != nullptr) connection->SendCommand("[CONNECTION] save before quit ack");
        return;
    }
    // The front end hears the acknowledgement either way; a save that did not
    // reach the disk leaves the changes marked as unsaved.
    if (saved) m_Config.ClearFileChangedAt(count);
    if (connection != nullptr) connection->SendCommand("[CONNECTION] save ack");
}

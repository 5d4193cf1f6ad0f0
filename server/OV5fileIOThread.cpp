#include "OV5fileIOThread.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>

#include "OV5commandHooks.h"
#include "OV5config.h"
#include "OV5connection.h"
#include "OV5errorCodes.h"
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
    TickWork work;
    {
        std::lock_guard<std::mutex> lock(m_PathMutex);
        work = m_TickWork;
    }
    if (work) work(deltaMs, [this] { return m_Stopping.load(); });
    return 0;
}

void OV5fileIOThread::SetTickWork(TickWork work) {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    m_TickWork = std::move(work);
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
        // After a failure only the latest bound counts: a full disk must not
        // cost a whole text each time changes rest.
        const bool settled = !m_RecoveryFailed && m_QuietMs >= kRecoverySettleMs;
        if (!settled && m_UnwrittenMs < kRecoveryLatestMs) return;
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
    int error = 0;
    if (!WriteConfiguration(path, inSlices, error)) {
        if (m_Stopping) return false;
        // Printed once while it keeps failing; the log says when it works again.
        ReportFailure(OV5fileKind::kRecovery, path, error, !m_RecoveryFailed);
        m_RecoveryFailed = true;
        return false;
    }
    if (m_RecoveryFailed) {
        std::printf("Recovery file written again: %s\n", path.c_str());
        std::fflush(stdout);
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
    // Tried again at every tick until it is in place, printed once.
    int error = 0;
    if (Write(marker, kMarkerText, sizeof(kMarkerText) - 1, error)) {
        m_MarkerFailed = false;
        return;
    }
    ReportFailure(OV5fileKind::kMarker, marker, error, !m_MarkerFailed);
    m_MarkerFailed = true;
}

bool OV5fileIOThread::Write(const std::string& path, const char* data, size_t length, int& error) {
    FileWriter writer;
    {
        std::lock_guard<std::mutex> lock(m_PathMutex);
        writer = m_Writer;
    }
    error = 0;
    if (writer) return writer(path, data, length, error);
    return WriteWholeFile(path, data, length, &error);
}

bool OV5fileIOThread::WriteConfiguration(const std::string& path, bool inSlices, int& error, std::string* written) {
    error = 0;
    jsStringBuffer buffer(kSaveBufferCapacity);
    if (!inSlices) {
        m_Config.ConfigString(buffer, false, false, 0xFFFFFFFFu, nullptr);
    } else if (!ConfigTextInSlices(m_Config, buffer, kRecoverySlice, [this] { return m_Stopping.load(); })) {
        return false;
    }
    if (!Write(path, buffer.GetText(), buffer.Length(), error)) return false;
    if (written != nullptr) written->assign(buffer.GetText(), buffer.Length());
    return true;
}

void OV5fileIOThread::ReportFailure(OV5fileKind kind, const std::string& path, int error, bool print) {
    m_Config.Counters().CountFileFailure(kind);
    if (!print) return;
    static constexpr std::array<const char*, static_cast<size_t>(OV5fileKind::kCount)> kWhat = {
        "Not saved", "Not saved", "Recovery file could not be written", "Marker file could not be written",
        "Image not written"};
    std::printf("%s: %s: %s\n", kWhat[static_cast<size_t>(kind)], path.c_str(), FileErrorText(error).c_str());
    std::fflush(stdout);
}

bool OV5fileIOThread::WriteFile(OV5fileKind kind, const std::string& path, const char* data, size_t length) {
    int error = 0;
    if (Write(path, data, length, error)) return true;
    ReportFailure(kind, path, error, true);
    return false;
}

bool OV5fileIOThread::SaveConfiguration(OV5fileKind kind, const std::string& path, int& error, std::string* written) {
    if (!WriteConfiguration(path, false, error, written)) {
        ReportFailure(kind, path, error, true);
        return false;
    }
    m_Config.Counters().CountSave(OV5clock::Real().WallNow());
    return true;
}

bool OV5fileIOThread::SaveTo(const std::string& path) {
    int error = 0;
    return SaveConfiguration(OV5fileKind::kNamed, path, error);
}

bool OV5fileIOThread::SaveToTempFile() {
    int error = 0;
    return SaveConfiguration(OV5fileKind::kSave, SaveFilePath(), error);
}

bool OV5fileIOThread::Save(OV5connection* connection, bool beforeQuit, OV5savedText* saved) {
    // Taken before the text: what changes from here on is not known to be in the file.
    const uint64_t count = m_Config.FileChangeCount();
    const std::string path = SaveFilePath();
    int error = 0;
    if (saved != nullptr) saved->changeCount = count;
    if (!SaveConfiguration(OV5fileKind::kSave, path, error, saved != nullptr ? &saved->text : nullptr)) {
        // In place of the acknowledgement: a front end told that the file is
        // saved, or that it may quit, drops changes that exist nowhere else.
        // The changes stay marked as unsaved; the old file stays as it was.
        m_Config.ThrowError(OV5errorCode::kFileNotWritten, path, "File could not be written: " + FileErrorText(error));
        return false;
    }
    if (beforeQuit) {
        if (connection != nullptr) connection->SendCommand("[CONNECTION] save before quit ack");
        return true;
    }
    m_Config.ClearFileChangedAt(count);
    if (connection != nullptr) connection->SendCommand("[CONNECTION] save ack");
    return true;
}

std::vector<OV5unfinishedWrite> OV5fileIOThread::RemoveUnfinishedWrites() {
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(m_PathMutex);
        directory = m_BaseDirectory;
    }
    // Earlier versions named theirs after the file alone; only the server's
    // own files are sure to be its.
    const std::vector<OV5unfinishedWrite> found =
        ::RemoveUnfinishedWrites(directory, {".temp.ov5", ".recovery.ov5", ".changed"});
    for (const OV5unfinishedWrite& write : found) {
        if (write.error == 0) {
            std::printf("Removed an unfinished write: %s (%ju bytes)\n", write.path.c_str(), write.bytes);
        } else {
            std::printf("Unfinished write not removed: %s: %s\n", write.path.c_str(),
                        FileErrorText(write.error).c_str());
        }
    }
    std::fflush(stdout);
    return found;
}

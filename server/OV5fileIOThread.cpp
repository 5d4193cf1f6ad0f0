#include "OV5fileIOThread.h"

#include <cstdio>
#include <sys/stat.h>

#include "OV5config.h"
#include "OV5connection.h"
#include "OV5wholeFile.h"
#include "jsJson.h"

namespace {

constexpr unsigned kSaveBufferCapacity = 20971520;  // whole-tree texts are large; avoid regrowing
constexpr char kMarkerText[] = "changed";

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
}

std::string OV5fileIOThread::MarkerPath() const {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    return m_MarkerPath;
}

std::string OV5fileIOThread::SaveFilePath() const {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    return m_SaveFilePath;
}

int OV5fileIOThread::OnTimer(unsigned /*deltaMs*/) {
    CheckSavedState();
    if (m_RemoveMarker.exchange(false)) {
        std::remove(MarkerPath().c_str());  // a missing marker is fine
    }
    return 0;
}

// Each writer opens its own stream: the marker (file thread) and the save file
// (web thread) may be written at the same moment.
void OV5fileIOThread::CheckSavedState() {
    if (!m_Config.GetFileChanged(false)) return;
    const std::string marker = MarkerPath();
    if (FileExists(marker)) return;
    WriteWholeFile(marker, kMarkerText, sizeof(kMarkerText) - 1);
}

void OV5fileIOThread::SaveToTempFile() {
    jsStringBuffer buffer(kSaveBufferCapacity);
    m_Config.ConfigString(buffer, false, false, 0xFFFFFFFFu, nullptr);
    if (WriteWholeFile(SaveFilePath(), buffer.GetText(), buffer.Length()))
        m_Config.Counters().CountSave(OV5clock::Real().WallNow());
}

void OV5fileIOThread::Save(OV5connection* connection, bool beforeQuit) {
    SaveToTempFile();
    if (beforeQuit) {
        if (connection != nullptr) connection->SendCommand("[CONNECTION] save before quit ack");
        return;
    }
    m_Config.GetFileChanged(true);
    if (connection != nullptr) connection->SendCommand("[CONNECTION] save ack");
}

#pragma once
// Running totals of what the server did, for monitoring: each is counted
// where it happens, so reading them costs nothing but the reading. Any thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

// The files the server writes, as monitoring names them.
enum class OV5fileKind : unsigned {
    kSave,      // the front ends' save file
    kNamed,     // a file the console named
    kRecovery,  // what a restart resumes from
    kMarker,    // the marker of unsaved changes
    kImage,     // the devices' image, written to a file by the console
    kCount,
};

inline const char* FileKindLabel(OV5fileKind kind) {
    static constexpr std::array<const char*, static_cast<size_t>(OV5fileKind::kCount)> kLabels = {
        "save", "named", "recovery", "marker", "image"};
    return kLabels[static_cast<size_t>(kind)];
}

class OV5serviceCounters {
public:
    using FileFailures = std::array<std::uint64_t, static_cast<size_t>(OV5fileKind::kCount)>;

    void CountError(int code) {
        std::lock_guard<std::mutex> lock(m_ErrorMutex);
        ++m_Errors[code];
    }
    std::map<int, std::uint64_t> Errors() const {
        std::lock_guard<std::mutex> lock(m_ErrorMutex);
        return m_Errors;
    }

    void CountCompile(unsigned imageBytes) {
        ++compiles;
        this->imageBytes = imageBytes;
    }
    void CountSave(std::chrono::system_clock::time_point when) {
        ++saves;
        lastSaveSeconds = std::chrono::duration<double>(when.time_since_epoch()).count();
    }

    // A write of such a file that did not put it in place.
    void CountFileFailure(OV5fileKind kind) { ++m_FileFailures[static_cast<size_t>(kind)]; }
    FileFailures FileFailureCounts() const {
        FileFailures counts{};
        for (size_t i = 0; i < counts.size(); ++i) counts[i] = m_FileFailures[i];
        return counts;
    }

    // Texts of changes sent to the clients (updates and whole trees).
    std::atomic<std::uint64_t> pushes{0};
    std::atomic<std::uint64_t> compiles{0};
    // The length of the image last compiled.
    std::atomic<unsigned> imageBytes{0};
    std::atomic<std::uint64_t> saves{0};
    // Unix time of the last save; 0 before the first.
    std::atomic<double> lastSaveSeconds{0};

private:
    mutable std::mutex m_ErrorMutex;
    std::map<int, std::uint64_t> m_Errors;
    std::array<std::atomic<std::uint64_t>, static_cast<size_t>(OV5fileKind::kCount)> m_FileFailures{};
};

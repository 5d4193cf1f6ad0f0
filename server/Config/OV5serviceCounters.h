#pragma once
// Running totals of what the server did, for monitoring: each is counted
// where it happens, so reading them costs nothing but the reading. Any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

class OV5serviceCounters {
public:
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
};

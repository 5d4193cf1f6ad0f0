#pragma once
// What monitoring asks of the web port: GET /healthz, whether the server's
// threads still tick, and GET /metrics (when switched on), the server's
// figures in the Prometheus text format. Both answer without a login: they
// are read-only and carry no secrets.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OV5serviceCounters.h"

namespace ov5monitoring {

constexpr const char kHealthPath[] = "/healthz";
constexpr const char kMetricsPath[] = "/metrics";
// A thread whose last tick lies further back than this is stuck. Well above
// the periods (100 and 500 ms) and the longest work a tick may hold the
// configuration for, a large load.
constexpr long long kStuckAfterMs = 10000;

struct ThreadAge {
    std::string name;
    long long ageMs = 0;  // since its last tick; negative: not started yet
};

// 200 with "ok" and each thread's age, or 503 with "stuck:" and the names of
// the threads whose last tick is older than kStuckAfterMs.
// While a thread has not started (the server is still loading its
// configuration) the answer is 503 with "starting:" and its name.
// Each of `warnings` follows the first line as "warning: " and the text; they
// do not change the status (the server still serves).
std::shared_ptr<const std::string> HealthAnswer(const std::vector<ThreadAge>& threads,
                                                const std::vector<std::string>& warnings = {});

// What is wrong with the web port's certificate at `now` (seconds since the
// epoch): "" while it is valid, else that it expired or is not valid yet, with
// the date (UTC). Browsers refuse such a certificate, so the operator must hear.
std::string CertificateWarning(long long notBefore, long long notAfter, long long now);

struct Figures {
    // Network items by status, as the status bar counts them: linked (or
    // linking), lost (offline, or saved and not heard yet), foreign (another
    // configuration's, not adopted).
    int networkLinked = 0;
    int networkLost = 0;
    int networkForeign = 0;
    // USB devices by status.
    int usbConnected = 0;
    int usbLost = 0;
    int clientsLoggedIn = 0;
    int slotsUsed = 0;
    int slots = 0;
    std::uint64_t websocketMessagesIn = 0;
    std::uint64_t websocketBytesIn = 0;
    std::uint64_t websocketMessagesOut = 0;
    std::uint64_t websocketBytesOut = 0;
    std::uint64_t websocketReceivingBytes = 0;  // held by messages still arriving
    std::uint64_t loginFailures = 0;            // wrong passwords
    std::uint64_t loginsRefused = 0;            // refused unchecked while their address waited
    std::uint64_t pushes = 0;
    unsigned imageBytes = 0;
    std::uint64_t compiles = 0;
    std::map<int, std::uint64_t> errors;  // by code
    std::uint64_t saves = 0;
    double lastSaveSeconds = 0;                       // Unix time, 0 before the first save
    OV5serviceCounters::FileFailures fileFailures{};  // by OV5fileKind
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
};

// The figures in the Prometheus text format (version 0.0.4).
std::string MetricsText(const Figures& figures);
std::shared_ptr<const std::string> MetricsAnswer(const Figures& figures);

// This process's resident and virtual memory in bytes; 0 when unknown.
void ReadProcessMemory(std::uint64_t& residentBytes, std::uint64_t& virtualBytes);

// The path of a request target, without its query.
std::string PathOf(const std::string& target);

}  // namespace ov5monitoring

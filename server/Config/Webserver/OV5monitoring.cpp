/*
 * Builds the plain-text HTTP answers of the monitoring endpoints: a health check from the ages of
 * worker threads, and a metrics page in the Prometheus text format from a Figures snapshot. Answer
 * wraps any body in a complete HTTP/1.1 response with no-store and an exact Content-Length. Family
 * writes a metric's HELP and TYPE lines, then its samples in call order. CertificateWarning,
 * PathOf and ReadProcessMemory are small helpers for a certificate's validity, the path of a
 * request target and the process memory figures.
 */
#include "OV5monitoring.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>

namespace ov5monitoring {

namespace {

std::shared_ptr<const std::string> Answer(const char* status, const char* contentType, const std::string& body) {
    // Content-Length is the body's byte count, and the whole response is built once as a shared
    // string.
    return std::make_shared<const std::string>(
        std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + contentType +
        "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// One family: its help and type lines, then its samples.
class Family {
public:
    // The header lines are written on construction, so a family shows up even when it gets no
    // samples, as with an empty error map.
    Family(std::ostringstream& out, const char* name, const char* type, const char* help) : m_Out(out), m_Name(name) {
        m_Out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    }
    template <class Value>
    Family& Sample(const Value& value, const std::string& labels = std::string()) {
        m_Out << m_Name;
        if (!labels.empty()) m_Out << "{" << labels << "}";
        m_Out << " " << value << "\n";
        return *this;
    }

private:
    std::ostringstream& m_Out;
    const char* m_Name;
};

std::string Status(const char* status) { return std::string("status=\"") + status + "\""; }

}  // namespace

std::string CertificateWarning(long long notBefore, long long notAfter, long long now) {
    const auto date = [](long long seconds) {
        const std::time_t time = static_cast<std::time_t>(seconds);
        std::tm utc{};
        // gmtime_r writes into the local tm, so the date is always given in UTC.
        gmtime_r(&time, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
        return std::string(text);
    };
    // An empty result means the certificate is valid at now.
    if (now < notBefore) return "the web port's certificate is not valid before " + date(notBefore);
    if (now > notAfter) return "the web port's certificate expired on " + date(notAfter);
    return std::string();
}

// Cuts at the first '?' or '#': "/metrics?x=1" gives "/metrics", and a target with neither is
// returned whole.
std::string PathOf(const std::string& target) { return target.substr(0, target.find_first_of("?#")); }

std::shared_ptr<const std::string> HealthAnswer(const std::vector<ThreadAge>& threads,
                                                const std::vector<std::string>& warnings) {
    std::string stuck;
    std::string starting;
    std::string ages;
    // Warnings come first in the body, then one line per thread.
    for (const std::string& warning : warnings) ages += "warning: " + warning + "\n";
    for (const ThreadAge& thread : threads) {
        // A negative age marks a thread that is still starting.
        if (thread.ageMs < 0) {
            ages += thread.name + " starting\n";
            starting += " " + thread.name;
            continue;
        }
        ages += thread.name + " " + std::to_string(thread.ageMs) + " ms\n";
        // Only an age strictly above kStuckAfterMs counts as stuck.
        if (thread.ageMs > kStuckAfterMs) stuck += " " + thread.name;
    }
    // A stuck thread outranks a starting one in the first line; both cases answer 503.
    if (!stuck.empty())
        return Answer("503 Service Unavailable", "text/plain; charset=utf-8", "stuck:" + stuck + "\n" + ages);
    if (!starting.empty())
        return Answer("503 Service Unavailable", "text/plain; charset=utf-8", "starting:" + starting + "\n" + ages);
    return Answer("200 OK", "text/plain; charset=utf-8", "ok\n" + ages);
}

std::string MetricsText(const Figures& f) {
    std::ostringstream out;
    // Floating-point figures print with 15 significant digits instead of the default 6.
    out.precision(15);
    Family(out, "ov5_network_items", "gauge", "Network items by status.")
        .Sample(f.networkLinked, Status("linked"))
        .Sample(f.networkLost, Status("lost"))
        .Sample(f.networkForeign, Status("foreign"));
    Family(out, "ov5_usb_devices", "gauge", "USB devices by status.")
        .Sample(f.usbConnected, Status("connected"))
        .Sample(f.usbLost, Status("lost"));
    Family(out, "ov5_clients_logged_in", "gauge", "Websocket clients that passed the login.").Sample(f.clientsLoggedIn);
    Family(out, "ov5_connection_slots_used", "gauge", "Connection slots held by clients.").Sample(f.slotsUsed);
    Family(out, "ov5_connection_slots", "gauge", "Connection slots for pushed updates.").Sample(f.slots);
    Family(out, "ov5_websocket_messages_received_total", "counter", "Websocket messages received.")
        .Sample(f.websocketMessagesIn);
    Family(out, "ov5_websocket_received_bytes_total", "counter", "Bytes of websocket messages received.")
        .Sample(f.websocketBytesIn);
    Family(out, "ov5_websocket_messages_sent_total", "counter", "Websocket messages queued for sending.")
        .Sample(f.websocketMessagesOut);
    Family(out, "ov5_websocket_sent_bytes_total", "counter", "Bytes of websocket messages queued for sending.")
        .Sample(f.websocketBytesOut);
    Family(out, "ov5_websocket_receiving_bytes", "gauge", "Memory held by websocket messages still arriving.")
        .Sample(f.websocketReceivingBytes);
    Family(out, "ov5_login_failures_total", "counter", "Wrong passwords of logins (front ends and slave servers).")
        .Sample(f.loginFailures);
    Family(out, "ov5_logins_refused_total", "counter",
           "Passwords refused unchecked while their address waited after wrong ones.")
        .Sample(f.loginsRefused);
    Family(out, "ov5_pushes_total", "counter", "Texts of changes pushed to the clients.").Sample(f.pushes);
    Family(out, "ov5_image_bytes", "gauge", "Length of the configuration image last compiled.").Sample(f.imageBytes);
    Family(out, "ov5_image_compiles_total", "counter", "Compilations of the configuration image.").Sample(f.compiles);
    // Named, because its samples come from a loop; an empty map still writes its header.
    Family errors(out, "ov5_errors_total", "counter", "Errors reported to the clients, by code.");
    for (const auto& [code, count] : f.errors) errors.Sample(count, "code=\"" + std::to_string(code) + "\"");
    Family(out, "ov5_saves_total", "counter", "Configurations saved to a file.").Sample(f.saves);
    Family(out, "ov5_last_save_timestamp_seconds", "gauge", "Unix time of the last save, 0 before the first.")
        .Sample(f.lastSaveSeconds);
    Family failures(out, "ov5_file_write_failures_total", "counter",
                    "Writes of a file that did not put it in place, by file.");
    // One sample per index of fileFailures, each index cast to OV5fileKind for its label.
    for (size_t kind = 0; kind < f.fileFailures.size(); ++kind)
        failures.Sample(f.fileFailures[kind],
                        std::string("file=\"") + FileKindLabel(static_cast<OV5fileKind>(kind)) + "\"");
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.").Sample(f.residentBytes);
    Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.").Sample(f.virtualBytes);
    return out.str();
}

std::shared_ptr<const std::string> MetricsAnswer(const Figures& figures) {
    // version=0.0.4 is the content type of the Prometheus text exposition format.
    return Answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", MetricsText(figures));
}

void ReadProcessMemory(std::uint64_t& residentBytes, std::uint64_t& virtualBytes) {
    residentBytes = virtualBytes = 0;
    // The first two fields of /proc/self/statm are the total and resident sizes, in pages.
    FILE* file = std::fopen("/proc/self/statm", "r");
    // Both figures stay 0 when the file cannot be opened or read.
    if (file == nullptr) return;
    unsigned long long sizePages = 0, residentPages = 0;
    if (std::fscanf(file, "%llu %llu", &sizePages, &residentPages) == 2) {
        const long page = sysconf(_SC_PAGESIZE);
        // Falls back to 4096-byte pages when sysconf gives no page size.
        const std::uint64_t pageBytes = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
        residentBytes = residentPages * pageBytes;
        virtualBytes = sizePages * pageBytes;
    }
    std::fclose(file);
}

}  // namespace ov5monitoring

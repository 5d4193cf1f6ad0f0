/*
 * Reads the web service's settings from environment variables, checking each one. Every numeric
 * setting follows one path: ParseBounded checks digits and range, and ReadBounded turns an unset
 * variable into 0 and a bad one into an error that names it. Its callers read 0 as "keep the
 * default". ReadWebSettings fills a fresh default-constructed copy in a fixed order and stops at
 * the first failure. The error therefore names the first unreadable variable, and the caller's
 * settings change only when every variable has been read.
 */
#include "OV5webSettings.h"

#include <cctype>
#include <fstream>

#include "OV5constants.h"

namespace {

// A whole decimal number from `minimum` to `maximum`; false for anything else.
bool ParseBounded(const std::string& text, unsigned long long minimum, unsigned long long maximum,
                  unsigned long long& value) {
    // At most ten digits, so the value cannot overflow: the largest is 9,999,999,999. Signs,
    // blanks and any other character fail, while leading zeros pass, so "007" reads as 7.
    if (text.empty() || text.size() > 10) return false;
    unsigned long long parsed = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        parsed = parsed * 10 + static_cast<unsigned long long>(c - '0');
    }
    // Both bounds are inclusive: with 1..86400, "86400" passes and "86401" fails.
    if (parsed < minimum || parsed > maximum) return false;
    value = parsed;
    return true;
}

// A whole number from 1 to `maximum`, 0 while the variable is unset or empty;
// the error says the number must be `expected`.
bool ReadBounded(const char* variable, unsigned long long maximum, const std::string& expected,
                 unsigned long long& value, std::string& error) {
    value = 0;
    const std::string text = ov5constants::FromEnvironment(variable, std::string());
    // The minimum is always 1, so 0 can only mean "unset". Unset gives true with 0. "0" fails the
    // minimum and, like "86401" or "10s", gives an error such as `X must be ..., not "0"`.
    if (text.empty() || ParseBounded(text, 1, maximum, value)) return true;
    error = std::string(variable) + " must be " + expected + ", not \"" + text + "\"";
    return false;
}

std::string FromOneTo(unsigned long long maximum) { return "from 1 to " + std::to_string(maximum); }

bool ReadSeconds(const char* variable, int& milliseconds, std::string& error) {
    const unsigned long long maximum = OV5webSettings::kMaxTimeoutSeconds;
    unsigned long long seconds = 0;
    if (!ReadBounded(variable, maximum, "a whole number of seconds " + FromOneTo(maximum), seconds, error))
        return false;
    // 0 (unset) keeps the caller's milliseconds. The largest value, 86400 s, becomes 86,400,000
    // ms, which fits in an int.
    if (seconds != 0) milliseconds = static_cast<int>(seconds * 1000);
    return true;
}

bool ReadConnectionBound(const char* variable, std::size_t& bound, std::string& error) {
    const unsigned long long maximum = OV5webSettings::kMaxConnectionsLimit;
    unsigned long long value = 0;
    if (!ReadBounded(variable, maximum, "a whole number " + FromOneTo(maximum), value, error)) return false;
    // 0 keeps the existing bound; any other value is at most 1,000,000.
    if (value != 0) bound = static_cast<std::size_t>(value);
    return true;
}

// Removes blanks at both ends, and an all-blank text becomes empty. The cast to unsigned char
// keeps bytes above 127 valid for std::isspace.
std::string Trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// An unset, empty, "0" or "1" switch; false for anything else.
bool ReadSwitch(const char* variable, bool& on, std::string& error) {
    const std::string text = ov5constants::FromEnvironment(variable, std::string());
    if (text.empty() || text == "0" || text == "1") {
        // Unset or empty turns the switch off: the earlier value of `on` is overwritten, not kept.
        on = text == "1";
        return true;
    }
    error = std::string(variable) + " must be 0 or 1, not \"" + text + "\"";
    return false;
}

bool ReadServerTls(OV5webSettings& settings, std::string& error) {
    const char* certVariable = OV5webSettings::kTlsCertFileVariable;
    const char* keyVariable = OV5webSettings::kTlsKeyFileVariable;
    ov5net::ServerTls& tls = settings.serverTls;
    tls.certificateFile = ov5constants::FromEnvironment(certVariable, std::string());
    tls.keyFile = ov5constants::FromEnvironment(keyVariable, std::string());
    // The TLS-only switch is read first, so a bad value is reported even when no TLS files are
    // named.
    if (!ReadSwitch(OV5webSettings::kTlsOnlyVariable, tls.only, error)) return false;
    // Neither file named: plain only, which is an error just when TLS-only was asked for.
    if (tls.certificateFile.empty() && tls.keyFile.empty()) {
        if (!tls.only) return true;
        error = std::string(OV5webSettings::kTlsOnlyVariable) + " needs " + certVariable + " and " + keyVariable;
        return false;
    }
    // Exactly one file named: the message names the empty variable as the one that must be set
    // with the other.
    if (tls.certificateFile.empty() || tls.keyFile.empty()) {
        error = std::string(tls.certificateFile.empty() ? certVariable : keyVariable) + " must be set with " +
                (tls.certificateFile.empty() ? keyVariable : certVariable);
        return false;
    }
    switch (ov5net::CheckServerTls(tls)) {
        case ov5net::ServerTlsError::kNone:
            settings.tls = true;
            // The tls flag is set only when both files were accepted, and only then is the
            // certificate's validity read.
            ov5net::ReadCertificateValidity(tls.certificateFile, settings.certificate);
            return true;
        case ov5net::ServerTlsError::kCertificate:
            error = std::string(certVariable) + " names no certificate that can be read: " + tls.certificateFile;
            return false;
        case ov5net::ServerTlsError::kKey:
            error = std::string(keyVariable) +
                    " names no key that can be read and belongs to the certificate: " + tls.keyFile;
            return false;
    }
    // Reached only for a result outside the three handled, which is treated as failure.
    return false;
}

// A whole number from 1 to `maximum` into `value`, which keeps its default
// while the variable is unset or empty.
template <class Number>
bool ReadNumber(const char* variable, unsigned long long maximum, Number& value, std::string& error) {
    unsigned long long read = 0;
    if (!ReadBounded(variable, maximum, "a whole number " + FromOneTo(maximum), read, error)) return false;
    // 0 (unset) leaves the default in `value`. Anything else is narrowed to Number after the range
    // check, so it fits the bounds given.
    if (read != 0) value = static_cast<Number>(read);
    return true;
}

bool ReadLoginBounds(OV5webSettings& settings, std::string& error) {
    // Both durations go through int milliseconds so that ReadSeconds can overwrite them; they are
    // written back only after every read succeeded.
    int maxWaitMs = static_cast<int>(settings.login.maxWait.count());
    int idleMs = static_cast<int>(settings.unproved.idleTimeout.count());
    unsigned long long receivingMiB = 0;
    const unsigned long long maxFailures = OV5webSettings::kMaxLoginFailures;
    const unsigned long long maxSlots = OV5unprovedBounds::kMaxSlots;
    // Short-circuit order: the first variable that fails stops the rest, and its message stays in
    // `error`.
    if (!ReadNumber(OV5webSettings::kLoginFreeFailuresVariable, maxFailures, settings.login.freeFailures, error) ||
        !ReadNumber(OV5webSettings::kLoginTotalFreeFailuresVariable, maxFailures, settings.login.totalFreeFailures,
                    error) ||
        !ReadSeconds(OV5webSettings::kLoginMaxWaitVariable, maxWaitMs, error) ||
        !ReadNumber(OV5webSettings::kUnprovedSlotsVariable, maxSlots, settings.unproved.slots, error) ||
        !ReadNumber(OV5webSettings::kUnprovedSlotsPerAddressVariable, maxSlots, settings.unproved.slotsPerAddress,
                    error) ||
        !ReadSeconds(OV5webSettings::kUnprovedIdleTimeoutVariable, idleMs, error) ||
        !ReadNumber(OV5webSettings::kMaxReceivingVariable, OV5webSettings::kMaxReceivingMiB, receivingMiB, error)) {
        return false;
    }
    settings.login.maxWait = std::chrono::milliseconds(maxWaitMs);
    settings.unproved.idleTimeout = std::chrono::milliseconds(idleMs);
    // MiB to bytes: 64 becomes 64 << 20 = 67,108,864. When unset, the loop's default stays.
    if (receivingMiB != 0) settings.loop.maxReceivingBytes = static_cast<std::size_t>(receivingMiB) << 20;
    return true;
}

}  // namespace

std::vector<std::string> ParseOriginList(const std::string& text) {
    std::vector<std::string> origins;
    size_t start = 0;
    // `<=` lets the piece after the last comma be visited too. "a, b,,c " gives a, b and c; an
    // empty text gives an empty list.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string origin = Trimmed(text.substr(start, end - start));
        if (!origin.empty()) origins.push_back(origin);
        // Steps past the comma; after the last piece start passes the size and the loop ends.
        start = end + 1;
    }
    return origins;
}

bool ReadWebSettings(OV5webSettings& settings, std::string& error) {
    // Starts from the struct's own defaults, not from what `settings` already holds.
    OV5webSettings read;
    if (!ReadSeconds(OV5webSettings::kHeaderTimeoutVariable, read.loop.headerTimeoutMs, error) ||
        !ReadSeconds(OV5webSettings::kIdleTimeoutVariable, read.loop.idleTimeoutMs, error) ||
        !ReadSeconds(OV5webSettings::kBodyTimeoutVariable, read.loop.bodyTimeoutMs, error)) {
        return false;
    }
    if (!ReadConnectionBound(OV5webSettings::kMaxConnectionsVariable, read.loop.maxConnections, error) ||
        !ReadConnectionBound(OV5webSettings::kMaxConnectionsPerAddressVariable, read.loop.maxConnectionsPerAddress,
                             error)) {
        return false;
    }
    const unsigned long long maxAnnouncement = OV5webSettings::kMaxFirstAnnouncementMs;
    unsigned long long delay = 0;
    if (!ReadBounded(OV5webSettings::kFirstAnnouncementVariable, maxAnnouncement,
                     "a whole number " + FromOneTo(maxAnnouncement) + " (milliseconds)", delay, error))
        return false;
    if (delay != 0) read.firstAnnouncementMs = static_cast<int>(delay);
    // An unset variable gives an empty list, which lets every origin through.
    read.allowedOrigins = ParseOriginList(ov5constants::FromEnvironment(OV5webSettings::kAllowedOriginsVariable, ""));
    if (!ov5constants::ReadCloudService(ov5constants::kCloudHostVariable, read.cloud, error)) return false;
    read.cloudCaFile = ov5constants::FromEnvironment(ov5constants::kCloudCaFileVariable, "");
    // The CA file is checked only by opening it; its contents are not read here.
    if (!read.cloudCaFile.empty() && !std::ifstream(read.cloudCaFile).is_open()) {
        error =
            std::string(ov5constants::kCloudCaFileVariable) + " names a file that cannot be read: " + read.cloudCaFile;
        return false;
    }
    if (!ReadServerTls(read, error) || !ReadSwitch(OV5webSettings::kMetricsVariable, read.metrics, error)) return false;
    if (!ReadLoginBounds(read, error)) return false;
    // Assigned only after every read succeeded, so a failure leaves `settings` as it was.
    settings = read;
    return true;
}

#pragma once
// The web service's settings that a deployment may change through the
// environment: how long HTTP clients may take, how many connections are held
// at once, which web pages may open a websocket, which cloud support service
// its links reach and trust, and how soon the server first announces itself
// to the other servers of its configuration. Read once at start.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "OV5constants.h"
#include "OV5loginLimiter.h"
#include "OV5net.h"

// Bounds of logged-in websockets that have proved no password (the challenge
// key is public, so such a login proves nothing): the push slots they may
// hold, together below the slots so that some are left to clients that
// prove a password, and from one peer address; and how long they may stay
// without sending a message.
struct OV5unprovedBounds {
    static constexpr int kMaxSlots = 9;  // one below the connection slots
    int slots = 8;
    int slotsPerAddress = 4;
    std::chrono::milliseconds idleTimeout{std::chrono::minutes(10)};
};

struct OV5webSettings {
    // Request line and header fields must arrive within this time after the
    // connection opened (or after the first byte of a later request).
    static constexpr const char* kHeaderTimeoutVariable = "OV5_HTTP_HEADER_TIMEOUT";
    // A kept-alive HTTP connection waiting for its next request is closed after this.
    static constexpr const char* kIdleTimeoutVariable = "OV5_HTTP_IDLE_TIMEOUT";
    // Longest pause between two pieces of a request body or of a response.
    static constexpr const char* kBodyTimeoutVariable = "OV5_HTTP_BODY_TIMEOUT";
    // Connections held at once; more are closed as soon as they arrive.
    static constexpr const char* kMaxConnectionsVariable = "OV5_MAX_CONNECTIONS";
    // Connections one peer address may hold at once; more from it are closed
    // as soon as they arrive.
    static constexpr const char* kMaxConnectionsPerAddressVariable = "OV5_MAX_CONNECTIONS_PER_ADDRESS";
    // Comma-separated origins whose pages may open a websocket; unset: any.
    static constexpr const char* kAllowedOriginsVariable = "OV5_ALLOWED_ORIGINS";

    // PEM files of the web port's certificate (with its chain) and key; with
    // both set the port takes TLS beside plain connections.
    static constexpr const char* kTlsCertFileVariable = "OV5_TLS_CERT_FILE";
    static constexpr const char* kTlsKeyFileVariable = "OV5_TLS_KEY_FILE";
    // 1: the web port takes TLS connections only.
    static constexpr const char* kTlsOnlyVariable = "OV5_TLS_ONLY";
    // 1: GET /metrics answers in the Prometheus text format.
    static constexpr const char* kMetricsVariable = "OV5_METRICS";

    // Wrong passwords of one address answered without a wait, of all
    // addresses together, and the longest wait (seconds) they bring.
    static constexpr const char* kLoginFreeFailuresVariable = "OV5_LOGIN_FREE_FAILURES";
    static constexpr const char* kLoginTotalFreeFailuresVariable = "OV5_LOGIN_TOTAL_FREE_FAILURES";
    static constexpr const char* kLoginMaxWaitVariable = "OV5_LOGIN_MAX_WAIT";
    // Push slots logged-in clients that proved no password may hold, in all
    // and from one address, and the seconds such a client may stay silent.
    static constexpr const char* kUnprovedSlotsVariable = "OV5_UNPROVED_SLOTS";
    static constexpr const char* kUnprovedSlotsPerAddressVariable = "OV5_UNPROVED_SLOTS_PER_ADDRESS";
    static constexpr const char* kUnprovedIdleTimeoutVariable = "OV5_UNPROVED_IDLE_TIMEOUT";
    // MiB that websocket messages still arriving may take, all connections together.
    static constexpr const char* kMaxReceivingVariable = "OV5_MAX_RECEIVING_MB";

    // Milliseconds from start to the first configuration information sent to
    // the other servers on the network. Until then a starting server only
    // listens, so that it hears a server that has run longer and follows it.
    static constexpr const char* kFirstAnnouncementVariable = "OV5_FIRST_ANNOUNCEMENT_MS";

    static constexpr int kMaxTimeoutSeconds = 24 * 60 * 60;
    static constexpr int kMaxFirstAnnouncementMs = 60000;
    static constexpr std::size_t kMaxConnectionsLimit = 1000000;
    static constexpr int kMaxLoginFailures = 100000;
    static constexpr int kMaxReceivingMiB = 1024 * 1024;

    ov5net::LoopLimits loop;
    // Empty: every origin (and requests without one) may open a websocket.
    std::vector<std::string> allowedOrigins;
    // OV5_CLOUD_HOST (ov5constants::ReadCloudService).
    ov5constants::CloudService cloud{ov5constants::kCloudHost, ov5constants::kCloudPort};
    // OV5_CLOUD_CA_FILE: authorities trusted beside the system's; empty: none.
    std::string cloudCaFile;
    int firstAnnouncementMs = ov5constants::kFirstAnnouncementMs;
    // Set when the web port takes TLS (the files were read and match).
    bool tls = false;
    ov5net::ServerTls serverTls;
    // When the certificate is valid (read with the files).
    ov5net::CertificateValidity certificate;
    bool metrics = false;
    OV5loginLimits login;
    OV5unprovedBounds unproved;
};

// Reads the settings from the environment; unset or empty variables keep
// their defaults. False, with an error that names the first variable that
// cannot be read (timeouts are whole seconds from 1 to a day, the connection
// bounds numbers from 1 to a million, the cloud host "host[:port]", the CA
// file one that can be opened, the first announcement 1 to 60000 ms, the
// TLS files both or neither, a certificate and its key that can be read and
// belong together, the switches 0 or 1, the login failures 1 to 100000, the
// unproved slots 1 to 9, the memory of arriving messages 1 to 1048576 MiB).
bool ReadWebSettings(OV5webSettings& settings, std::string& error);

// The origins of a comma-separated list, blanks around each removed and empty
// entries skipped.
std::vector<std::string> ParseOriginList(const std::string& text);

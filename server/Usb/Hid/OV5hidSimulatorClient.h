#pragma once
// The simulated HID service: a test program plays the devices behind a Unix
// socket (OV5hidSimProtocol.h) and this client is the server's side of it.
// Requests wait for their reply at most kReplyTimeoutMs; while the socket is
// down every device counts as detached and the client tries again every
// kOV5hidEnumerationMs.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "OV5hidService.h"
#include "OV5hidSimProtocol.h"

class OV5hidSimulatorClient final : public OV5hidService {
public:
    static constexpr int kReplyTimeoutMs = 2000;

    explicit OV5hidSimulatorClient(std::string socketPath);
    ~OV5hidSimulatorClient() override;

    void Watch(uint16_t vendor, uint16_t product) override;
    std::vector<OV5hidEvent> Poll(unsigned elapsedMs) override;
    bool Open(OV5hidHandle handle) override;
    void Close(OV5hidHandle handle) override;
    bool GetProperty(OV5hidHandle handle, const std::string& name, std::string& value) override;
    bool GetFeatureReport(OV5hidHandle handle, uint8_t reportId, OV5hidReport& report) override;
    bool SetFeatureReport(OV5hidHandle handle, uint8_t reportId, const OV5hidReport& report) override;
    // Sends every request before it waits for the first reply.
    size_t SetFeatureReports(OV5hidHandle handle, uint8_t reportId, std::span<const OV5hidReport> reports) override;

private:
    struct Device {
        uint16_t vendor = 0;
        uint16_t product = 0;
    };

    bool Connect();
    void Disconnect();
    bool Send(const OV5_HIDSIM_MESSAGE& message);
    bool SendFrames(const std::vector<unsigned char>& frames);
    // Reads what the socket holds, waiting at most waitMs for the first byte;
    // false when the connection broke.
    bool Receive(int waitMs);
    // Handles the frames received so far; a reply to `request` is moved into
    // *reply (when given) and ends the walk.
    void Dispatch(uint32_t request, OV5_HIDSIM_MESSAGE* reply, bool& replied);
    bool Request(OV5_HIDSIM_MESSAGE message, OV5_HIDSIM_MESSAGE& reply);
    // Waits for the reply to a request sent; false when it failed, or did not
    // come within kReplyTimeoutMs (then *timedOut is set).
    bool AwaitReply(uint32_t request, OV5_HIDSIM_MESSAGE& reply, bool& timedOut);
    bool IsWatched(const Device& device) const;

    std::mutex m_Mutex;
    std::string m_Path;
    int m_Socket = -1;
    unsigned m_Countdown = 0;
    uint32_t m_NextRequest = 1;
    std::vector<unsigned char> m_Received;
    std::set<std::pair<uint16_t, uint16_t>> m_Watched;
    std::map<OV5hidHandle, Device> m_Devices;
    std::vector<OV5hidEvent> m_Events;
};

/*
 * Speaks the simulator protocol over a Unix stream socket. Bytes read collect in m_Received;
 * Dispatch decodes them, keeps m_Devices (every attached device, watched or not) current and
 * queues events for watched devices in m_Events, which Poll hands out. Each request takes a number
 * from m_NextRequest, sends its frame and blocks in AwaitReply, which alternates Dispatch and
 * Receive until the matching reply arrives or the deadline passes. Every public method holds
 * m_Mutex. A failed send, a broken read or an unreadable stream goes through Disconnect, and Poll
 * later connects again.
 */
#include "OV5hidSimulatorClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

OV5hidSimulatorClient::OV5hidSimulatorClient(std::string socketPath) : m_Path(std::move(socketPath)) {}

OV5hidSimulatorClient::~OV5hidSimulatorClient() {
    if (m_Socket >= 0) ::close(m_Socket);
}

bool OV5hidSimulatorClient::Connect() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zero terminator is copied too, so a path of sizeof sun_path bytes or more cannot be
    // stored.
    if (m_Path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, m_Path.c_str(), m_Path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // On failure the descriptor is closed and m_Socket stays -1, so a later Poll tries again.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    m_Socket = fd;
    return true;
}

void OV5hidSimulatorClient::Disconnect() {
    if (m_Socket < 0) return;
    ::close(m_Socket);
    m_Socket = -1;
    // Partial frames from the old stream cannot be continued on a new connection, so they are
    // dropped with it.
    m_Received.clear();
    // Only watched devices get Detached events, just as only watched devices got Attached ones.
    for (const auto& [handle, device] : m_Devices)
        if (IsWatched(device))
            m_Events.push_back({OV5hidEventKind::Detached, handle, device.vendor, device.product, {}});
    m_Devices.clear();
}

bool OV5hidSimulatorClient::IsWatched(const Device& device) const {
    return m_Watched.count({device.vendor, device.product}) != 0;
}

bool OV5hidSimulatorClient::Send(const OV5_HIDSIM_MESSAGE& message) { return SendFrames(OV5hidSimEncode(message)); }

bool OV5hidSimulatorClient::SendFrames(const std::vector<unsigned char>& frames) {
    // An empty buffer means encoding failed; that returns false without touching the connection.
    if (m_Socket < 0 || frames.empty()) return false;
    size_t sent = 0;
    while (sent < frames.size()) {
        // send may take only part of the buffer, so the loop resends the rest; MSG_NOSIGNAL makes
        // a closed peer an error return instead of SIGPIPE.
        const ssize_t n = ::send(m_Socket, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            Disconnect();
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool OV5hidSimulatorClient::Receive(int waitMs) {
    pollfd waiting{m_Socket, POLLIN, 0};
    // A poll that times out or fails returns true with nothing read, so only a failed recv counts
    // as a broken connection.
    if (::poll(&waiting, 1, waitMs) <= 0) return true;
    unsigned char buffer[4096];
    const ssize_t n = ::recv(m_Socket, buffer, sizeof buffer, MSG_DONTWAIT);
    // poll said readable, so zero bytes means the peer closed; that and a negative result both
    // return false.
    if (n <= 0) return false;
    m_Received.insert(m_Received.end(), buffer, buffer + n);
    return true;
}

void OV5hidSimulatorClient::Dispatch(uint32_t request, OV5_HIDSIM_MESSAGE* reply, bool& replied) {
    // offset walks through m_Received; consumed bytes are erased once at the end, and a trailing
    // incomplete frame stays for the next call.
    size_t offset = 0;
    while (!replied) {
        OV5_HIDSIM_MESSAGE message;
        size_t consumed = 0;
        const auto result = OV5hidSimDecode(std::span(m_Received).subspan(offset), message, consumed);
        if (result == OV5hidSimDecoded::Incomplete) break;
        if (result == OV5hidSimDecoded::Broken) {
            Disconnect();
            return;
        }
        offset += consumed;
        // An Invalid frame is skipped, since its consumed bytes still mark where the next one
        // starts.
        if (result == OV5hidSimDecoded::Invalid) continue;
        switch (message.type) {
            case OV5hidSimType::Attached: {
                const Device device{message.vendor, message.product};
                // Handle 0 names no device, and a repeated attach of a known handle is ignored, so
                // no second Attached event is raised.
                if (m_Devices.count(message.handle) != 0 || message.handle == 0) break;
                // Unwatched devices are recorded too, so a later Watch can report them.
                m_Devices[message.handle] = device;
                if (IsWatched(device))
                    m_Events.push_back({OV5hidEventKind::Attached, message.handle, device.vendor, device.product, {}});
                break;
            }
            case OV5hidSimType::Detached: {
                auto it = m_Devices.find(message.handle);
                if (it == m_Devices.end()) break;
                if (IsWatched(it->second))
                    m_Events.push_back(
                        {OV5hidEventKind::Detached, it->first, it->second.vendor, it->second.product, {}});
                m_Devices.erase(it);
                break;
            }
            case OV5hidSimType::InputReport: {
                auto it = m_Devices.find(message.handle);
                if (it != m_Devices.end() && IsWatched(it->second))
                    m_Events.push_back({OV5hidEventKind::InputReport, it->first, it->second.vendor, it->second.product,
                                        std::move(message.data)});
                break;
            }
            case OV5hidSimType::Reply:
                // Late replies to requests that timed out are dropped.
                if (reply != nullptr && message.request == request) {
                    *reply = std::move(message);
                    replied = true;
                }
                break;
            default: break;  // requests are the server's own; a service never sends them
        }
    }
    if (m_Socket >= 0) m_Received.erase(m_Received.begin(), m_Received.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Unknown or unwatched handles are refused without sending anything.
bool OV5hidSimulatorClient::Request(OV5_HIDSIM_MESSAGE message, OV5_HIDSIM_MESSAGE& reply) {
    auto device = m_Devices.find(message.handle);
    if (device == m_Devices.end() || !IsWatched(device->second)) return false;
    // A fresh number per request means a late reply to an earlier request cannot be taken for this
    // one.
    message.request = m_NextRequest++;
    if (!Send(message)) return false;
    bool timedOut = false;
    return AwaitReply(message.request, reply, timedOut);
}

bool OV5hidSimulatorClient::AwaitReply(uint32_t request, OV5_HIDSIM_MESSAGE& reply, bool& timedOut) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    bool replied = false;
    // Frames already buffered are handled before any wait; events met while waiting stay in
    // m_Events for the next Poll.
    while (m_Socket >= 0) {
        Dispatch(request, &reply, replied);
        // A reply with a nonzero status counts as failure, though it is still moved into reply.
        if (replied) return reply.status == 0;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            return false;
        }
        // A broken read disconnects, which ends the loop and returns false with timedOut left
        // unset.
        if (!Receive(static_cast<int>(left))) Disconnect();
    }
    return false;
}

void OV5hidSimulatorClient::Watch(uint16_t vendor, uint16_t product) {
    std::lock_guard lock(m_Mutex);
    // Watching a pair a second time does nothing; the first time, devices already known are
    // reported as Attached by the next Poll.
    if (!m_Watched.emplace(vendor, product).second) return;
    for (const auto& [handle, device] : m_Devices)
        if (device.vendor == vendor && device.product == product)
            m_Events.push_back({OV5hidEventKind::Attached, handle, vendor, product, {}});
}

std::vector<OV5hidEvent> OV5hidSimulatorClient::Poll(unsigned elapsedMs) {
    std::lock_guard lock(m_Mutex);
    if (m_Socket < 0) {
        // m_Countdown starts at 0, so the first Poll connects at once. Each attempt resets it to
        // kOV5hidEnumerationMs, and it only counts down while disconnected, so a failed attempt or
        // a dropped connection waits that long. With 200 ms polls: 500, then 300, then 100, then
        // the third poll connects.
        if (m_Countdown > elapsedMs) {
            m_Countdown -= elapsedMs;
        } else {
            m_Countdown = kOV5hidEnumerationMs;
            Connect();
        }
    }
    if (m_Socket >= 0) {
        bool ok = true;
        // Everything the socket already holds, without waiting.
        for (size_t before = ~size_t{0}; ok && before != m_Received.size();) {
            before = m_Received.size();
            ok = Receive(0);
        }
        bool replied = false;
        // With no reply slot, replies found here belong to no waiting request and are dropped.
        Dispatch(0, nullptr, replied);
        // Disconnecting after Dispatch lets frames read before the break become events ahead of
        // the Detached events.
        if (!ok) Disconnect();
    }
    // The queued events are handed over and the queue emptied in one step.
    return std::exchange(m_Events, {});
}

bool OV5hidSimulatorClient::Open(OV5hidHandle handle) {
    std::lock_guard lock(m_Mutex);
    OV5_HIDSIM_MESSAGE reply;
    return Request({.type = OV5hidSimType::Open, .handle = handle}, reply);
}

void OV5hidSimulatorClient::Close(OV5hidHandle handle) {
    std::lock_guard lock(m_Mutex);
    // Close carries no request number and waits for no reply; it is sent for any known device,
    // watched or not.
    if (m_Devices.count(handle) != 0) Send({.type = OV5hidSimType::Close, .handle = handle});
}

bool OV5hidSimulatorClient::GetProperty(OV5hidHandle handle, const std::string& name, std::string& value) {
    std::lock_guard lock(m_Mutex);
    OV5_HIDSIM_MESSAGE reply;
    if (!Request({.type = OV5hidSimType::Property, .handle = handle, .data = {name.begin(), name.end()}}, reply))
        return false;
    // value is replaced only on success.
    value.assign(reply.data.begin(), reply.data.end());
    return true;
}

bool OV5hidSimulatorClient::GetFeatureReport(OV5hidHandle handle, uint8_t reportId, OV5hidReport& report) {
    std::lock_guard lock(m_Mutex);
    OV5_HIDSIM_MESSAGE reply;
    if (!Request({.type = OV5hidSimType::GetFeature, .handle = handle, .reportId = reportId}, reply)) return false;
    // A reply of the wrong length counts as failure and leaves report untouched.
    if (reply.data.size() != report.size()) return false;
    std::memcpy(report.data(), reply.data.data(), report.size());
    return true;
}

bool OV5hidSimulatorClient::SetFeatureReport(OV5hidHandle handle, uint8_t reportId, const OV5hidReport& report) {
    std::lock_guard lock(m_Mutex);
    OV5_HIDSIM_MESSAGE reply;
    return Request({.type = OV5hidSimType::SetFeature,
                    .handle = handle,
                    .reportId = reportId,
                    .data = {report.begin(), report.end()}},
                   reply);
}

size_t OV5hidSimulatorClient::SetFeatureReports(OV5hidHandle handle, uint8_t reportId,
                                                std::span<const OV5hidReport> reports) {
    std::lock_guard lock(m_Mutex);
    auto device = m_Devices.find(handle);
    if (device == m_Devices.end() || !IsWatched(device->second)) return 0;
    // The requests take consecutive numbers from first, so reply k is expected under first + k.
    const uint32_t first = m_NextRequest;
    // One write for all of them: the service reads them at once and answers at once.
    std::vector<unsigned char> frames;
    for (const OV5hidReport& report : reports) {
        const std::vector<unsigned char> frame = OV5hidSimEncode({.type = OV5hidSimType::SetFeature,
                                                                  .request = m_NextRequest++,
                                                                  .handle = handle,
                                                                  .reportId = reportId,
                                                                  .data = {report.begin(), report.end()}});
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    // If the combined write fails, nothing counts as written, even when part of it went out;
    // SendFrames has already disconnected.
    const size_t sent = SendFrames(frames) ? reports.size() : 0;
    // The replies come in order; after a failed or missing one the rest no
    // longer count (a late reply is dropped when it comes).
    size_t written = 0;
    while (written < sent) {
        OV5_HIDSIM_MESSAGE reply;
        bool timedOut = false;
        // Each AwaitReply stops at its own reply and leaves later frames buffered for the next
        // round. With three reports numbered 7, 8 and 9, a failing reply 8 gives 1, and reply 9 is
        // dropped once some later Dispatch reads it.
        if (!AwaitReply(first + static_cast<uint32_t>(written), reply, timedOut)) break;
        ++written;
    }
    return written;
}

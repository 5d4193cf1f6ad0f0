/*
 * Receives and sends the device network's UDP traffic on three ports, each through a socket that
 * owns one receive thread. Initialize opens the port and starts the thread. The thread then
 * repeats WaitUntilReceiving, Receive and OnDatagram until Stop closes the socket and joins it.
 * The network socket checks the magic and then either decodes status packets or decrypts device
 * packets, and it calls the handler under the lock it was given. The discovery socket reads a
 * client name and replies, and the update socket passes datagrams through whole. Each derived
 * destructor calls Stop itself, so the thread is joined while that class's overrides still exist.
 */
#include "OV5networkSockets.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "BaseSocket.h"
#include "OV5encryptionHelper.h"
#include "OV5networkCrypt.h"

namespace {

// An empty pointer is replaced by a new BaseSocket, so m_Socket is never null and Socket() can
// always be dereferenced.
std::unique_ptr<OV5udpSocket> SystemSocketUnlessGiven(std::unique_ptr<OV5udpSocket> socket) {
    return socket ? std::move(socket) : std::make_unique<BaseSocket>();
}

}  // namespace

// ---- OV5receiveSocket ----

OV5receiveSocket::OV5receiveSocket(uint16_t port, unsigned capacity, std::unique_ptr<OV5udpSocket> socket)
    : m_Port(port), m_Capacity(capacity), m_Socket(SystemSocketUnlessGiven(std::move(socket))) {}

// By the time this runs, the derived part is gone; the derived destructors have already stopped
// the thread.
OV5receiveSocket::~OV5receiveSocket() { Stop(); }

bool OV5receiveSocket::Initialize() {
    // Stopping first closes and joins any earlier run, so a second Initialize never leaves two
    // threads reading one socket.
    Stop();
    if (!m_Socket->Open(m_Port, m_Port, true, 0)) {
        m_Socket->Close();
        return false;
    }
    // The flag must be cleared before the thread starts, or the first WaitUntilReceiving would end
    // the worker at once.
    m_Stop = false;
    StartThread();
    return true;
}

void OV5receiveSocket::Stop() {
    {
        // The flag is set under the same mutex the sleeper waits with, so a sleeper cannot test
        // the predicate and then miss the notify.
        std::lock_guard<std::mutex> lock(m_StopMutex);
        m_Stop = true;
    }
    m_StopCondition.notify_all();
    // Closing makes a Receive blocked in the worker return a negative count, which ends the loop
    // at the next step.
    m_Socket->Close();
    JoinThread();
}

bool OV5receiveSocket::SleepUnlessStopped(unsigned ms) {
    std::unique_lock<std::mutex> lock(m_StopMutex);
    // The predicate keeps spurious wake-ups waiting and cuts the wait short as soon as Stop has
    // set the flag.
    m_StopCondition.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_Stop.load(); });
    return !m_Stop;
}

void OV5receiveSocket::Worker() {
    // One buffer of m_Capacity bytes is reused for every datagram of this run; OnDatagram's span
    // points into it and is valid only during the call.
    std::vector<unsigned char> buffer(m_Capacity);
    while (WaitUntilReceiving()) {
        uint32_t sender = 0;
        const int received = m_Socket->Receive(buffer.data(), m_Capacity, sender);
        // A negative count (the socket closed by Stop, or a receive error) ends the thread; a
        // zero-length datagram is still passed on as an empty span.
        if (received < 0) break;
        OnDatagram(std::span<unsigned char>(buffer.data(), static_cast<size_t>(received)), sender);
    }
}

// ---- OV5networkSocket ----

OV5networkSocket::OV5networkSocket(std::unique_ptr<OV5udpSocket> socket)
    : OV5receiveSocket(kOV5networkPort, kOV5networkReceiveCapacity, std::move(socket)) {}

// The handler's overrides must not run once this object is going.
OV5networkSocket::~OV5networkSocket() { Stop(); }

bool OV5networkSocket::SendPacket(OV5networkSocketPacket& packet, unsigned length, uint32_t address) {
    // An oversized packet is refused before the length or the magic is written, so the packet is
    // left unchanged.
    if (length > kOV5networkMaxPacket) return false;
    packet.length = static_cast<uint16_t>(length);
    std::copy(kOV5networkMagic.begin(), kOV5networkMagic.end(), packet.datagram.begin());
    // The packet bytes follow the magic in the datagram, so the magic and the first `length` bytes
    // go out as one datagram.
    return Socket().Send(packet.datagram.data(), static_cast<uint32_t>(kOV5networkMagic.size() + length), address,
                         kOV5networkPort);
}

bool OV5networkSocket::Send(uint8_t type, uint8_t subCode, std::span<const unsigned char> payload, uint32_t address) {
    OV5networkSocketPacket packet;
    // OV5encodePacket reports failure as 0, for example when the payload does not fit.
    const unsigned encoded = OV5encodePacket(type, subCode, payload, packet.Packet());
    unsigned length = encoded;
    // Only scrambled types go through encryption, which replaces the length; a result of 0 counts
    // as failure like a failed encoding.
    if (length != 0 && OV5isScrambledType(type)) length = OV5networkEncryptPacket(packet.Packet(), length);
    // The && keeps a failed encoding or encryption from sending anything.
    const bool sent = length != 0 && SendPacket(packet, length, address);
    // A packet may carry a network key; scrambling hides nothing from a reader
    // of memory. The used bytes go (scrambling pads by at most 15).
    const size_t used = kOV5networkMagic.size() + std::max<size_t>(length, encoded + 15u);
    // The wipe happens whether or not the send succeeded, and its size is clamped to the datagram
    // buffer.
    OV5wipe(packet.datagram.data(), std::min(packet.datagram.size(), used));
    return sent;
}

bool OV5networkSocket::JoinMulticast(uint32_t group, uint32_t interfaceHint) {
    return Socket().JoinMulticast(group, interfaceHint);
}

void OV5networkSocket::OnDatagram(std::span<unsigned char> datagram, uint32_t sender) {
    // Datagrams shorter than the magic or not starting with it are dropped without a reply.
    if (datagram.size() < kOV5networkMagic.size() ||
        !std::equal(kOV5networkMagic.begin(), kOV5networkMagic.end(), datagram.begin()))
        return;
    HandlePacket(datagram.subspan(kOV5networkMagic.size()), sender);
}

void OV5networkSocket::HandlePacket(std::span<unsigned char> packet, uint32_t sender) {
    // Without a handler, nothing is decoded or decrypted; a sender of 0 and packets shorter than a
    // header are dropped as well.
    if (sender == 0 || packet.size() < OV5_PROTOCOL_HDR::kSize || !m_Handler.Installed()) return;
    const uint8_t type = packet[0];
    if (type > static_cast<uint8_t>(OV5packetType::DeviceServer)) return;  // 'r' and beyond belong elsewhere

    // Types below ConfigInformation are status packets, read without decryption.
    if (type < static_cast<uint8_t>(OV5packetType::ConfigInformation)) {
        OV5_STATUS_PACKET status;
        if (!OV5decodeStatus(packet, status)) return;
        // The decoded status lives on this thread's stack only for the duration of the handler
        // call.
        m_Handler.Run([&](OV5networkPacketHandler& handler) { handler.HandleStatusPacket(status, sender); });
        return;
    }

    const bool configInformation = type == static_cast<uint8_t>(OV5packetType::ConfigInformation);
    // A server hears its own broadcasts; they are not news.
    if (configInformation && Socket().IsOwnAddress(sender)) return;
    unsigned payloadLength = 0;
    // Decryption works in place in the receive buffer and yields the payload length; packets that
    // fail to decrypt are dropped.
    if (!OV5networkDecryptPacket(packet, payloadLength)) return;
    OV5_RECEIVED_PACKET received;
    // Only the header and the decrypted payload are split off, so the bytes after them are not
    // seen.
    OV5splitPacket(packet.first(OV5_PROTOCOL_HDR::kSize + payloadLength), received);
    // The minimum depends on the sub-code, which is why the check follows the split that reads the
    // header.
    if (payloadLength < OV5minimumPayload(type, received.header.SubCode())) return;

    // Exactly one handler call is made under the lock: config information or device packet.
    m_Handler.Run([&](OV5networkPacketHandler& handler) {
        if (configInformation)
            handler.HandleConfigInformation(received, sender);
        else
            handler.HandleDevicePacket(received, sender);
    });
}

// ---- OV5discoverySocket ----

OV5discoverySocket::OV5discoverySocket(std::unique_ptr<OV5udpSocket> socket)
    : OV5receiveSocket(kOV5discoveryPort, kReceiveCapacity, std::move(socket)) {}

// Stops here, so the thread does not reach this class's overrides after destruction has begun.
OV5discoverySocket::~OV5discoverySocket() { Stop(); }

bool OV5discoverySocket::SendPacket(const void* text, unsigned length, uint32_t address) {
    return Socket().Send(text, length, address, kOV5discoveryPort);
}

// The handler is read without a lock, which is why it may only be installed while the socket is
// stopped.
bool OV5discoverySocket::WaitUntilReceiving() {
    // While held, datagrams wait in the socket; the hold is looked at again
    // every kHoldPollMs.
    while (!m_Stop && m_Handler != nullptr && m_Handler->HoldDiscovery()) {
        // A stop during the hold ends the worker without receiving.
        if (!SleepUnlessStopped(kHoldPollMs)) return false;
    }
    // Checked again after the hold lifts, because a stop can arrive between the polls.
    return !m_Stop;
}

void OV5discoverySocket::OnDatagram(std::span<unsigned char> datagram, uint32_t sender) {
    HandlePacket(datagram, sender);
}

// For example, in {"payload":"Desk"} the word starts at 2, so the name starts at 2 + 7 + 3 = 12,
// the next quote is at 16, and the name is "Desk".
bool OV5discoverySocket::ClientName(std::span<const unsigned char> text, std::string& name) {
    static constexpr char kWord[] = "payload";
    constexpr size_t kWordLength = sizeof kWord - 1;
    // The name starts after the word, its closing quote, the colon and the opening quote.
    constexpr size_t kNameOffset = kWordLength + 3;
    const auto word = std::search(text.begin(), text.end(), kWord, kWord + kWordLength);
    if (word == text.end()) return false;
    // The start is clamped to the text's end, so a word near the end yields an empty name, and
    // true is still returned.
    const size_t start = std::min(static_cast<size_t>(word - text.begin()) + kNameOffset, text.size());
    const auto end = std::find(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), '"');
    // Without a closing quote the name runs to the end of the datagram; either way it is cut to
    // kMaxNameLength bytes.
    const size_t length = std::min(static_cast<size_t>(end - text.begin()) - start, size_t{kMaxNameLength});
    name.assign(reinterpret_cast<const char*>(text.data()) + start, length);
    return true;
}

void OV5discoverySocket::HandlePacket(std::span<const unsigned char> text, uint32_t sender) {
    std::string name;
    // Empty texts and texts without the word get no reply.
    if (text.empty() || !ClientName(text, name)) return;
    if (m_Handler != nullptr) m_Handler->OnDiscoveryClient(sender, name);
    // The reply goes back to the sender even when no handler is installed; sizeof includes the
    // terminating zero.
    SendPacket(kReply, sizeof kReply, sender);
}

// ---- OV5updateSocket ----

OV5updateSocket::OV5updateSocket(std::unique_ptr<OV5udpSocket> socket)
    : OV5receiveSocket(kOV5updatePort, kReceiveCapacity, std::move(socket)) {}

// Stops before the handler member is destroyed, so no datagram reaches it half-destroyed.
OV5updateSocket::~OV5updateSocket() { Stop(); }

void OV5updateSocket::OnDatagram(std::span<unsigned char> datagram, uint32_t sender) {
    // The datagram is handed over whole and under the lock; it is dropped when no handler is
    // installed.
    m_Handler.Run([&](OV5firmwarePacketHandler& handler) { handler.HandleFirmwarePacket(datagram, sender); });
}

bool OV5updateSocket::SendPacket(std::span<const unsigned char> datagram, uint32_t address) {
    return Socket().Send(datagram.data(), static_cast<uint32_t>(datagram.size()), address, kOV5updatePort);
}

bool OV5updateSocket::SendToAllNICs(std::span<const unsigned char> datagram) {
    bool ok = true;
    // The call comes before `&& ok`, so every interface is tried even after one fails; with no
    // interfaces the result is true.
    for (const ipInterface& nic : Socket().LocalInterfaces(true))
        ok = Socket().SendFrom(datagram.data(), static_cast<uint32_t>(datagram.size()), kLimitedBroadcast,
                               kOV5updatePort, nic.address) &&
             ok;
    return ok;
}

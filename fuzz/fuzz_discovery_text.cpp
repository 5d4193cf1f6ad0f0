// Fuzz target for the discovery socket's reading of a client's text: the
// datagram is not terminated, so the name must come from its bytes alone.
//  1. The name is at most 19 characters, holds no double quote, and is a
//     piece of the text that follows "payload".
//  2. The handler sees exactly the names ClientName finds, and each text with
//     a name gets one reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FakeUdpSocket.h"
#include "FuzzInput.h"
#include "OV5networkSockets.h"

namespace {

using fuzzinput::Check;

class Names : public OV5discoveryHandler {
public:
    bool HoldDiscovery() override { return false; }
    void OnDiscoveryClient(uint32_t, const std::string& name) override { names.push_back(name); }
    std::vector<std::string> names;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> text(data, data + size);
    std::string name;
    const bool named = OV5discoverySocket::ClientName(text, name);
    if (named) {
        Check(name.size() <= OV5discoverySocket::kMaxNameLength);
        Check(name.find('"') == std::string::npos);
        const std::string whole(text.begin(), text.end());
        const size_t word = whole.find("payload");
        Check(word != std::string::npos);
        Check(name.empty() || whole.compare(word + 10, name.size(), name) == 0);
    }

    auto fake = std::make_unique<FakeUdpSocket>();
    FakeUdpSocket* udp = fake.get();
    OV5discoverySocket socket(std::move(fake));
    Names handler;
    socket.SetHandler(&handler);
    socket.HandlePacket(text, 0x0A000001);
    Check(handler.names.size() == (named && !text.empty() ? 1u : 0u));
    if (!handler.names.empty()) Check(handler.names[0] == name);
    Check(udp->Sent().size() == handler.names.size());
    return 0;
}

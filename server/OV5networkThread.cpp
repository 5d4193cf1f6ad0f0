#include "OV5networkThread.h"

#include <climits>
#include <mutex>
#include <vector>

#include "OV5hostedConfig.h"
#include "OV5network.h"

OV5networkThread::OV5networkThread(OV5hostedConfig& config) : m_Config(config) {}

// The tick is ours, so the thread must end before this object does.
OV5networkThread::~OV5networkThread() { Stop(); }

int OV5networkThread::OnTimer(unsigned deltaMs) {
    const int elapsedMs = deltaMs > INT_MAX ? INT_MAX : static_cast<int>(deltaMs);
    if (elapsedMs == 0) return 0;
    // One hold of the mutex for the whole tick: loading a joined image below
    // runs under it too (the loading itself must not take it again).
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    OV5network* network = m_Config.Network();
    if (network == nullptr) return 0;
    // The registry runs the announcements, its items' status machines and
    // device links, the configuration state, the lists and a running join.
    network->OnNetworkTimer(elapsedMs);
    std::vector<unsigned char> image;
    // A new configuration replaces the registry: `network` is not used after this.
    if (network->TakeJoinImage(image)) m_Config.LoadJoinedImage(image);
    return 0;
}

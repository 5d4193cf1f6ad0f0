#include "OV5networkThread.h"

#include <climits>
#include <mutex>

#include "OV5config.h"
#include "OV5configState.h"
#include "OV5network.h"

OV5networkThread::OV5networkThread(OV5config& config) : m_Config(config) {}

// The tick is ours, so the thread must end before this object does.
OV5networkThread::~OV5networkThread() { Stop(); }

int OV5networkThread::OnTimer(unsigned deltaMs) {
    const int elapsedMs = deltaMs > INT_MAX ? INT_MAX : static_cast<int>(deltaMs);
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    // A new or loaded configuration replaces the state node: look it up each tick.
    if (OV5configState* state = m_Config.State()) state->HandleTimer(elapsedMs);
    // The registry runs its items' status machines and device links and asks
    // the devices it heard of but does not know yet.
    if (elapsedMs != 0)
        if (OV5network* network = m_Config.Network()) network->OnNetworkTimer(elapsedMs);
    return 0;
}

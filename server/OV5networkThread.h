#pragma once
// The network thread: every 100 ms it runs the time-driven work on the
// configuration tree, under the configuration mutex: the device network's
// registry (announcements, items and their device links, a join, the other
// configurations and the clients list) and, through it, the configuration
// state's countdowns (whether the configuration has unsaved changes, whether
// the devices need a new image); a joined image is loaded here. The wireless
// timers are to run on this tick too.
#include "BaseThread.h"

class OV5hostedConfig;

class OV5networkThread : public ThreadWithTimer {
public:
    static constexpr unsigned kPeriodMs = 100;

    // `config` is the configuration whose state the ticks run; it outlives the thread.
    explicit OV5networkThread(OV5hostedConfig& config);
    ~OV5networkThread() override;

    int OnTimer(unsigned deltaMs) override;

private:
    OV5hostedConfig& m_Config;
};

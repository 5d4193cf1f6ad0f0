#pragma once
// What the device network registry keeps for as long as the process runs.
// A new or loaded configuration replaces the "Network" node (and every
// other top-level node), but the server has not restarted: its uptime, the
// interface it hears devices on, a running join, the announcement due and the
// following of a master carry on. The root's network attachment
// (OV5networkAttachment) owns one of these and hands it to every registry it
// makes; everything here is used with the configuration mutex held.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "OV5clock.h"
#include "OV5constants.h"

class OVtlv;
class OV5updateSocket;

// What the registry needs of the configuration beyond its own tree: the
// clients list, the configuration state, the busy flag and the master link.
// The root's network attachment implements it; without one nothing of this
// happens. Called with the configuration mutex held.
class OV5networkHost {
public:
    virtual ~OV5networkHost() = default;
    // A whole-configuration operation is running: no master is followed now.
    virtual bool IsBusy() { return false; }
    // The tick of what runs only while the devices are this server's: the configuration state.
    virtual void RunConfigurationTimers(int /*elapsedMs*/) {}
    // The tick of the lists that run always: the clients list (and the wireless lists).
    virtual void RunListTimers(int /*elapsedMs*/) {}
    // A server this one follows says it is alive (configuration information tag 21).
    virtual void ClientAlive(uint32_t /*address*/) {}
    // Configuration information of another server: a known client is
    // updated; an unknown one of another configuration is added when the
    // information carries an uptime.
    virtual void ClientAnnounced(uint32_t /*address*/, OVtlv& /*information*/, bool /*otherConfiguration*/) {}
    // The address of the master server this one follows; 0 when none.
    virtual uint32_t MasterAddress() { return 0; }
    // Starts following the master at `address`, described by `information`.
    // The link to a master server is not part of the registry: until it is
    // built, this only records the following.
    virtual void StartMasterLink(uint32_t /*address*/, OVtlv& /*information*/) {}
    // The link to the master stops (it closed, or the registry gave up).
    virtual void StopMasterLink() {}
    // Joining the server at `address` failed: it is no longer followed.
    virtual void StoppedFollowing(uint32_t /*address*/) {}
};

enum class OV5joinState : int { Idle = 0, Requesting = 1, Complete = 2, Failed = 3 };

struct OV5networkRuntime {
    // Configuration information: the first one after start, the period, the
    // period while following a master, the wait after the master link closed.
    static constexpr int kConfigInfoFirstMs = ov5constants::kFirstAnnouncementMs;
    static constexpr int kConfigInfoMs = 5000;
    static constexpr int kConfigInfoFollowingMs = 7000;
    static constexpr int kConfigInfoAfterMasterMs = 4000;
    // A new image is announced this soon.
    static constexpr int kNewTimeStampMs = 10;
    static constexpr int kClientAliveMs = 1000;
    static constexpr int kHoldOffAfterMasterMs = 5000;
    // The master followed is let go when it has not announced itself for
    // this long (its connection may hang without ever closing), and when it
    // has not logged in this soon; one whose login failed is not followed
    // again for the last.
    static constexpr int kMasterSilenceMs = 20000;
    static constexpr int kMasterLoginMs = 10000;
    static constexpr int kRefusedMasterMs = 60000;
    // The interface list is refreshed this often; the chosen interface is
    // forgotten when no device was heard on it for this long.
    static constexpr int kInterfaceRefreshMs = 10000;
    static constexpr int kInterfaceHoldMs = 10000;
    // Devices heard but not verified yet: how many at once and for how long
    // each is sent verifications.
    static constexpr size_t kFoundListSize = 32;
    static constexpr int kFoundMs = 300;
    // Join: requests are this far apart, this many go unanswered before the
    // join fails, and the image is at most this long.
    static constexpr int kJoinPaceMs = 50;
    static constexpr int kJoinRequests = 5;
    static constexpr unsigned kJoinBufferSize = 1048576;

    struct FoundEntry {
        uint32_t address = 0;
        int countdownMs = 0;
        uint32_t token = 0;
    };

    // The interface on which devices were last heard; address 0: none chosen.
    struct ChosenInterface {
        uint32_t address = 0;
        uint32_t netmask = 0;
        uint32_t broadcast = 0;
        int holdMs = 0;
    };

    struct Join {
        OV5joinState state = OV5joinState::Idle;
        int countdownMs = 0;
        int retries = 0;
        uint32_t address = 0;
        uint64_t configId = 0;
        uint32_t requestId = 0;
        uint32_t offset = 0;
        std::array<unsigned char, 16> digest = {};
        // Allocated when the first join starts and kept: no allocation while
        // an image comes in.
        std::vector<unsigned char> buffer;
    };

    void SetHost(OV5networkHost* host) { m_Host = host; }
    OV5networkHost& Host() { return m_Host != nullptr ? *m_Host : m_NoHost; }

    // A configuration was created or loaded: it is announced at the next tick.
    void AnnounceAtNextTick() { configInfoCountdownMs = 1; }
    // The image got a new time stamp: announced within kNewTimeStampMs.
    void UpdatedTimeStamp(uint32_t stamp);
    // Seconds since start; wraps to 0.
    uint32_t UptimeSeconds() const { return uptimeSeconds; }
    void AddUptime(int elapsedMs);

    int configInfoCountdownMs = kConfigInfoFirstMs;
    int holdOffMs = 0;
    int clientAliveCountdownMs = kClientAliveMs;
    int interfaceCountdownMs = kInterfaceRefreshMs;
    bool masterLink = false;
    // A link to a master started whose master has not proved itself yet: until
    // it has, the devices stay this server's.
    bool masterPending = false;
    int masterSilenceMs = 0;
    int masterLoginMs = 0;
    uint32_t refusedMaster = 0;
    int refusedMasterMs = 0;
    // A master that failed is not followed again for kRefusedMasterMs.
    void RefuseMaster(uint32_t address) {
        refusedMaster = address;
        refusedMasterMs = kRefusedMasterMs;
    }
    uint32_t timeStamp = 0;
    uint32_t uptimeSeconds = 0;
    int uptimeRemainderMs = 0;
    ChosenInterface chosen;
    std::array<FoundEntry, kFoundListSize> found = {};
    Join join;
    // The firmware update port every registry sends with; none: nothing is sent.
    OV5updateSocket* updateSocket = nullptr;
    // How the last firmware update of each item's device ended ("lastUpdate"),
    // by item key: a new or loaded configuration makes its items anew, while
    // the outcome is the device's and stays until its next update starts.
    struct UpdateOutcome {
        std::string result;
        std::string reason;
        int time = 0;
    };
    // At most as many as a registry has items.
    static constexpr size_t kMaxUpdateOutcomes = 1024;
    // An empty result forgets the key's outcome.
    void KeepUpdateOutcome(const std::string& key, const UpdateOutcome& outcome);
    const UpdateOutcome* FindUpdateOutcome(const std::string& key) const;

    // Where the items read the calendar time of the stamps people read (the
    // end of a firmware update); tests put a clock of their own here.
    void SetClock(const OV5clock& clock) { m_Clock = &clock; }
    const OV5clock& Clock() const { return *m_Clock; }

private:
    std::map<std::string, UpdateOutcome> m_UpdateOutcomes;
    const OV5clock* m_Clock = &OV5clock::Real();
    OV5networkHost* m_Host = nullptr;
    OV5networkHost m_NoHost;
};

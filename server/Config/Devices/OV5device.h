#pragma once
// One intercom device of the configuration: its identity, its name and
// connection badge, its property address space and the link over which its
// changed properties, commands and requests travel inside the packets of the
// network item that carries it. Device families derive from it.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "OV5addressMap.h"
#include "OV5devicePart.h"
#include "OV5propertyStream.h"
#include "jsObject.h"
#include "jsPropertyFlags.h"

class OV5deviceCarrier;
class OVtlv;
class jsString;
class jsValue;

extern const char* const _jsTYPE_OV5device;
// The ports of a bridge (its child of this type) and one port.
extern const char* const _jsTYPE_OV5deviceBridgePorts;
extern const char* const _jsTYPE_OV5deviceBridgePort;

// Records of a device's name data, the TLV that comes with a device when it is
// made (a rename request names the device with records of kNameDataName too).
enum OV5nameDataTag : unsigned {
    kNameDataName = 3,          // its name
    kNameDataSerialNumber = 6,  // without a name: "<type name> <serial number>"
    kNameDataCompanionId = 21,  // a Polystation's line-in/out companion
    kNameDataPortIds = 22,      // a multi-port device's port ids, records 1..k inside
};

// Where a device's link stands.
enum class OV5linkState : uint8_t {
    Idle = 0,        // only handshakes are offered
    Waiting = 1,     // handshake answered or data sent: waiting for the device
    AnswerOwed = 2,  // the device sent data: an acknowledge is owed
};

class OV5device : public jsObject, public OV5propertyStreamHandler {
public:
    // The device's own properties.
    static constexpr unsigned kModeAddress = OV5addressMap::kMode;
    static constexpr unsigned kIdentifyAddress = OV5addressMap::kIdentify;
    // "badge": the device is there (and a device user matches its user), is
    // gone, or differs from the user it follows.
    enum Badge : int { kBadgeMatches = 0, kBadgeGone = 1, kBadgeDiffers = 2 };

    // Link timing (milliseconds) and bounds.
    static constexpr unsigned kRetries = 20;            // sends of one transmission before giving up
    static constexpr unsigned kNewSendWaitMs = 100;     // after a new transmission
    static constexpr unsigned kRepeatSendWaitMs = 500;  // after a repetition
    static constexpr unsigned kKeepAliveMs = 5000;      // nothing sent for this long: a keep-alive goes
    static constexpr unsigned kAliveMs = 20000;         // without traffic the device counts as gone
    static constexpr unsigned kOfflineDelayMs = 200;    // after the carrier lost the device
    // A device may ask for a longer send wait, at least the new-transmission
    // wait and at most half the alive time, so that parts still reach it well
    // before either side gives the link up.
    static constexpr int kMinRequestedSendWaitMs = 100;
    static constexpr int kMaxRequestedSendWaitMs = 10000;
    // Commands sent while a transmission is outstanding wait here, in order.
    static constexpr size_t kCommandQueueLimit = 8;

    // Commands of the link.
    static constexpr unsigned kCommandConfigInfo = 0xF0FE;
    static constexpr unsigned kCommandConfirm = 0x3001;
    static constexpr unsigned kCommandName = 0xE801;
    // A device user's login: 0x2000 | the index of the user.
    static constexpr unsigned kCommandLoadUser = 0x2000;

    OV5device(unsigned id, unsigned type, const char* typeName, jsObject* parent = nullptr);
    ~OV5device() override;

    // The key of device `id`: eight upper-case hexadecimal digits.
    static std::string CreateKey(unsigned id);

    // ---- jsObject ----
    void OnChanged(jsObject* origin) override;
    void RefChanged(jsObject* source, bool deleted) override;

    // ---- device operations ----
    // "badge" follows the alive countdown; a device that is gone loses its bridge connection.
    virtual void UpdateConnectionStatus();
    virtual std::string GetUserDevicesObjectJson(const std::string& text);
    // A login request (command 0x2000 | index); families with a user answer it.
    virtual void LoadUser(unsigned index, OVtlv* request);
    virtual void HandleAudioLevel(int level);
    virtual void SetName(const char* text);
    // Moves flagged properties into the outgoing stream; true when all fit.
    virtual bool CheckChangedFlags();
    virtual void OnTimer(unsigned elapsedMs);
    // Handshakes are offered only to a device that is heard.
    virtual bool IsDetected();
    virtual void OnDisconnect();
    virtual void OnConnect(bool connected);
    // The device's part of the next packet: the bytes it takes (0: nothing to
    // send). Without `part` it only measures. `room` is what is left of the
    // packet; a part always leaves room for the record that ends the list.
    virtual unsigned GetDeviceData(OV5_CONFIG_SERVER_DEVICE_PART* part, unsigned room);
    virtual bool IsMultiDevice();
    virtual bool IsExtendable();
    virtual bool IsBridgeDevice();
    virtual bool IsLineInOutDevice();
    bool OnPropertyReceived(unsigned address, int value, unsigned char* data) override;
    // Answers a device request; false only when its answer cannot be queued
    // yet (the record is kept and the device repeats its part).
    bool OnCommandReceived(unsigned command, unsigned char* data, unsigned length) override;
    virtual void InitializeFlags();
    virtual void DummyDevice(bool on);
    // Multi-port devices create their port devices here (after being attached).
    virtual void AddChildren();
    // Multi-port devices combine their ports' badges into their own; a port
    // asks its device to when its own badge may have changed.
    virtual void CheckChildBadges();

    // ---- identity and relations ----
    unsigned Id() const { return m_Id; }
    int DeviceType() const;
    const char* TypeNameText() const;
    std::string NameText() const;
    jsValue* Badge() const { return m_Badge; }
    jsValue* Mode() const { return m_Mode; }

    // Names the device from the name data that came with it.
    void SetNameFromTlv(OVtlv* nameData);
    // The device came from a saved configuration: not heard until it links,
    // and once it does, its settings go to it as edits would.
    void LoadedFromSavedConfiguration();
    // Settings from a saved configuration that the device has not been sent yet.
    bool HasSavedSettings() const { return m_SavedSettings; }
    // Binds the device to the carrier of its link (none: unbound); a new carrier restarts the link.
    void SetCarrier(OV5deviceCarrier* carrier);
    OV5deviceCarrier* Carrier() const;
    void SetParentDevice(OV5device* parent);
    OV5device* ParentDevice() const;
    // Records (or, with none, removes) the connection through a bridge port.
    void SetBridgeDevice(OV5device* bridge);

    // ---- commands ----
    // Queues a command for the device. While a transmission is outstanding it
    // waits in the command queue; false when the queue is full or the command
    // can never fit the stream.
    bool SendCommand(unsigned command, const unsigned char* data, unsigned length);
    bool SendCommandTlv(unsigned command, OVtlv* tlv);
    // Sends the configuration information (command 0xF0FE).
    bool SendConfigInfo();
    // A script's image changed: a device whose profile runs it loads it again.
    virtual void SendScriptUpdate(int scriptId, const unsigned char* data, unsigned length);

    // ---- link ----
    void OnNetworkItemChanged();
    // A received part; false when it is not addressed to this device.
    bool OnDeviceData(const OV5_CONFIG_SERVER_DEVICE_PART& part);
    void OnDeviceTimer(unsigned elapsedMs);

    OV5linkState LinkState() const { return m_LinkState; }
    uint8_t SendSequence() const { return m_SendSequence; }
    uint8_t ReceiveSequence() const { return m_ReceiveSequence; }
    unsigned RetryCounter() const { return m_Retries; }
    unsigned SendWait() const { return m_SendWait; }
    unsigned KeepAliveCountdown() const { return m_KeepAlive; }
    unsigned AliveCountdown() const { return m_Alive; }
    bool IsInitialized() const { return m_Initialized; }
    const OV5propertyStreamBuffer& Stream() const { return m_Stream; }
    size_t QueuedCommands() const { return m_CommandQueue.size(); }
    jsPropertyFlags& Flags() { return m_Flags; }

protected:
    // The companion node of line-in/out mode ("Mode" -1), built and attached
    // as a child by the families that carry one. None here.
    virtual jsObject* CreateLineInOutMode();
    // True while this server follows a master server.
    bool FollowsMaster();
    // The first link after a load: every setting of the configuration view
    // that has a property address is flagged for sending.
    virtual void SendSavedSettings();

private:
    struct QueuedCommand {
        unsigned command;
        std::vector<unsigned char> data;
    };

    void KickCarrier();
    // Appends the answer to a request to the stream; false when a
    // transmission is outstanding or it does not fit.
    bool Answer(unsigned command, const unsigned char* data, unsigned length);
    void FlushCommandQueue();
    // Drops everything unsent: stream, outstanding transmission, queued commands.
    void ResetOutgoing();
    void SetAlive();
    void ForceBridgePortsOffline();
    jsObject* BridgePorts(jsObject* bridge);

    unsigned m_Id;
    jsString* m_MyId;
    jsString* m_Name;
    jsValue* m_Mode;
    jsValue* m_Badge;
    jsValue* m_Status;
    jsValue* m_DeviceType;
    jsString* m_TypeNameText;
    jsValue* m_Identify;
    // The key of the network item that carries the link, for the front end.
    jsString* m_NetworkItem;
    jsObject* m_LineInOutMode = nullptr;

    jsObjectRef m_ParentDevice;
    jsObjectRef m_BridgePort;
    jsObjectRef m_CarrierNode;
    OV5deviceCarrier* m_Carrier = nullptr;  // valid while m_CarrierNode is

    jsPropertyFlags m_Flags;
    bool m_Initialized = false;
    // Cleared while a property received from the device is applied, so that it is not sent back.
    bool m_AcceptLocalChanges = false;
    bool m_SavedSettings = false;
    // Set while the device's own rename request is applied.
    bool m_RenamedByDevice = false;

    OV5linkState m_LinkState = OV5linkState::Idle;
    uint8_t m_SendSequence = 0;
    uint8_t m_ReceiveSequence = 0;
    unsigned m_Retries = 0;
    unsigned m_SendWait = 0;
    unsigned m_KeepAlive = 0;
    unsigned m_Alive = 0;
    OV5propertyStreamBuffer m_Stream;
    // The addresses whose records the stream's transmission carries.
    std::vector<unsigned> m_StreamAddresses;
    std::deque<QueuedCommand> m_CommandQueue;
};

jsDECLARE_TYPE(OV5device);

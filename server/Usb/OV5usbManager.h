#pragma once
// The USB manager: a timer thread (100 ms, 5 ms while a device waits for the
// answer to a packet) that polls the HID service, detects beltpacks in normal
// operation and in boot mode every 500 ms, runs every hardware device, and
// routes TLV messages between the devices and the model "UsbDevices" (which
// it reaches only through OV5usbModelSink). The firmware commands come from
// the web thread and are queued: everything that touches a device runs on
// the manager thread.
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/fwd.h>

#include "BaseThread.h"
#include "OV5usbHardwareDevice.h"
#include "OV5usbHid.h"
#include "OV5usbSeams.h"

class OV5usbManager : public ThreadWithTimer, public OV5usbHardwareSink, private OV5usbHardwareContext {
public:
    static constexpr unsigned kPeriodMs = 100;
    static constexpr unsigned kFastTickMs = 5;
    // While a firmware block waits for its acknowledgement.
    static constexpr unsigned kBlockTickMs = 1;
    static constexpr unsigned kDetectionMs = 500;
    // A beltpack that has just appeared is asked for its id this often, this far apart.
    static constexpr unsigned kCreationReads = 10;
    static constexpr unsigned kCreationReadMs = 200;

    explicit OV5usbManager(OV5hidService& service);
    ~OV5usbManager() override;

    // The model; set before the thread starts (none: nothing is reported).
    void SetModel(OV5usbModelSink* model) { m_Model = model; }
    // Where the status record finds the server's own IPv4 address.
    void SetServerAddress(std::function<uint32_t()> address) { m_ServerAddress = std::move(address); }
    // The wall clock that dates the end of an update.
    void SetClock(std::function<std::time_t()> clock) { m_Clock = std::move(clock); }

    void OnInit() override;
    int OnTimer(unsigned elapsedMs) override;
    void OnClose() override;

    // Records {key: ...} from the devices to the model (force: also for keys
    // of no hardware device).
    void HandleTLVFromUSBDevice(OVtlv& tlv, bool force);
    // Programming from the model: each record goes to the device of its key.
    void HandleTLVForUSBDevice(OVtlv& tlv) override;
    void SendFrontEndStatusUpdate(OV5usbHardwareDevice& device) override;
    bool IsDeviceOpen(OV5hidHandle handle) { return m_Hid.IsOpen(handle); }
    std::shared_ptr<t_HandleWithConnection> getDeviceConnection(OV5hidHandle handle) {
        return m_Hid.FindByHandle(handle);
    }

    // "[USBDEVICES] update": payload {"files": [Base64 images], "addresses":
    // [device keys], "names": [the files' names, optional]}. The images are
    // decoded and checked here, on the caller's thread, which is told of a
    // file that holds none (error 8 naming it); the devices start on the next
    // tick. Any thread, not holding the configuration mutex.
    void UpdateFirmware(const rapidjson::Value& payload);
    // "[USBDEVICES] recover": payload {"addresses": [device keys]}; the
    // recovery file is looked for in baseDirectory. Any thread.
    void LoadRecoveryFirmware(const rapidjson::Value& payload, const std::string& baseDirectory);

    OV5usbHardwareDevices& Devices() { return m_Devices; }
    UsbHidManager& Hid() override { return m_Hid; }

private:
    struct Command {
        bool recovery = false;
        std::vector<std::vector<unsigned char>> images;
        std::vector<std::string> names;  // of the images, for errors
        std::vector<std::string> addresses;
        std::string baseDirectory;
    };
    // A normal-mode beltpack that has not told its id yet.
    struct Pending {
        OV5hidHandle handle = 0;
        unsigned reads = 0;
        unsigned countdown = 0;
    };

    void ReportError(unsigned deviceKey, int code, const std::string& text) override;
    const std::string& UserName() override { return m_UserName; }
    uint32_t ServerAddress() override { return m_ServerAddress ? m_ServerAddress() : 0; }
    std::time_t Now() override { return m_Clock(); }
    // A device named by a firmware command that did not start an update.
    void NoUpdate(OV5usbHardwareDevice& device, const Command& command);

    OV5usbHardwareContext& Context() { return *this; }
    void RunCommands();
    void Queue(Command command);
    void Detect();
    void CreateBootMode(OV5hidHandle handle);
    // One read of a pending beltpack; false when it is done with (created or given up).
    bool TryCreate(Pending& pending);
    void Added(std::unique_ptr<OV5usbHardwareDevice> device);
    void CreationFailed(OV5hidHandle handle);
    void RoutePacket(OV5usbHardwareDevice& device, const std::vector<unsigned char>& packet);

    UsbHidManager m_Hid;
    OV5usbHardwareDevices m_Devices;
    OV5usbModelSink* m_Model = nullptr;
    std::function<uint32_t()> m_ServerAddress;
    std::string m_UserName;
    std::function<std::time_t()> m_Clock;
    unsigned m_DetectionCountdown = kDetectionMs;
    std::vector<Pending> m_Pending;

    std::mutex m_CommandMutex;
    std::vector<Command> m_Commands;
};

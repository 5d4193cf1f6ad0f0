#pragma once
// One beltpack on the USB cable as the manager thread sees it: its identity
// from the information reports, the packets it sends (reassembled from
// fragments) and sends to it, its health and information countdowns, and the
// flashing of its firmware in normal operation and in boot mode. Not part of
// the configuration: what the front ends see is the model, which hears of a
// device through the status record the device writes (AddStatusToTlv).
// Everything here runs on the manager thread.
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "OV5hidService.h"
#include "OV5usbPackets.h"

class OVtlv;
class UsbHidManager;
class OV5usbHardwareDevice;

// What a hardware device needs of its manager.
class OV5usbHardwareContext {
public:
    virtual ~OV5usbHardwareContext() = default;
    virtual UsbHidManager& Hid() = 0;
    // The device's status record goes to the model.
    virtual void SendFrontEndStatusUpdate(OV5usbHardwareDevice& device) = 0;
    virtual void ReportError(unsigned deviceKey, int code, const std::string& text) = 0;
    // The login name of the account running the server, and the server's own
    // IPv4 address (0 when unknown), for the status record.
    virtual const std::string& UserName() = 0;
    virtual uint32_t ServerAddress() = 0;
    // The wall-clock time, for when an update ended.
    virtual std::time_t Now() = 0;
};

// "status" values of hardware devices and model nodes.
namespace ov5usbstatus {
constexpr int kConnected = 12;
constexpr int kUpdating = 20;
constexpr int kBootMode = 21;
constexpr int kDisconnected = -1;  // also: the firmware update failed
constexpr int kRestarting = -6;    // firmware written, or unplugged during or after an update
}  // namespace ov5usbstatus

// Platform of the Wireless beltpack Z, the one platform with a recovery file.
constexpr unsigned kOV5usbRecoveryPlatform = 8204;
constexpr const char* kOV5usbRecoveryFile = "ov_wbpz_plf.dfu";
// A recovery file larger than this is not read.
constexpr unsigned kOV5usbMaxRecoveryFile = 16u << 20;

class OV5usbHardwareDevice {
public:
    // Result bits of OnTimer; kBlockInFlight: a firmware block is out and its
    // acknowledgement is due within milliseconds.
    enum TimerResult : unsigned { kRemoved = 1, kWaitingForAnswer = 2, kBlockInFlight = 4 };

    static constexpr unsigned kAnswerMs = 1000;
    static constexpr unsigned kFirstHealthMs = 1000;
    static constexpr unsigned kHealthMs = 2500;
    static constexpr unsigned kFirstHealthAllowance = 5;
    static constexpr unsigned kHealthAllowance = 4;
    static constexpr unsigned kInformationMs = 2000;
    // Reports read for one ReadSettings at most: a whole packet of 1500 bytes
    // takes 25 fragments; more means the device sends nothing the server takes.
    static constexpr unsigned kMaxSettingsReads = 32;

    // Flashing in normal operation.
    static constexpr unsigned kEraseWaitMs = 2000;
    static constexpr unsigned kBlockWaitMs = 500;
    static constexpr unsigned kFirstBlockAttempts = 30;
    static constexpr unsigned kBlockAttempts = 4;
    static constexpr unsigned kEndWaitMs = 500;
    // An erase not confirmed within this after its first request fails the
    // update; so does, in boot mode, an erase report the device keeps refusing.
    static constexpr unsigned kEraseTimeoutMs = 30000;

    OV5usbHardwareDevice(OV5usbHardwareContext& context, OV5hidHandle handle, uint32_t deviceId, bool bootMode = false);
    virtual ~OV5usbHardwareDevice() = default;
    OV5usbHardwareDevice(const OV5usbHardwareDevice&) = delete;
    OV5usbHardwareDevice& operator=(const OV5usbHardwareDevice&) = delete;

    // Reads the device's reports until it tells its identity or a packet is
    // complete; false when the connection is gone, a read fails or the
    // information report names another device.
    virtual bool ReadSettings();
    // Takes a fragment; true when a complete packet waits.
    bool OnDataPacket(const OV5usbReport& report);
    // Sends a packet in fragments under the connection's mutex and starts the
    // wait for its answer; false at the first failed write.
    bool SendUsbPacket(std::span<const unsigned char> packet);
    // Sends a programming packet for every record 2 of tlv.
    void SendUsbPacket(OVtlv& tlv);
    void SetStatus(int status) { m_Status = status; }
    // One step of the flashing; true keeps the manager on its fast tick.
    virtual bool HandleFirmwareUpdateTimer(unsigned elapsedMs);
    // Starts writing a copy of image (only while connected or in boot mode);
    // whether it started.
    bool UpdateFirmware(std::span<const unsigned char> image);
    // The first image made for the device's platform; false when none is (or
    // the update could not start).
    bool UpdateFirmware(const std::vector<std::vector<unsigned char>>& images);
    // Ends the update with "status" -1, for the reason given.
    void FirmwareUpdateFailed(const std::string& reason);
    virtual bool FirmwareWrite(uint32_t offset, std::span<const unsigned char> data);
    // Bits kRemoved, kWaitingForAnswer and kBlockInFlight.
    unsigned OnTimer(unsigned elapsedMs);
    // Packets of the flashing protocol.
    void OnUsbPacket(std::span<const unsigned char> packet);
    // Flashes the recovery file kept in baseDirectory.
    void LoadRecoveryFirmware(const std::string& baseDirectory);

    bool HasPacket() const { return m_Reassembly.HasPacket(); }
    // The complete packet; the buffer is free again.
    std::vector<unsigned char> ProcessReceivedUsbPacket() { return m_Reassembly.Take(); }
    uint32_t GetTypeAndSerialKey() const { return OV5usbDeviceKey(m_SerialNumber, m_Type); }
    // {key: {18: status record, 19: outcome of the last update}}; nothing for
    // a device without an id. Record 19 is there once an update started.
    bool AddStatusToTlv(OVtlv& tlv) const;
    // What the status record shows as firmware: the progress while flashing.
    std::string FirmwareText() const;
    bool IsConnected() const { return m_Status == ov5usbstatus::kConnected; }
    void UsbDisconnected();

    uint32_t DeviceId() const { return m_DeviceId; }
    OV5hidHandle Handle() const { return m_Handle; }
    void TakeOverHandle(OV5hidHandle handle);
    bool BootMode() const { return m_BootMode; }
    bool Removed() const { return m_Removed; }
    int Status() const { return m_Status; }
    const std::string& Name() const { return m_Name; }
    const std::string& FirmwareName() const { return m_FirmwareName; }
    uint16_t Type() const { return m_Type; }
    uint16_t Platform() const { return m_Platform; }
    uint16_t SerialNumber() const { return m_SerialNumber; }
    int FirmwareStep() const { return m_Step; }

    // How the last update went, from its start until the device goes away.
    struct UpdateOutcome {
        OV5usbUpdateResult result = OV5usbUpdateResult::Running;
        std::string reason;
        std::time_t time = 0;
    };
    const std::optional<UpdateOutcome>& LastUpdate() const { return m_LastUpdate; }

protected:
    void TellFrontEnd() { m_Context.SendFrontEndStatusUpdate(*this); }
    void ReleaseImage();
    // The image is written: the device restarts with it (status -6).
    void FirmwareUpdateDone();
    void SetOutcome(OV5usbUpdateResult result, const std::string& reason);
    // The erase's time: counted on every tick of step 1 once it was
    // requested; up after kEraseTimeoutMs (each request asks whether).
    void CountEraseTime(unsigned elapsedMs);
    bool EraseTimedOut();

    OV5usbHardwareContext& m_Context;
    OV5hidHandle m_Handle;
    uint32_t m_DeviceId;
    bool m_BootMode;
    bool m_Removed = false;

    std::string m_Name;
    uint16_t m_Type = 0;
    std::string m_FirmwareName;
    uint16_t m_Platform = 0;
    uint16_t m_SerialNumber = 0;
    int m_Status = ov5usbstatus::kConnected;

    OV5usbReassembly m_Reassembly;
    unsigned m_AnswerCountdown = 0;
    unsigned m_HealthCountdown = kFirstHealthMs;
    unsigned m_HealthAllowance = kFirstHealthAllowance;
    unsigned m_InformationCountdown = kInformationMs;

    // Flashing: the image being written, the offset of the block in flight,
    // the sends left for it, the step (0 idle, 1 erase, 2 write, 3 end) and
    // the time to the next action.
    std::vector<unsigned char> m_Image;
    uint32_t m_WriteOffset = 0;
    unsigned m_Attempts = 0;
    // Sends of the block in flight so far.
    unsigned m_BlockSends = 0;
    int m_Step = 0;
    unsigned m_StepCountdown = 0;
    // Time since the first erase request, which the device has to confirm
    // (in boot mode: to take) within kEraseTimeoutMs.
    unsigned m_EraseWaitMs = 0;
    bool m_EraseRequested = false;
    std::optional<UpdateOutcome> m_LastUpdate;
};

// A device that presents the boot loader's product number: its identity
// comes from the boot-mode information report, and its firmware is written
// in feature reports of 32 bytes that nothing acknowledges.
class OV5usbHardwareDeviceBootMode : public OV5usbHardwareDevice {
public:
    static constexpr uint32_t kIdBase = 0xF000000;
    static constexpr unsigned kPassMs = 100;
    static constexpr unsigned kReportsPerPass = 4;

    OV5usbHardwareDeviceBootMode(OV5usbHardwareContext& context, OV5hidHandle handle, unsigned number);

    bool ReadSettings() override;
    bool HandleFirmwareUpdateTimer(unsigned elapsedMs) override;
    bool FirmwareWrite(uint32_t offset, std::span<const unsigned char> data) override;
};

// The hardware devices, owned by the manager.
class OV5usbHardwareDevices {
public:
    // Adds a created device unless a device of the same platform and serial
    // number is there: in the same mode that one takes over the new handle
    // (and the new one is dropped), else it gives way. The device now
    // standing for the beltpack.
    OV5usbHardwareDevice& Add(std::unique_ptr<OV5usbHardwareDevice> device, UsbHidManager& hid);
    OV5usbHardwareDevice* FindDeviceById(uint32_t id);
    OV5usbHardwareDevice* FindDeviceBySerialAndType(uint32_t key);
    // The key given as hexadecimal text; characters that are not hexadecimal
    // digits count as 0.
    OV5usbHardwareDevice* FindDeviceBySerialAndTypeString(const std::string& text);
    OV5usbHardwareDevice* FindSimilarDevice(const OV5usbHardwareDevice& device);
    void RemoveDeleted();
    // Numbers boot-mode devices from 1.
    unsigned NextBootNumber() { return ++m_BootDevices; }

    std::vector<std::unique_ptr<OV5usbHardwareDevice>>& All() { return m_Devices; }

private:
    std::vector<std::unique_ptr<OV5usbHardwareDevice>> m_Devices;
    unsigned m_BootDevices = 0;
};

// The key a text names, each character one hexadecimal digit (others 0).
uint32_t OV5usbKeyFromText(const std::string& text);

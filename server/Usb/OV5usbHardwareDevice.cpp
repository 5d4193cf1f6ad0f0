/*
 * Keeps the hardware-side model of each USB beltpack: it reads the device's information and packet
 * fragments as HID feature reports, sends programming TLVs and firmware commands as fragmented
 * packets, and reports identity, status and the last update's outcome in a status TLV. OnTimer is
 * the driver. Each tick it checks that the handle is still open, advances a running firmware
 * update, polls for information and answers, and after enough failed reads declares the device
 * removed. A normal device's update is paced by acknowledgements that arrive through OnUsbPacket.
 * The boot-mode subclass writes erase and blocks straight as feature reports, several per pass.
 * OV5usbHardwareDevices holds the list and, when a device is plugged in again, merges the new
 * object into the old one by platform and serial number.
 */
#include "OV5usbHardwareDevice.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

#include "OV5firmwareImage.h"
#include "OV5hex.h"
#include "OV5updatePackets.h"
#include "OV5usbHid.h"
#include "OVtlv.h"

using namespace ov5usbstatus;

namespace {

// Shown in place of the firmware name when the device reports that it has no firmware.
constexpr const char* kNoFirmwareText = "-EMPTY-";

// Keeps at most the first 24 characters of a reported firmware name.
std::string FirmwareNameOf(bool hasFirmware, const std::string& name) {
    return hasFirmware ? name.substr(0, 24) : kNoFirmwareText;
}

// Writes the text's bytes as a block without a terminating zero; the result is the TLV writer's
// success.
bool WriteText(OVtlv& tlv, unsigned tag, const std::string& text) {
    return tlv.WriteBlock(tag, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
}

// Seconds since 1970 as the error records and the network items carry them
// (0: none); a clock past 2038 gives the last that fits.
int UpdateSeconds(std::time_t time) { return static_cast<int>(std::clamp<std::time_t>(time, 0, INT32_MAX)); }

}  // namespace

OV5usbHardwareDevice::OV5usbHardwareDevice(OV5usbHardwareContext& context, OV5hidHandle handle, uint32_t deviceId,
                                           bool bootMode)
    : m_Context(context), m_Handle(handle), m_DeviceId(deviceId), m_BootMode(bootMode) {}

// Reads up to kMaxSettingsReads reports in one exchange, skipping foreign ones. It succeeds when a
// fragment completes a packet or when an information report for this device id arrives. It fails
// on a read error, on an information report for another id, or when it runs out of reads; the
// value comes from `result`, not from the lambda's return.
bool OV5usbHardwareDevice::ReadSettings() {
    bool result = false;
    m_Context.Hid().Exchange(m_Handle, [&](UsbHid& hid) {
        for (unsigned read = 0; read < kMaxSettingsReads; ++read) {
            OV5usbReport report{};
            if (!hid.ReadFeature(report, 0)) return false;
            switch (OV5usbClassifyReport(report)) {
                case OV5usbReportKind::Foreign: continue;
                case OV5usbReportKind::Fragment:
                    if (OnDataPacket(report)) return result = true;
                    continue;
                case OV5usbReportKind::Information: {
                    OV5_USB_INFO_REPORT info;
                    OV5usbDecodeInfoReport(report, info);
                    // A report for another device id ends the read without touching the stored
                    // identity.
                    if (info.deviceId != m_DeviceId) return false;
                    m_Name = info.name;
                    m_FirmwareName = FirmwareNameOf(info.hasFirmware, info.firmwareName);
                    m_Type = info.deviceType;
                    m_Platform = info.platform;
                    m_SerialNumber = info.serialNumber;
                    return result = true;
                }
            }
        }
        return false;
    });
    return result;
}

bool OV5usbHardwareDevice::OnDataPacket(const OV5usbReport& report) { return m_Reassembly.Add(report); }

// The answer countdown is armed before fragmenting, so OnTimer keeps polling for a reply even when
// nothing could be sent; true only when every fragment was written.
bool OV5usbHardwareDevice::SendUsbPacket(std::span<const unsigned char> packet) {
    m_AnswerCountdown = kAnswerMs;
    const std::vector<OV5usbReport> fragments = OV5usbFragment(packet);
    if (fragments.empty()) return false;
    // Stops at the first failed write.
    return m_Context.Hid().Exchange(m_Handle,
                                    [&](UsbHid& hid) { return hid.WriteFeatures(fragments, 0) == fragments.size(); });
}

// Each tag-2 record becomes its own programming packet; records with other tags are skipped, and
// nothing is sent when Find locates none.
void OV5usbHardwareDevice::SendUsbPacket(OVtlv& tlv) {
    if (!tlv.Find(2, true)) return;
    do {
        if (tlv.Tag() != 2) continue;
        SendUsbPacket(OV5usbEncodeTlvPacket(OV5usbPacketType::Programming, std::span(tlv.Data(), tlv.Length())));
    } while (tlv.Next());
}

// Swapping with an empty vector also gives back the image's capacity, which clear() would keep.
void OV5usbHardwareDevice::ReleaseImage() { std::vector<unsigned char>().swap(m_Image); }

// Normal-device update steps: 1 requests the erase until it is confirmed, 2 sends blocks and waits
// for each acknowledgement, 3 waits after the end mark and then finishes. The countdown must run
// out before a step acts.
bool OV5usbHardwareDevice::HandleFirmwareUpdateTimer(unsigned elapsedMs) {
    CountEraseTime(elapsedMs);
    if (m_StepCountdown > elapsedMs) {
        m_StepCountdown -= elapsedMs;
        return true;
    }
    m_StepCountdown = 0;
    switch (m_Step) {
        case 1:
            // Repeated on every tick until the device says it erased, but not
            // for ever: a device that never does would stay "Erasing".
            if (EraseTimedOut()) {
                FirmwareUpdateFailed("the beltpack did not confirm the erase within " +
                                     std::to_string(kEraseTimeoutMs / 1000) + " s");
                return false;
            }
            SendUsbPacket(OV5usbEncodeErase());
            return true;
        case 2: {
            // A nonzero m_Attempts means the block at m_WriteOffset is still unacknowledged, and
            // each expiry uses one attempt. With kBlockAttempts = 3 a block is sent three times
            // and the update fails on the fourth expiry. The first block loses one attempt to the
            // erase wait.
            if (m_Attempts != 0) {
                if (--m_Attempts == 0) {
                    FirmwareUpdateFailed("the beltpack did not acknowledge the block at offset " +
                                         std::to_string(m_WriteOffset) + " after " + std::to_string(m_BlockSends) +
                                         " sends");
                    return true;
                }
            } else {
                // Zero attempts means OnUsbPacket saw the acknowledgement, so the next block
                // starts with fresh attempts.
                m_WriteOffset += kOV5usbMaxBlock;
                m_Attempts = kBlockAttempts;
                m_BlockSends = 0;
            }
            ++m_BlockSends;
            if (m_WriteOffset < m_Image.size()) {
                // The last block may be short: a 1000-byte image in 256-byte blocks goes out at
                // offsets 0, 256, 512 and 768, the last carrying 232 bytes.
                const size_t length = std::min<size_t>(m_Image.size() - m_WriteOffset, kOV5usbMaxBlock);
                FirmwareWrite(m_WriteOffset, std::span(m_Image).subspan(m_WriteOffset, length));
                m_StepCountdown = kBlockWaitMs;
            } else {
                // An empty write at offset 0 marks the end of the image; step 3 then waits
                // kEndWaitMs.
                FirmwareWrite(0, {});
                m_Step = 3;
                m_StepCountdown = kEndWaitMs;
                m_Attempts = 1;
            }
            TellFrontEnd();
            return true;
        }
        case 3:
            // Step 3 finishes whether or not the end mark was acknowledged; an acknowledgement
            // only cuts the wait short. The re-read refreshes identity and firmware name.
            FirmwareUpdateDone();
            ReadSettings();
            TellFrontEnd();
            return false;
        default: FirmwareUpdateFailed("the update lost its step"); return false;
    }
}

// The erase wait counts only after the first erase request has been sent.
void OV5usbHardwareDevice::CountEraseTime(unsigned elapsedMs) {
    // From the first request on, not from the command.
    if (m_Step == 1 && m_EraseRequested) m_EraseWaitMs += elapsedMs;
}

// Called before each erase request: it marks that one was sent and tests the limit, so the timeout
// runs from the first request.
bool OV5usbHardwareDevice::EraseTimedOut() {
    m_EraseRequested = true;
    return m_EraseWaitMs >= kEraseTimeoutMs;
}

// Accepted only from connected or boot mode. A countdown of 1 sends the first erase on the next
// tick, and the Running outcome clears the previous result.
bool OV5usbHardwareDevice::UpdateFirmware(std::span<const unsigned char> image) {
    if (m_Status != kConnected && m_Status != kBootMode) return false;
    m_Image.assign(image.begin(), image.end());
    m_WriteOffset = 0;
    m_Attempts = 5;
    m_BlockSends = 0;
    m_Status = kUpdating;
    m_Step = 1;
    m_StepCountdown = 1;
    m_EraseWaitMs = 0;
    m_EraseRequested = false;
    SetOutcome(OV5usbUpdateResult::Running, std::string());
    TellFrontEnd();
    return true;
}

// Flashes the first non-empty image whose header decodes and names this platform; false when none
// matches. Platform 0 is reported as error 8.
bool OV5usbHardwareDevice::UpdateFirmware(const std::vector<std::vector<unsigned char>>& images) {
    if (m_Platform == 0) {
        m_Context.ReportError(GetTypeAndSerialKey(), 8, "Platform is 0");
        return false;
    }
    for (const auto& image : images) {
        OV5_FIRMWARE_HEADER header;
        if (!image.empty() && OV5firmwareDecodeHeader(image, header) && header.platform == m_Platform)
            return UpdateFirmware(image);
    }
    return false;
}

// Only a finished update gets a time; Running keeps 0, which AddStatusToTlv leaves out.
void OV5usbHardwareDevice::SetOutcome(OV5usbUpdateResult result, const std::string& reason) {
    m_LastUpdate = UpdateOutcome{result, reason, result == OV5usbUpdateResult::Running ? 0 : m_Context.Now()};
}

void OV5usbHardwareDevice::FirmwareUpdateFailed(const std::string& reason) {
    m_Status = kDisconnected;
    ReleaseImage();
    m_Step = 0;
    SetOutcome(OV5usbUpdateResult::Failed, reason);
    TellFrontEnd();
}

// The device restarts with the new image, so the status becomes restarting rather than connected.
void OV5usbHardwareDevice::FirmwareUpdateDone() {
    ReleaseImage();
    m_Step = 0;
    m_StepCountdown = 0;
    m_Status = kRestarting;
    SetOutcome(OV5usbUpdateResult::Done, std::string());
}

bool OV5usbHardwareDevice::FirmwareWrite(uint32_t offset, std::span<const unsigned char> data) {
    return SendUsbPacket(OV5usbEncodeWrite(offset, data));
}

// Returns 0 when idle, kRemoved once the device is gone, or kWaitingForAnswer, with kBlockInFlight
// added while a block or end mark awaits its acknowledgement. Handle 0 means the device was
// already removed.
unsigned OV5usbHardwareDevice::OnTimer(unsigned elapsedMs) {
    if (m_Handle == 0) return 0;
    // A handle the HID side has closed ends the device at once, before any update work.
    if (!m_Context.Hid().IsOpen(m_Handle)) {
        UsbDisconnected();
        m_Handle = 0;
        m_Removed = true;
        return kRemoved;
    }
    bool flashing = false;
    // When the update step reports the update is over, this tick does nothing more.
    if (m_Status == kUpdating) {
        flashing = HandleFirmwareUpdateTimer(elapsedMs);
        if (!flashing) return 0;
    }
    // A boot loader is only written to.
    if (m_BootMode) return 0;
    // A beltpack being flashed is not asked for its information: its answer
    // would bring its old firmware name back over the progress.
    if (!flashing) {
        // Asks for the device's information every kInformationMs.
        if (m_InformationCountdown > elapsedMs) {
            m_InformationCountdown -= elapsedMs;
        } else {
            m_InformationCountdown = kInformationMs;
            SendUsbPacket(OV5usbEncodeTlvPacket(OV5usbPacketType::Information, {}));
        }
    }
    // The device paces a flash by its acknowledgements: a block (or the end
    // mark) in flight is looked for on the quickest tick, or the tick's wait
    // would double the time.
    const unsigned inFlight = flashing && m_Step >= 2 ? unsigned{kBlockInFlight} : 0u;
    // While an answer is awaited, each tick reads once and the countdown runs down; the health
    // check waits until it reaches zero.
    if (m_AnswerCountdown > 0) {
        m_AnswerCountdown = m_AnswerCountdown > elapsedMs ? m_AnswerCountdown - elapsedMs : 0;
        ReadSettings();
        return kWaitingForAnswer | inFlight;
    }
    // A running flash keeps the manager on its fast tick.
    const unsigned waiting = flashing ? kWaitingForAnswer | inFlight : 0;
    // A successful health read restores the allowance. Each failed read uses one, and the health
    // countdown stays 0, so reads repeat on every tick. With kHealthAllowance = 3, the third
    // consecutive failure removes the device.
    if (m_HealthCountdown > elapsedMs) {
        m_HealthCountdown -= elapsedMs;
        return waiting;
    }
    m_HealthCountdown = 0;
    if (ReadSettings()) {
        m_HealthCountdown = kHealthMs;
        m_HealthAllowance = kHealthAllowance;
        return waiting;
    }
    if (m_HealthAllowance > 0) --m_HealthAllowance;
    if (m_HealthAllowance > 0) return waiting;
    UsbDisconnected();
    // Unlike a closed handle, a handle that stopped answering is handed back to the HID manager as
    // detached.
    m_Context.Hid().DetachedHandle(m_Handle);
    m_Handle = 0;
    m_Removed = true;
    return kRemoved;
}

// Packets matter only during an update.
void OV5usbHardwareDevice::OnUsbPacket(std::span<const unsigned char> packet) {
    if (m_Status != kUpdating) return;
    if (OV5usbIsEraseDone(packet)) {
        // The erase is requested on every tick until it is answered: a
        // beltpack that answers each request sends more than one, and a late
        // one must not start the writing over.
        if (m_Step != 1) return;
        // The first write waits kEraseWaitMs and gets kFirstBlockAttempts.
        m_WriteOffset = 0;
        m_Attempts = kFirstBlockAttempts;
        m_Step = 2;
        m_StepCountdown = kEraseWaitMs;
        return;
    }
    OV5_USB_PACKET_HDR header;
    if (!OV5usbDecodePacketHeader(packet, header) || header.type != static_cast<uint16_t>(OV5usbPacketType::Write))
        return;
    // Any write-type packet in step 3 counts as the end mark's acknowledgement.
    if (m_Step == 3) {
        m_StepCountdown = 0;
    } else if (m_Step == 2) {
        const auto offset = OV5usbDecodeWriteAck(packet);
        // Only an acknowledgement of the offset in flight counts; late ones for earlier blocks are
        // ignored.
        if (offset && *offset == m_WriteOffset) {
            m_Attempts = 0;
            m_StepCountdown = 0;
            // The device paces the flash: the next block goes at once rather
            // than a tick later.
            HandleFirmwareUpdateTimer(0);
        }
    }
}

// Only devices of kOV5usbRecoveryPlatform get the recovery image from baseDirectory; each failure
// to find, open or read it is reported as error 8.
void OV5usbHardwareDevice::LoadRecoveryFirmware(const std::string& baseDirectory) {
    const unsigned key = GetTypeAndSerialKey();
    if (m_Platform == 0) {
        m_Context.ReportError(key, 8, "Platform is 0");
        return;
    }
    if (m_Platform != kOV5usbRecoveryPlatform) return;
    const std::string path = baseDirectory + "/" + kOV5usbRecoveryFile;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        m_Context.ReportError(key, 8, "Recovery firmware not found");
        return;
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        m_Context.ReportError(key, 8, "Recovery firmware could not be opened");
        return;
    }
    std::vector<unsigned char> image;
    // Anything but a regular file no larger than kOV5usbMaxRecoveryFile counts as unreadable; the
    // file is closed either way.
    bool read = S_ISREG(info.st_mode) && info.st_size >= 0 && info.st_size <= kOV5usbMaxRecoveryFile;
    if (read) {
        image.resize(static_cast<size_t>(info.st_size));
        read = std::fread(image.data(), 1, image.size(), file) == image.size();
    }
    std::fclose(file);
    if (!read) {
        m_Context.ReportError(key, 8, "Recovery firmware could not be read");
        return;
    }
    OV5_FIRMWARE_HEADER header;
    // An image that fails preparation or names another platform is dropped without a report.
    if (OV5firmwarePrepare(image) && OV5firmwareDecodeHeader(image, header) && header.platform == m_Platform)
        UpdateFirmware(image);
}

// Nothing is written for device id 0. The status record sits under the device key, and a second
// device record carries the last update when there is one. The braces end the first writers before
// that record opens.
bool OV5usbHardwareDevice::AddStatusToTlv(OVtlv& tlv) const {
    if (m_DeviceId == 0) return false;
    bool ok = true;
    {
        OVtlv device(GetTypeAndSerialKey(), &tlv);
        OVtlv status(kOV5usbStatusRecord, &device);
        ok = status.WriteInt(kOV5usbStatusType, m_Type) && status.WriteInt(kOV5usbStatusPlatform, m_Platform) &&
             status.WriteInt(kOV5usbStatusSerial, m_SerialNumber) && WriteText(status, kOV5usbStatusName, m_Name) &&
             WriteText(status, kOV5usbStatusFirmware, FirmwareText()) &&
             WriteText(status, kOV5usbStatusLogin, m_Context.UserName()) &&
             status.WriteInt(kOV5usbStatusValue, m_Status);
        // Sent as four bytes, most significant first: 0xC0A8010A becomes C0 A8 01 0A. Left out
        // when the address is 0.
        const uint32_t address = m_Context.ServerAddress();
        if (ok && address != 0) {
            const unsigned char bytes[4] = {
                static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16),
                static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)};
            ok = status.WriteBlock(kOV5usbStatusAddress, bytes, 4);
        }
    }
    if (ok && m_LastUpdate) {
        OVtlv device(GetTypeAndSerialKey(), &tlv);
        OVtlv update(kOV5usbUpdateRecord, &device);
        ok = update.WriteInt(kOV5usbUpdateResult, static_cast<int>(m_LastUpdate->result)) &&
             WriteText(update, kOV5usbUpdateReason, m_LastUpdate->reason) &&
             (m_LastUpdate->time == 0 || update.WriteInt(kOV5usbUpdateTime, UpdateSeconds(m_LastUpdate->time)));
    }
    return ok;
}

// During an update the firmware name shows the step and the written percentage instead.
std::string OV5usbHardwareDevice::FirmwareText() const {
    if (m_Status != kUpdating) return m_FirmwareName;
    switch (m_Step) {
        case 1: return "Erasing";
        case 2: return "Writing: " + std::to_string(OV5firmwareProgress(m_WriteOffset, m_Image.size())) + "%";
        case 3: return "Ready";
        default: return m_FirmwareName;
    }
}

// Losing the device after the end mark counts as a successful update; any other loss during an
// update fails it. A restarting device stays restarting and every other state becomes
// disconnected.
void OV5usbHardwareDevice::UsbDisconnected() {
    // Gone once the end mark was out: restarting with the image, as after
    // the end mark's wait.
    if (m_Status == kUpdating)
        SetOutcome(m_Step == 3 ? OV5usbUpdateResult::Done : OV5usbUpdateResult::Failed,
                   m_Step == 3 ? std::string() : "the beltpack was disconnected during the update");
    m_Status = m_Status == kUpdating || m_Status == kRestarting ? kRestarting : kDisconnected;
    ReleaseImage();
    m_Step = 0;
    TellFrontEnd();
}

// A device plugged in again keeps its state but starts with fresh reassembly and countdowns; the
// first health check comes after kFirstHealthMs.
void OV5usbHardwareDevice::TakeOverHandle(OV5hidHandle handle) {
    m_Handle = handle;
    m_Removed = false;
    m_Reassembly = OV5usbReassembly();
    m_AnswerCountdown = 0;
    m_HealthCountdown = kFirstHealthMs;
    m_HealthAllowance = kFirstHealthAllowance;
    m_InformationCountdown = kInformationMs;
}

// --- boot mode ----------------------------------------------------------------

OV5usbHardwareDeviceBootMode::OV5usbHardwareDeviceBootMode(OV5usbHardwareContext& context, OV5hidHandle handle,
                                                           unsigned number)
    : OV5usbHardwareDevice(context, handle, kIdBase | number, true) {
    m_Status = kBootMode;
}

// A boot loader answers with a single report and has no id to check; the type is derived again
// only when the platform changed.
bool OV5usbHardwareDeviceBootMode::ReadSettings() {
    OV5usbReport report{};
    if (!m_Context.Hid().ReadFeature(m_Handle, report, 0)) return false;
    const OV5_USB_BOOT_INFO_REPORT info = OV5usbDecodeBootInfoReport(report);
    m_Name = info.name;
    m_FirmwareName = FirmwareNameOf(info.hasFirmware, info.firmwareName);
    if (info.platform != m_Platform) {
        m_Platform = info.platform;
        m_Type = static_cast<uint16_t>(OV5deviceTypeForPlatform(info.platform));
    }
    m_SerialNumber = info.serialNumber;
    return true;
}

// Always returns false, so OnTimer never treats the device as flashing. Steps act every kPassMs,
// and none waits for an acknowledgement.
bool OV5usbHardwareDeviceBootMode::HandleFirmwareUpdateTimer(unsigned elapsedMs) {
    if (m_Step == 0) return false;
    CountEraseTime(elapsedMs);
    if (m_StepCountdown > elapsedMs) {
        m_StepCountdown -= elapsedMs;
        return false;
    }
    m_StepCountdown = kPassMs;
    switch (m_Step) {
        case 1:
            // Once the erase report is written, the writing starts after kEraseWaitMs. A refused
            // write is repeated every pass until the erase timeout.
            if (m_Context.Hid().WriteFeature(m_Handle, OV5usbEncodeBootErase(), kOV5usbBootEraseReport)) {
                m_Step = 2;
                m_StepCountdown = kEraseWaitMs;
            } else if (EraseTimedOut()) {
                FirmwareUpdateFailed("the beltpack did not take the erase within " +
                                     std::to_string(kEraseTimeoutMs / 1000) + " s");
                break;
            }
            TellFrontEnd();
            break;
        case 2:
            // Up to kReportsPerPass blocks go out each pass. When the offset passes the image's
            // end, the end mark is sent and step 3 begins.
            for (unsigned i = 0; i < kReportsPerPass; ++i) {
                if (m_WriteOffset >= m_Image.size()) {
                    FirmwareWrite(0, {});
                    m_Step = 3;
                    m_StepCountdown = kEndWaitMs;
                    return false;
                }
                const size_t length = std::min<size_t>(m_Image.size() - m_WriteOffset, kOV5usbMaxBootBlock);
                // A refused write is repeated by the next iteration.
                if (FirmwareWrite(m_WriteOffset, std::span(m_Image).subspan(m_WriteOffset, length)))
                    m_WriteOffset += kOV5usbMaxBootBlock;
            }
            TellFrontEnd();
            break;
        case 3:
            FirmwareUpdateDone();
            TellFrontEnd();
            break;
        default: FirmwareUpdateFailed("the update lost its step"); break;
    }
    return false;
}

bool OV5usbHardwareDeviceBootMode::FirmwareWrite(uint32_t offset, std::span<const unsigned char> data) {
    OV5usbReport report{};
    // A block that cannot be encoded counts as refused, so the same offset is tried again.
    if (!OV5usbEncodeBootWrite(offset, data, report)) return false;
    return m_Context.Hid().WriteFeature(m_Handle, report, kOV5usbBootWriteReport);
}

// --- the list -------------------------------------------------------------------

OV5usbHardwareDevice& OV5usbHardwareDevices::Add(std::unique_ptr<OV5usbHardwareDevice> device, UsbHidManager& hid) {
    // A live device with the same platform and serial number is taken as the same beltpack. In the
    // same mode the old object takes the new handle, and the new object is destroyed on return.
    // Otherwise the old object is erased and the new one added.
    OV5usbHardwareDevice* similar = FindSimilarDevice(*device);
    if (similar != nullptr) {
        similar->SetStatus(similar->BootMode() ? kBootMode : kConnected);
        if (similar->BootMode() == device->BootMode()) {
            // The old handle is given back only when it differs from the new one.
            if (similar->Handle() != 0 && similar->Handle() != device->Handle()) hid.DetachedHandle(similar->Handle());
            similar->TakeOverHandle(device->Handle());
            return *similar;
        }
        std::erase_if(m_Devices, [&](const auto& d) { return d.get() == similar; });
    }
    m_Devices.push_back(std::move(device));
    return *m_Devices.back();
}

OV5usbHardwareDevice* OV5usbHardwareDevices::FindDeviceById(uint32_t id) {
    for (auto& device : m_Devices)
        if (!device->Removed() && device->DeviceId() == id) return device.get();
    return nullptr;
}

OV5usbHardwareDevice* OV5usbHardwareDevices::FindDeviceBySerialAndType(uint32_t key) {
    for (auto& device : m_Devices)
        if (!device->Removed() && device->GetTypeAndSerialKey() == key) return device.get();
    return nullptr;
}

OV5usbHardwareDevice* OV5usbHardwareDevices::FindDeviceBySerialAndTypeString(const std::string& text) {
    return FindDeviceBySerialAndType(OV5usbKeyFromText(text));
}

OV5usbHardwareDevice* OV5usbHardwareDevices::FindSimilarDevice(const OV5usbHardwareDevice& device) {
    for (auto& other : m_Devices)
        if (other.get() != &device && !other->Removed() && other->Platform() == device.Platform() &&
            other->SerialNumber() == device.SerialNumber())
            return other.get();
    return nullptr;
}

// Frees the devices that OnTimer marked removed.
void OV5usbHardwareDevices::RemoveDeleted() {
    std::erase_if(m_Devices, [](const auto& device) { return device->Removed(); });
}

// Reads the text as hex: "1A" gives 26, and "1G" gives 0x10. Past eight digits the first ones
// shift out, so "123456789" gives 0x23456789.
uint32_t OV5usbKeyFromText(const std::string& text) {
    uint32_t key = 0;
    // Other characters count as 0.
    for (char c : text) key = key << 4 | static_cast<uint32_t>(std::max(OV5hexDigit(c), 0));
    return key;
}

/*
 * Runs the USB side of the server on the manager's timer: it finds beltpacks through the HID
 * layer, creates a hardware device for each, drives their timers, and carries their packets to the
 * model and the model's records to them. A normal-mode device is created only once a feature
 * report decodes as an information report with a nonzero id; until then its handle waits in
 * m_Pending and is read again every kCreationReadMs, up to kCreationReads reads. Firmware commands
 * are queued under m_CommandMutex and run at the start of the next tick by RunCommands. OnTimer
 * returns kBlockTickMs while a firmware block is out, kFastTickMs while an answer is awaited, else
 * 0.
 */
#include "OV5usbManager.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <string_view>

#include "OV5firmwareImage.h"
#include "OV5loginName.h"
#include "OVtlv.h"

namespace {

constexpr int kErrorFirmware = 8;
constexpr int kErrorReconnect = 9;

// The texts of a member that is an array; false when it is not one.
bool TextsOf(const rapidjson::Value& payload, const char* name, std::vector<std::string>& texts) {
    if (!payload.IsObject()) return false;
    auto member = payload.FindMember(name);
    if (member == payload.MemberEnd() || !member->value.IsArray()) return false;
    // Elements that are not strings are skipped without failing, so ["a", 3] yields the one text
    // "a".
    for (const auto& element : member->value.GetArray())
        if (element.IsString()) texts.emplace_back(element.GetString(), element.GetStringLength());
    return true;
}

// How the command names its i-th file: by its "names" entry, else by number,
// as "[NETWORK] update" does.
std::string FileName(const rapidjson::Value& payload, unsigned index) {
    // Stays empty when names is absent, not an array, too short or not text at this index;
    // OV5firmwareFileName then gets the empty view and the index.
    std::string_view given;
    auto names = payload.FindMember("names");
    if (names != payload.MemberEnd() && names->value.IsArray() && index < names->value.Size() &&
        names->value[index].IsString())
        given = std::string_view(names->value[index].GetString(), names->value[index].GetStringLength());
    return OV5firmwareFileName(given, index);
}

}  // namespace

OV5usbManager::OV5usbManager(OV5hidService& service)
    : m_Hid(service), m_UserName(OV5loginName()), m_Clock([] { return std::time(nullptr); }) {}

OV5usbManager::~OV5usbManager() { Stop(); }

void OV5usbManager::OnInit() {
    // The first Detect runs once kDetectionMs have elapsed after init.
    m_DetectionCountdown = kDetectionMs;
    m_Hid.Watch(kOV5usbVendor, kOV5usbProductBootMode);
    m_Hid.Watch(kOV5usbVendor, kOV5usbProductNormal);
}

void OV5usbManager::OnClose() {
    // Pending handles are forgotten without being detached; Close below then releases every
    // connection.
    m_Pending.clear();
    m_Devices.All().clear();
    m_Hid.Close();
}

int OV5usbManager::OnTimer(unsigned elapsedMs) {
    // While the model is busy the whole tick is skipped, queued commands and HID events included,
    // and 0 is returned.
    if (m_Model != nullptr && m_Model->Busy()) return 0;
    RunCommands();
    if (m_Model != nullptr) m_Model->OnTimer(elapsedMs);
    m_Hid.Poll(elapsedMs);

    // Countdowns stop at zero instead of wrapping: a countdown of 50 with elapsedMs 100 becomes 0.
    for (Pending& pending : m_Pending) pending.countdown -= std::min(pending.countdown, elapsedMs);
    // An expired entry gets another read; TryCreate returns true only when the handle should keep
    // waiting (and then resets its countdown), so the entry goes once a device is made or creation
    // failed.
    std::erase_if(m_Pending, [&](Pending& pending) { return pending.countdown == 0 && !TryCreate(pending); });
    // When elapsedMs reaches the rest of the countdown, Detect runs and the full period restarts;
    // leftover time is not carried over.
    if (m_DetectionCountdown > elapsedMs) {
        m_DetectionCountdown -= elapsedMs;
    } else {
        m_DetectionCountdown = kDetectionMs;
        Detect();
    }

    bool removed = false, waiting = false, inFlight = false;
    // Devices added meanwhile (none are) would invalidate the walk: index it.
    for (size_t i = 0; i < m_Devices.All().size(); ++i) {
        const unsigned bits = m_Devices.All()[i]->OnTimer(elapsedMs);
        removed = removed || (bits & OV5usbHardwareDevice::kRemoved) != 0;
        waiting = waiting || (bits & OV5usbHardwareDevice::kWaitingForAnswer) != 0;
        inFlight = inFlight || (bits & OV5usbHardwareDevice::kBlockInFlight) != 0;
    }
    // Removed devices are erased only after the walk over all of them.
    if (removed) m_Devices.RemoveDeleted();
    for (size_t i = 0; i < m_Devices.All().size(); ++i) {
        OV5usbHardwareDevice& device = *m_Devices.All()[i];
        if (device.HasPacket()) RoutePacket(device, device.ProcessReceivedUsbPacket());
    }
    // A block in flight takes precedence over a plain wait for an answer.
    if (inFlight) return static_cast<int>(kBlockTickMs);
    return waiting ? static_cast<int>(kFastTickMs) : 0;
}

void OV5usbManager::Detect() {
    // At most one device is opened per detection: a normal-mode one only when no boot-mode one
    // waits.
    if (OV5hidHandle handle = m_Hid.Open(kOV5usbVendor, kOV5usbProductBootMode)) {
        CreateBootMode(handle);
    } else if (OV5hidHandle handle = m_Hid.Open(kOV5usbVendor, kOV5usbProductNormal)) {
        // The first read happens at once; the entry is kept only when TryCreate asks to wait.
        Pending pending{handle, 0, 0};
        if (TryCreate(pending)) m_Pending.push_back(pending);
    }
}

void OV5usbManager::CreateBootMode(OV5hidHandle handle) {
    auto device = std::make_unique<OV5usbHardwareDeviceBootMode>(Context(), handle, m_Devices.NextBootNumber());
    // A boot-mode device whose first reading fails is not added, and its handle is dropped.
    if (!device->ReadSettings()) {
        CreationFailed(handle);
        return;
    }
    Added(std::move(device));
}

bool OV5usbManager::TryCreate(Pending& pending) {
    OV5usbReport report{};
    // A failed read is counted like any other; only the open check below tells a lost connection
    // from a device not ready yet.
    const bool read = m_Hid.ReadFeature(pending.handle, report);
    ++pending.reads;
    // IsOpen also drops a connection that a detach left marked, so a device unplugged during the
    // read fails here.
    if (!m_Hid.IsOpen(pending.handle)) {
        CreationFailed(pending.handle);
        return false;
    }
    OV5_USB_INFO_REPORT info;
    // A successful read of any other report kind fails creation at once; a failed read falls
    // through to the retry count.
    if (read && OV5usbClassifyReport(report) != OV5usbReportKind::Information) {
        CreationFailed(pending.handle);
        return false;
    }
    // An information report with device id 0 is treated like no answer and read again later.
    if (read && OV5usbDecodeInfoReport(report, info) && info.deviceId != 0) {
        auto device = std::make_unique<OV5usbHardwareDevice>(Context(), pending.handle, info.deviceId);
        // The device is added whatever ReadSettings returns; false is returned so the pending
        // entry is removed.
        device->ReadSettings();
        Added(std::move(device));
        return false;
    }
    // The read just counted is included, so the kCreationReads-th read without an identity fails
    // creation.
    if (pending.reads >= kCreationReads) {
        CreationFailed(pending.handle);
        return false;
    }
    pending.countdown = kCreationReadMs;
    return true;
}

void OV5usbManager::Added(std::unique_ptr<OV5usbHardwareDevice> device) {
    // Add may return an existing device that took over the handle, so the status goes out for
    // whichever device now stands for the beltpack.
    OV5usbHardwareDevice& added = m_Devices.Add(std::move(device), m_Hid);
    SendFrontEndStatusUpdate(added);
}

void OV5usbManager::CreationFailed(OV5hidHandle handle) {
    // The connection is released so the handle is not used again; the error carries key 0 because
    // no device exists for it.
    m_Hid.DetachedHandle(handle);
    ReportError(0, kErrorReconnect, "Please re-connect this device");
}

void OV5usbManager::RoutePacket(OV5usbHardwareDevice& device, const std::vector<unsigned char>& packet) {
    OV5_USB_PACKET_HDR header;
    // A packet whose header does not decode is dropped.
    if (!OV5usbDecodePacketHeader(packet, header)) return;
    // Information and programming packets go to the model as TLV wrapped under the device's key;
    // every other type belongs to the device's flashing protocol.
    if (header.type != static_cast<uint16_t>(OV5usbPacketType::Information) &&
        header.type != static_cast<uint16_t>(OV5usbPacketType::Programming)) {
        device.OnUsbPacket(packet);
        return;
    }
    std::span<const unsigned char> tlv;
    if (!OV5usbPacketTlv(packet, tlv)) return;
    std::vector<unsigned char> wrapped;
    if (!OV5usbWrapDeviceTlv(device.GetTypeAndSerialKey(), header.type, tlv, wrapped)) return;
    OVtlv message(wrapped.data(), static_cast<unsigned>(wrapped.size()));
    // force skips the known-device check, since the wrapping key is this device's own.
    HandleTLVFromUSBDevice(message, true);
}

void OV5usbManager::HandleTLVFromUSBDevice(OVtlv& tlv, bool force) {
    if (m_Model == nullptr) return;
    // Unforced input passes only when at least one top-level tag is the key of a present device; a
    // second reader over the same buffer does the scan.
    if (!force) {
        OVtlv scan(static_cast<const unsigned char*>(tlv.Buffer()), tlv.Size());
        bool known = false;
        while (!known && scan.Next()) known = m_Devices.FindDeviceBySerialAndType(scan.Tag()) != nullptr;
        if (!known) return;
    }
    m_Model->HandleTLV(tlv);
}

void OV5usbManager::HandleTLVForUSBDevice(OVtlv& tlv) {
    // Each top-level tag is a device key; records for keys of no present device are skipped, the
    // others' payloads go to that device.
    while (tlv.Next()) {
        OV5usbHardwareDevice* device = m_Devices.FindDeviceBySerialAndType(tlv.Tag());
        if (device == nullptr) continue;
        OVtlv record(tlv.Data(), tlv.Length());
        device->SendUsbPacket(record);
    }
}

void OV5usbManager::SendFrontEndStatusUpdate(OV5usbHardwareDevice& device) {
    if (m_Model == nullptr) return;
    // Only the part written up to Position after WriteEnd is passed on; a device without an id, or
    // a record that does not fit, sends nothing.
    std::vector<unsigned char> buffer(kOV5usbTlvBuffer, 0);
    OVtlv tlv(buffer.data(), kOV5usbTlvBuffer, true);
    if (!device.AddStatusToTlv(tlv) || !tlv.WriteEnd()) return;
    OVtlv message(buffer.data(), tlv.Position());
    HandleTLVFromUSBDevice(message, true);
}

void OV5usbManager::NoUpdate(OV5usbHardwareDevice& device, const Command& command) {
    // A device of platform 0 told so itself.
    if (device.Platform() == 0) return;
    // Tells the two refusals apart: an image matches the platform, so the status blocked the
    // update, or no image matches.
    const bool imageFits = std::any_of(command.images.begin(), command.images.end(), [&](const auto& image) {
        OV5_FIRMWARE_HEADER header;
        return OV5firmwareDecodeHeader(image, header) && header.platform == device.Platform();
    });
    if (imageFits) {
        ReportError(device.GetTypeAndSerialKey(), kErrorFirmware,
                    "the beltpack cannot take an update while its status is " + std::to_string(device.Status()));
        return;
    }
    std::string files;
    // Names joined with ", " in the order of the command's files.
    for (const std::string& name : command.names) files += (files.empty() ? "" : ", ") + name;
    ReportError(device.GetTypeAndSerialKey(), kErrorFirmware,
                "no firmware for its platform " + std::to_string(device.Platform()) + " in " + files);
}

void OV5usbManager::ReportError(unsigned deviceKey, int code, const std::string& text) {
    if (m_Model != nullptr) m_Model->ReportError(deviceKey, code, text);
}

void OV5usbManager::UpdateFirmware(const rapidjson::Value& payload) {
    Command command;
    // A payload that is not an object, or whose files or addresses are missing or not arrays, is
    // dropped without a report; only an empty files list is reported.
    if (!payload.IsObject()) return;
    auto files = payload.FindMember("files");
    if (files == payload.MemberEnd() || !files->value.IsArray()) return;
    if (!TextsOf(payload, "addresses", command.addresses)) return;
    if (files->value.Empty()) {
        if (m_Model != nullptr) m_Model->ReportCommandError(kErrorFirmware, "no firmware file was given");
        return;
    }
    for (const auto& file : files->value.GetArray()) {
        // The index equals the number of images so far, so names and images stay parallel and
        // FileName reads the entry at the same position.
        const unsigned index = static_cast<unsigned>(command.images.size());
        command.names.push_back(FileName(payload, index));
        // One file that holds no image stops the whole command, and whoever
        // sent it is told which and why: the image check and its words are
        // those of the network items' firmware, the format being the same.
        std::vector<unsigned char>& image = command.images.emplace_back();
        const OV5firmwareFault fault =
            file.IsString() ? OV5firmwareDecodeFile(std::string_view(file.GetString(), file.GetStringLength()), image)
                            : OV5firmwareFault::NotText;
        if (fault != OV5firmwareFault::None) {
            if (m_Model != nullptr)
                m_Model->ReportCommandError(kErrorFirmware,
                                            OV5firmwareRefusalText(command.names.back(), fault, image.size()));
            return;
        }
    }
    // Queued only when every file decoded into an image.
    Queue(std::move(command));
}

void OV5usbManager::LoadRecoveryFirmware(const rapidjson::Value& payload, const std::string& baseDirectory) {
    Command command;
    command.recovery = true;
    command.baseDirectory = baseDirectory;
    // A recovery command carries no files, only addresses; the file is read from baseDirectory for
    // each device when the command runs.
    if (!TextsOf(payload, "addresses", command.addresses)) return;
    Queue(std::move(command));
}

void OV5usbManager::Queue(Command command) {
    {
        std::lock_guard lock(m_CommandMutex);
        m_Commands.push_back(std::move(command));
    }
    // A firmware command starts at once, not on the next 100 ms tick.
    WakeUp();
}

void OV5usbManager::RunCommands() {
    std::vector<Command> commands;
    {
        std::lock_guard lock(m_CommandMutex);
        // Swapping out the queue keeps the lock free while devices start updates; commands queued
        // during the run wait for the next tick.
        commands.swap(m_Commands);
    }
    for (const Command& command : commands) {
        for (const std::string& address : command.addresses) {
            OV5usbHardwareDevice* device = m_Devices.FindDeviceBySerialAndTypeString(address);
            // An address naming no present device is skipped without a report; a recovery load
            // reports nothing here, and a refused update is explained by NoUpdate.
            if (device == nullptr) continue;
            if (command.recovery)
                device->LoadRecoveryFirmware(command.baseDirectory);
            else if (!device->UpdateFirmware(command.images))
                NoUpdate(*device, command);
        }
    }
}

/*
 * Applies what the USB manager reports to the configuration's "UsbDevices" node, and keeps per
 * device key the last status, information and update records so that a node made anew can be
 * brought up to date. Every entry point takes the configuration mutex, then looks the node up
 * through Devices(). Devices() joins a node it has not seen to this model's links and replays the
 * kept records into it. HandleTLV does that lookup before Remember, so a fresh node first gets the
 * older records and then the new message.
 */
#include "OV5usbModel.h"

#include <utility>

#include "BaseSocket.h"
#include "OV5configContext.h"
#include "OV5usbPackets.h"
#include "OVtlv.h"

OV5usbModel::OV5usbModel(OV5configContext& root, std::mutex& configMutex, std::function<bool()> busy)
    : m_Root(root), m_ConfigMutex(configMutex), m_Busy(std::move(busy)) {
    m_Links.isOwnAddress = [](uint32_t address) { return BaseSocket::IsLocalAddress(address); };
}

OV5usbDevices* OV5usbModel::Devices() {
    OV5usbDevices* devices = jsCast<OV5usbDevices>(m_Root.FindChildByKey("UsbDevices"));
    // A node whose links are not this model's comes from a cleared or loaded configuration, so the
    // replay happens once per node rather than on every lookup.
    if (devices != nullptr && devices->Links() != &m_Links) {
        devices->SetLinks(&m_Links);
        Replay(*devices);
    }
    return devices;
}

// Each top-level tag is a device key. An update or status for a key already kept is always stored,
// but a new key is refused once kMaxRemembered keys are held.
void OV5usbModel::Remember(OVtlv& tlv) {
    OVtlv records(tlv.Buffer(), tlv.Size());
    while (records.Next()) {
        const unsigned deviceKey = records.Tag();
        OVtlv record(records.Data(), records.Length());
        if (record.Find(kOV5usbUpdateRecord, true) &&
            (m_LastUpdates.count(deviceKey) != 0 || m_LastUpdates.size() < kMaxRemembered)) {
            // Kept as a message record of its own: {19: outcome}.
            std::vector<unsigned char>& kept = m_LastUpdates[deviceKey];
            // Room for the data plus the child header; if the record still does not fit, the key
            // is dropped rather than left holding zeros.
            kept.assign(record.Length() + OVtlv::ChildReserve, 0);
            OVtlv writer(kept.data(), static_cast<unsigned>(kept.size()), true);
            if (writer.WriteBlock(kOV5usbUpdateRecord, record.Data(), record.Length()))
                kept.resize(writer.Position());
            else
                m_LastUpdates.erase(deviceKey);
        }
        int status = 0;
        if (record.Find(kOV5usbStatusRecord, true)) {
            OVtlv statusRecord(record.Data(), record.Length());
            // A status record without a value is ignored entirely, and so is any information
            // record beside it.
            if (!statusRecord.FindInt(kOV5usbStatusValue, status)) continue;
            // A device that went away is not brought back.
            if (status < 0) {
                m_LastReports.erase(deviceKey);
                continue;
            }
            if (m_LastReports.count(deviceKey) == 0 && m_LastReports.size() >= kMaxRemembered) continue;
            // The whole device record is kept, not only its status part, so a replay hands over
            // exactly what the hardware sent.
            m_LastReports[deviceKey].status.assign(records.Data(), records.Data() + records.Length());
        } else if (record.Find(kOV5usbInfoRecord, true)) {
            auto known = m_LastReports.find(deviceKey);
            // Information is kept only for a device that already has a status entry, so an
            // information record never creates an entry by itself.
            if (known != m_LastReports.end())
                known->second.info.assign(records.Data(), records.Data() + records.Length());
        }
    }
}

namespace {

// Hands one kept record of a device to the nodes as the hardware side would.
void Deliver(OV5usbDevices& devices, unsigned deviceKey, const std::vector<unsigned char>& record) {
    // An empty record, such as information never received, is not delivered.
    if (record.empty()) return;
    std::vector<unsigned char> message(record.size() + OVtlv::ChildReserve, 0);
    OVtlv writer(message.data(), static_cast<unsigned>(message.size()), true);
    if (!writer.WriteBlock(deviceKey, record.data(), static_cast<unsigned>(record.size())) || !writer.WriteEnd())
        return;
    OVtlv reader(message.data(), writer.Position());
    devices.HandleTLV(reader);
}

}  // namespace

void OV5usbModel::Replay(OV5usbDevices& devices) {
    // Only devices with a kept status are replayed. An update outcome kept for a key without one
    // waits for HandleTLV.
    for (const auto& [deviceKey, report] : m_LastReports) {
        Deliver(devices, deviceKey, report.status);
        Deliver(devices, deviceKey, report.info);
        ReplayLastUpdate(devices, deviceKey);
    }
}

void OV5usbModel::ReplayLastUpdate(OV5usbDevices& devices, unsigned deviceKey) {
    auto update = m_LastUpdates.find(deviceKey);
    if (update != m_LastUpdates.end()) Deliver(devices, deviceKey, update->second);
}

// With no callback set, the model is never busy.
bool OV5usbModel::Busy() { return m_Busy && m_Busy(); }

void OV5usbModel::OnTimer(unsigned elapsedMs) {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    if (OV5usbDevices* devices = Devices()) devices->OnTimer(elapsedMs);
}

void OV5usbModel::HandleTLV(OVtlv& tlv) {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    OV5usbDevices* devices = Devices();
    Remember(tlv);
    if (devices == nullptr) return;
    // Keys that have no node before the message is handled; those that have one afterwards were
    // just created and receive their kept update outcome.
    std::vector<unsigned> withoutNode;
    OVtlv records(tlv.Buffer(), tlv.Size());
    while (records.Next())
        if (devices->FindDeviceByTypeAndSerialKey(records.Tag()) == nullptr) withoutNode.push_back(records.Tag());
    devices->HandleTLV(tlv);
    // A device whose node was removed (unplugged, then "remove offline")
    // shows how its last update ended on the node it gets again, as the
    // node of a new configuration does: the outcome is the device's until
    // its next update starts.
    for (unsigned deviceKey : withoutNode)
        if (devices->FindDeviceByTypeAndSerialKey(deviceKey) != nullptr) ReplayLastUpdate(*devices, deviceKey);
}

void OV5usbModel::ReportError(unsigned deviceKey, int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    OV5usbDevices* devices = Devices();
    // Key 0 skips the lookup, so such errors always go to the hardware list.
    OV5usbDevice* device =
        devices != nullptr && deviceKey != 0 ? devices->FindDeviceByTypeAndSerialKey(deviceKey) : nullptr;
    // A device not identified yet is only known to the hardware list.
    if (device != nullptr)
        m_Root.ThrowError(static_cast<OV5errorCode>(code), device, text);
    else
        m_Root.ThrowError(static_cast<OV5errorCode>(code), "UsbHardwareDevices", text);
}

void OV5usbModel::ReportCommandError(int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    m_Root.ThrowError(static_cast<OV5errorCode>(code), "UsbDevices", text);
}

void OV5usbModel::RemoveOffline() {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    if (OV5usbDevices* devices = Devices()) devices->RemoveOffline();
}

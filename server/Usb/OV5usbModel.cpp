#include "OV5usbModel.h"

#include <utility>

#include "BaseSocket.h"
#include "OV5configContext.h"

OV5usbModel::OV5usbModel(OV5configContext& root, std::mutex& configMutex, std::function<bool()> busy)
    : m_Root(root), m_ConfigMutex(configMutex), m_Busy(std::move(busy)) {
    m_Links.isOwnAddress = [](uint32_t address) { return BaseSocket::IsLocalAddress(address); };
}

OV5usbDevices* OV5usbModel::Devices() {
    OV5usbDevices* devices = jsCast<OV5usbDevices>(m_Root.FindChildByKey("UsbDevices"));
    if (devices != nullptr) devices->SetLinks(&m_Links);
    return devices;
}

bool OV5usbModel::Busy() { return m_Busy && m_Busy(); }

void OV5usbModel::OnTimer(unsigned elapsedMs) {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    if (OV5usbDevices* devices = Devices()) devices->OnTimer(elapsedMs);
}

void OV5usbModel::HandleTLV(OVtlv& tlv) {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    if (OV5usbDevices* devices = Devices()) devices->HandleTLV(tlv);
}

void OV5usbModel::ReportError(unsigned deviceKey, int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    OV5usbDevices* devices = Devices();
    OV5usbDevice* device =
        devices != nullptr && deviceKey != 0 ? devices->FindDeviceByTypeAndSerialKey(deviceKey) : nullptr;
    // A device not identified yet is only known to the hardware list.
    if (device != nullptr)
        m_Root.ThrowError(static_cast<OV5errorCode>(code), device, text);
    else
        m_Root.ThrowError(static_cast<OV5errorCode>(code), "UsbHardwareDevices", text);
}

void OV5usbModel::RemoveOffline() {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    if (OV5usbDevices* devices = Devices()) devices->RemoveOffline();
}

/*
 * Keeps the USB beltpack nodes in step with their radio settings. A DECT beltpack mirrors its
 * wireless client, which it finds by device id through the links. Info records create or set up
 * that client and copy its DECT region back into the node. Front-end edits of the name or region
 * go to the client and arm a programming cycle. OnUsbDeviceTimer drives that cycle until an info
 * record matches the client's blob or the attempts run out. A CBRS beltpack carries cloud settings
 * and one port node keyed "1"; InfoExtra writes both into programming, and each info TLV's records
 * are read back into them.
 */
#include "OV5usbBeltpacks.h"

#include <climits>
#include <cstring>

#include "OV5cloudSettings.h"
#include "OV5configContext.h"
#include "OVtlv.h"
#include "jsValues.h"

// ---- OV5usbDeviceWBPbase ----

OV5usbDeviceWBPbase::OV5usbDeviceWBPbase(unsigned deviceKey, int deviceType, const char* deviceName)
    : OV5usbDevice(deviceKey, deviceType, deviceName) {
    jsObject* settings = AddChild(new jsObject("DectSettings", this));
    // The region may range from -1 to INT_MAX and starts at -1, its default, until HandleInfoTLV
    // copies a client's region in.
    m_DectRegion = settings->AddChild(new jsValue("DectRegion", settings, nullptr, -1, INT_MAX));
    m_DectRegion->SetDefault(-1);
    m_DectRegion->SetInt(-1);
}

OV5usbWirelessClient* OV5usbDeviceWBPbase::Client() {
    OV5usbLinks* links = Links();
    // There is no client without links, a client list and a nonzero device id; the id comes from
    // the beltpack's info records.
    if (links == nullptr || links->clients == nullptr || DeviceId() == 0) return nullptr;
    return links->clients->FindClient(DeviceId());
}

void OV5usbDeviceWBPbase::ArmProgramming() {
    m_ProgramCountdown = kProgramDelayMs;
    m_ProgramAttempts = kProgramAttempts;
}

void OV5usbDeviceWBPbase::StartProgramming() {
    if (Status() == kUsbConnected) ArmProgramming();
}

void OV5usbDeviceWBPbase::RefChanged(jsObject* /*source*/, bool /*deleted*/) {}

void OV5usbDeviceWBPbase::OnChanged(jsObject* origin) {
    OV5configContext* root = Root();
    // Edits that do not come from a front end are dropped, and so are edits made while a
    // programming cycle is pending.
    if (root == nullptr || !root->InFrontEndCommand() || m_ProgramCountdown != 0 || origin == nullptr) return;
    if (origin == NameNode()) {
        if (OV5usbWirelessClient* client = Client()) client->SetName(Name());
        // InfoProgram starts the base device's own send retries with the new name, and InfoExtra
        // adds the client's blob to them.
        InfoProgram();
    } else if (origin == m_DectRegion) {
        OV5usbWirelessClient* client = Client();
        if (client == nullptr) return;
        client->SetDectRegion(m_DectRegion->Get());
        // The client takes the region in any case, but a programming cycle is armed only while the
        // beltpack is connected.
        if (Status() == kUsbConnected) ArmProgramming();
    }
}

void OV5usbDeviceWBPbase::InfoExtra(OVtlv& programming) {
    if (OV5usbWirelessClient* client = Client()) client->GetBlob(programming);
}

void OV5usbDeviceWBPbase::OnUsbDeviceTimer(unsigned elapsedMs) {
    if (m_ProgramCountdown == 0) return;
    // Worked run: armed with 1000 ms and 3 attempts, sends happen at 1000, 11000 and 21000 ms, and
    // the timeout below comes at 31000 ms unless a matching blob arrives first. Time past zero is
    // not carried into the next countdown.
    if (elapsedMs < m_ProgramCountdown) {
        m_ProgramCountdown -= elapsedMs;
        return;
    }
    if (m_ProgramAttempts > 0) {
        InfoProgram();
        --m_ProgramAttempts;
        m_ProgramCountdown = kProgramAttemptMs;
        return;
    }
    m_ProgramCountdown = 0;
    m_ProgramAttempts = 0;
    // Once the attempts are spent, the cycle ends, the timeout error goes to the root and the
    // client refreshes its status.
    if (OV5configContext* root = Root()) root->ThrowError(OV5errorCode::kTimeout, this, std::string());
    if (OV5usbWirelessClient* client = Client()) client->UpdateStatus();
}

void OV5usbDeviceWBPbase::HandleInfoTLV(OVtlv& info) {
    OV5usbDevice::HandleInfoTLV(info);
    OV5configContext* root = Root();
    // A slave's clients are the master's.
    if (root == nullptr || root->FollowsMaster()) return;
    OV5usbLinks* links = Links();
    if (links == nullptr || links->clients == nullptr || DeviceId() == 0) return;
    OV5usbWirelessClient* client = Client();
    // With no cycle pending, the report is the beltpack's current state; while a cycle is pending,
    // it serves only to see whether the blob arrived.
    if (m_ProgramCountdown == 0) {
        if (client == nullptr) {
            client = links->clients->CreateClient(DeviceId(), DeviceType(), DeviceNameText(), Name(), info);
            if (client == nullptr) return;
        } else {
            client->Setup(info);
        }
        // Connection is announced once; OnDisconnect clears the flag, so the next info after it
        // announces the connection again.
        if (!m_ClientConnected) {
            m_ClientConnected = true;
            client->OnConnectUsbDevice(true, this);
        }
        m_DectRegion->SetInt(client->DectRegion());
    } else if (client != nullptr && client->CompareBlob(info)) {
        // The beltpack holds the client's pool data: programming is done.
        m_ProgramCountdown = 0;
        m_ProgramAttempts = 0;
        client->UpdateStatus();
    }
}

void OV5usbDeviceWBPbase::OnDisconnect() {
    if (m_ClientConnected) {
        m_ClientConnected = false;
        if (OV5usbWirelessClient* client = Client()) client->OnDisconnectUsbDevice(this);
    }
    // Dropping the countdown ends any pending cycle, so ProgrammingPending turns false.
    m_ProgramCountdown = 0;
}

OV5usbDeviceWBPZ::OV5usbDeviceWBPZ(unsigned deviceKey) : OV5usbDeviceWBPbase(deviceKey, kType, "Wireless beltpack Z") {}

// ---- OV5usbDeviceCBRS ----

OV5usbDeviceCBRS::OV5usbDeviceCBRS(unsigned deviceKey, int deviceType, const char* deviceName)
    : OV5usbDevice(deviceKey, deviceType, deviceName) {
    m_CloudSettings = AddChild(new OV5cloudSettings(this));
    m_Ports = AddChild(new jsObject("Ports", this));
}

void OV5usbDeviceCBRS::OnChanged(jsObject* origin) {
    // Only what a front end changes is programmed, in both models: the
    // settings the beltpack reports itself would otherwise be sent back to
    // it over and over.
    OV5configContext* root = Root();
    if (root == nullptr || !root->InFrontEndCommand() || origin == nullptr) return;
    // The name node, any node with a property address, and the ports node itself each start
    // programming.
    if (origin == NameNode() || origin->HasPropertyAddress() || origin == m_Ports) InfoProgram();
}

void OV5usbDeviceCBRS::InfoExtra(OVtlv& programming) {
    m_CloudSettings->ToTlv(programming, kCloudRecord);
    jsObject* port = m_Ports->FindChildByKey("1");
    // Port "1" is written only while it exists, is not deleted and has the remote connection
    // settings type.
    if (!port->IsEmpty() && !port->IsDeleted() && port->GetTypeName() == _jsTYPE_OV5remoteConnectionSettings)
        static_cast<OV5remoteConnectionSettings*>(port)->ToTlv(programming, static_cast<int>(kPortRecord));
}

void OV5usbDeviceCBRS::HandleInfoTLV(OVtlv& info) {
    OV5usbDevice::HandleInfoTLV(info);
    OVtlv records(info.Buffer(), info.Size());
    // Only port and cloud records are read here; records with other tags are skipped.
    while (records.Next()) {
        OVtlv record(records.Data(), records.Length());
        if (records.Tag() == kPortRecord) {
            jsObject* found = m_Ports->FindChildByKey("1");
            // A missing port "1", or one of another type, gets a new settings node added before
            // the record is read into it.
            OV5remoteConnectionSettings* port =
                !found->IsEmpty() && found->GetTypeName() == _jsTYPE_OV5remoteConnectionSettings
                    ? static_cast<OV5remoteConnectionSettings*>(found)
                    : m_Ports->AddChild(new OV5remoteConnectionSettings("1", m_Ports));
            port->FromTlv(record);
        } else if (records.Tag() == kCloudRecord) {
            m_CloudSettings->FromTlv(record);
        }
    }
}

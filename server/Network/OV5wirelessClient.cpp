// Wireless clients: the beltpacks that use the pools, on the network and on USB.
#include "OV5dectId.h"
#include "OV5device.h"
#include "OVtlv.h"
#include "OV5wireless.h"
#include "OV5wirelessSupport.h"
#include "jsValues.h"

using namespace ov5wireless;

namespace {

// Device type codes and the names used when a client has none, matched by AddIdentity.
constexpr OV5wirelessItem::DefaultName kClientNames[] = {{321, "Wireless beltpack Z"},
                                                         {322, "Wireless beltpack Z field"}};

}  // namespace

// ---------------------------------------------------------------------------
// Pool data of a client

OV5wirelessClientPool::OV5wirelessClientPool() : OV5wirelessPoolBase("poolData", _jsTYPE_OV5wirelessClientPool) {
    // rfId holds the text form of the IPUI, and is empty when the IPUI is zero.
    m_RfId = AddString(this, "rfId");
    m_DectRegion = AddValue(this, "DectRegion", -1);
}

void OV5wirelessClientPool::SetIpui(uint64_t ipui) {
    // Only the low 40 bits are kept. For example, 0xAB0102030405 becomes 0x0102030405.
    m_Ipui = ipui & 0xFFFFFFFFFFull;
    OV5dectId text("ipui");
    text = m_Ipui;
    m_RfId->SetString(m_Ipui != 0 ? text.Value().c_str() : "");
}

OV5_CLIENT_POOL_DATA OV5wirelessClientPool::ToClientRecord() const {
    OV5_CLIENT_POOL_DATA data;
    data.region = m_DectRegion->Get();
    data.connectionType = ConnectionType();
    data.pari = Pari();
    // hasName is always set here. CompareBlob may clear it before comparing.
    data.hasName = true;
    data.name = NameText();
    data.timestamp = Stamp();
    return data;
}

void OV5wirelessClientPool::SetClientRecord(const OV5_CLIENT_POOL_DATA& data) {
    m_DectRegion->SetInt(data.region);
    Set(m_ConnectionType, data.connectionType);
    *m_Pari = data.pari;
    // The name is overwritten only when the record carries one. The timestamp is narrowed to int.
    if (data.hasName) m_Name->SetString(data.name.c_str());
    m_Timestamp->SetInt(static_cast<int>(data.timestamp));
}

// Returns false when the device's record cannot be read. A name longer than the write limit is
// left out of the comparison on both sides. A shorter name is cut to the read limit before the
// records are compared with ==.
bool OV5wirelessClientPool::CompareBlob(OVtlv& info) const {
    OV5_CLIENT_POOL_DATA held;
    if (!OV5ReadClientPoolData(info, held)) return false;
    OV5_CLIENT_POOL_DATA own = ToClientRecord();
    // The device keeps what fits its field; a name it never got compares as written.
    if (own.name.size() > kOV5poolNameWriteLimit) own.hasName = false, own.name.clear();
    if (own.name.size() > kOV5poolNameReadLimit) own.name.resize(kOV5poolNameReadLimit);
    if (!own.hasName) held.hasName = false, held.name.clear();
    return own == held;
}

// ---------------------------------------------------------------------------
// Client

OV5wirelessClient::OV5wirelessClient(unsigned id, int type, const char* typeName, const char* name)
    : OV5wirelessItem(id, _jsTYPE_OV5wirelessClient),
      m_Device(this, &OV5wirelessClient::OnDeviceRef),
      m_UsbNode(this, &OV5wirelessClient::OnDeviceRef) {
    // Both device references report to OnDeviceRef, so a network or USB node going away updates
    // the same client.
    AddIdentity(type, name, kClientNames);
    m_TypeName = AddString(this, "typeName", typeName != nullptr ? typeName : "");
    m_DeviceId = AddValue(this, "deviceId", INT_MIN, INT_MAX);
    m_DeviceId->SetInt(static_cast<int>(id));
    m_UsbConnected = AddValue(this, "usbConnected", 0, 1);
    m_DectConnected = AddValue(this, "dectConnected", 0, 1);
    m_Antenna = AddString(this, "antenna");
    AddStatuses();
    m_PoolData = AddChild(new OV5wirelessClientPool());
    m_Program = AddValue(this, "Program", 0, 1);
}

OV5wirelessClient::~OV5wirelessClient() = default;

OV5device* OV5wirelessClient::Device() const {
    return m_Device.IsValid() && !m_Device.Get()->IsDeleted() ? dynamic_cast<OV5device*>(m_Device.Get()) : nullptr;
}

OV5usbDectBeltpack* OV5wirelessClient::Beltpack() const {
    if (m_Beltpack == nullptr) return nullptr;
    // A beltpack that is a node of the tree is followed by reference; one that is not is told to say goodbye.
    if (m_UsbNode.Get() != nullptr && (!m_UsbNode.IsValid() || m_UsbNode.Get()->IsDeleted())) return nullptr;
    return m_Beltpack;
}

void OV5wirelessClient::OnChanged(jsObject* origin) {
    jsObject::OnChanged(origin);
    // Unlike an access point, a client starts programming at once. StartProgram itself resets
    // Program or starts a countdown.
    if (origin == m_Program && m_Program->Get() == 1) {
        StartProgram();
    } else if (origin == m_Name) {
        CheckPools();
    }
}

void OV5wirelessClient::OnConnect(bool, OV5device* device) {
    if (device != nullptr) {
        m_Device.Assign(device);
        // The radio identity of the beltpack names the client in pool data.
        if (jsObject* rfid = device->FindChildByKey("DeviceProfile/Dect/rfid"); rfid != nullptr && !rfid->IsEmpty()) {
            unsigned char bytes[OV5dectId::kBytes];
            if (rfid->GetData(bytes, sizeof bytes) == OV5dectId::kBytes) {
                uint64_t ipui = 0;
                // The bytes are read most significant first, so 01 02 builds 0x0102. An identity
                // of zero is ignored, and the previous IPUI stays.
                for (unsigned char b : bytes) ipui = ipui << 8 | b;
                if (ipui != 0) m_PoolData->SetIpui(ipui);
            }
        }
    }
    UpdateStatus();
    CheckPools();
}

void OV5wirelessClient::SetName(const char* name) {
    if (name != nullptr && *name != 0) m_Name->SetString(name);
}

void OV5wirelessClient::SetName(const std::string& name) { SetName(name.c_str()); }

// Sets the antenna to the key of the first access point in the client's pool with the given radio
// part number. RPN 0, no pool, or no match clears it. The string is written only when it changes.
void OV5wirelessClient::UpdateConnectedAntenna(unsigned rpn) {
    std::string key;
    if (rpn != 0) {
        if (OV5wirelessPool* pool = GetPool()) {
            for (OV5wirelessPoolMember* member : pool->AccessPointMembers()->Members()) {
                auto* ap = jsCast<OV5wirelessAccessPoint>(member->Item());
                if (ap != nullptr && static_cast<unsigned>(ap->RadioPartNumber()->Get()) == rpn) {
                    key = ap->GetKey();
                    break;
                }
            }
        }
    }
    if (m_Antenna->Value() != key) m_Antenna->SetString(key.c_str());
}

void OV5wirelessClient::SetDectRegion(int region) { m_PoolData->DectRegion()->SetInt(region); }
int OV5wirelessClient::DectRegion() { return m_PoolData->DectRegion()->Get(); }

void OV5wirelessClient::Setup(OVtlv& info) {
    OV5_CLIENT_POOL_DATA data;
    // The record is applied only if it reads. The client joins a pool with the same PARI if one
    // exists, but unlike an access point it never creates one.
    if (OV5ReadClientPoolData(info, data)) m_PoolData->SetClientRecord(data);
    // A beltpack that carries a pool's identity belongs to that pool.
    if (OV5wirelessPools::CheckClientPari(data.pari))
        if (OV5wirelessPools* pools = ov5wireless::Pools(this))
            if (OV5wirelessPool* pool = pools->FindPoolByPari(data.pari); pool != nullptr) pool->AddClient(this);
    UpdateStatus();
    CheckPools();
}

void OV5wirelessClient::OnConnectUsbDevice(bool connected, OV5usbDectBeltpack* beltpack) {
    // A connect replaces the current beltpack. A disconnect with null or the current beltpack
    // clears it, and a disconnect naming another beltpack is ignored.
    if (connected && beltpack != nullptr) {
        m_Beltpack = beltpack;
        m_UsbNode.Assign(dynamic_cast<jsObject*>(beltpack));
    } else if (!connected && (beltpack == nullptr || beltpack == m_Beltpack)) {
        m_Beltpack = nullptr;
        m_UsbNode.Assign(nullptr);
    }
    UpdateStatus();
    CheckPools();
}

void OV5wirelessClient::OnDisconnectUsbDevice(OV5usbDectBeltpack* beltpack) { OnConnectUsbDevice(false, beltpack); }

void OV5wirelessClient::GetBlob(OVtlv& tlv) { OV5WriteClientPoolData(m_PoolData->ToClientRecord(), tlv); }

bool OV5wirelessClient::CompareBlob(OVtlv& info) { return m_PoolData->CompareBlob(info); }

void OV5wirelessClient::StartProgram() {
    // Without USB the beltpack cannot be programmed. Program stays 1 and a countdown starts, and
    // when it ends OnTimer resets Program to 0.
    if (m_UsbConnected->Get() == 0) {
        m_ProgramResetCountdown = OV5wirelessTiming::kClientProgramResetMs;
        UpdateStatus();
        return;
    }
    m_Program->SetInt(0);
    // An item in two or more pools is not programmed.
    if (GetPoolReferenceCount() >= 2) {
        ThrowError(this, OV5errorCode::kProgrammingFailed, "Item is in more than one pool");
    } else {
        if (OV5wirelessPool* pool = GetPool()) {
            const int region = m_PoolData->DectRegion()->Get();
            m_PoolData->SyncFromPool(*pool);
            // The region is the beltpack's own: the pool has none.
            m_PoolData->DectRegion()->SetInt(region);
        } else {
            const int region = m_PoolData->DectRegion()->Get();
            m_PoolData->Clear();
            m_PoolData->DectRegion()->SetInt(region);
        }
        // Without a live beltpack, the pool data is updated but nothing is programmed.
        if (OV5usbDectBeltpack* beltpack = Beltpack()) beltpack->StartProgramming();
    }
    UpdateStatus();
}

void OV5wirelessClient::OnTimer(unsigned elapsedMs) {
    if (DelayEnds(m_ProgramResetCountdown, elapsedMs)) m_Program->SetInt(0);
    UpdateStatus();
}

void OV5wirelessClient::UpdateStatus() {
    OV5usbDectBeltpack* beltpack = Beltpack();
    OV5device* device = Device();
    const bool usb = beltpack != nullptr;
    const bool dect = device != nullptr && device->Badge()->Get() != 1;
    Set(m_UsbConnected, usb ? 1 : 0);
    Set(m_DectConnected, dect ? 1 : 0);
    // Connection status is 3 with both links, 2 with DECT only, 1 with USB only and -1 with
    // neither. Pool status is 7 while the beltpack has programming pending, and otherwise the
    // membership status.
    Set(m_ConnectionStatus, dect && usb ? 3 : dect ? 2 : usb ? 1 : -1);
    Set(m_PoolStatus, beltpack != nullptr && beltpack->ProgrammingPending() ? 7 : MembershipStatus());
}

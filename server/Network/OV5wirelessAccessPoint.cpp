// Access points: statuses, and the reading and programming of their pool
// data over their device's link.
#include <algorithm>

#include "OV5dectId.h"
#include "OV5device.h"
#include "OV5wireless.h"
#include "OV5wirelessSupport.h"
#include "jsJson.h"
#include "jsValues.h"

using namespace ov5wireless;
using T = OV5wirelessTiming;

namespace {

constexpr OV5wirelessItem::DefaultName kAccessPointNames[] = {{898, "Antenna"}, {899, "Antenna N"}};

}  // namespace

// ---------------------------------------------------------------------------
// What access points and clients share

OV5wirelessItem::OV5wirelessItem(unsigned id, const char* typeName)
    : jsObject(OV5device::CreateKey(id).c_str(), nullptr, typeName), m_Id(id) {}

// Adds the myId, Name and deviceType values, so it must run before NameText or DeviceType read
// them. A null or empty name takes the first row of the defaults table whose type matches, or
// "unknown" if no row matches. For example, type 899 with no name gives "Antenna N", and type 5
// gives "unknown".
void OV5wirelessItem::AddIdentity(int type, const char* name, std::span<const DefaultName> defaults) {
    m_MyId = AddString(this, "myId", GetKey());
    std::string text = name != nullptr ? name : "";
    if (text.empty()) {
        const auto known =
            std::find_if(defaults.begin(), defaults.end(), [type](const DefaultName& row) { return row.type == type; });
        text = known != defaults.end() ? known->name : "unknown";
    }
    m_Name = AddString(this, "Name", text);
    m_DeviceType = AddValue(this, "deviceType", 0);
    m_DeviceType->SetInt(type);
}

// Both statuses start at -1. UpdateStatus also writes -1 for "not connected", and MembershipStatus
// returns it for "no pool".
void OV5wirelessItem::AddStatuses() {
    m_ConnectionStatus = AddValue(this, "connectionStatus", -100);
    m_ConnectionStatus->SetInt(-1);
    m_PoolStatus = AddValue(this, "poolStatus", -100);
    m_PoolStatus->SetInt(-1);
}

std::string OV5wirelessItem::NameText() const { return m_Name->Value(); }
int OV5wirelessItem::DeviceType() const { return m_DeviceType->Get(); }

// Finds pools by walking the references to this item. A reference counts only if its owner is a
// pool member that points back here and whose list's parent is a pool that is not deleted. Each
// pool is added once, even if the item is listed in it twice, and the order follows the reference
// chain.
std::vector<OV5wirelessPool*> OV5wirelessItem::Pools() const {
    std::vector<OV5wirelessPool*> pools;
    for (jsObjectRef* ref = GetFirstRef(); ref != nullptr; ref = ref->GetNext()) {
        auto* member = jsCast<OV5wirelessPoolMember>(ref->GetOwner());
        if (member == nullptr || member->Item() != this) continue;
        jsObject* list = member->GetParent();
        auto* pool = list != nullptr ? jsCast<OV5wirelessPool>(list->GetParent()) : nullptr;
        if (pool != nullptr && !pool->IsDeleted() && std::find(pools.begin(), pools.end(), pool) == pools.end())
            pools.push_back(pool);
    }
    return pools;
}

// Returns the first pool in reference order, or null when the item is in no pool.
OV5wirelessPool* OV5wirelessItem::GetPool() const {
    const auto pools = Pools();
    return pools.empty() ? nullptr : pools.front();
}

// Looks in the access point list or the client list, chosen by this item's type name. A member
// status of 1 in any of its pools counts as a warning.
bool OV5wirelessItem::HasMemberWarning() const {
    for (OV5wirelessPool* pool : Pools()) {
        OV5wirelessPoolMembers* list =
            GetTypeName() == _jsTYPE_OV5wirelessAccessPoint ? pool->AccessPointMembers() : pool->ClientMembers();
        if (OV5wirelessPoolMember* member = list->Find(const_cast<OV5wirelessItem*>(this));
            member != nullptr && member->Status()->Get() == 1)
            return true;
    }
    return false;
}

// The warning is checked first, so an item in a pool with a warning gives 1 even though it also
// has a pool. With no warning, no pool gives -1 and any pool gives 0.
int OV5wirelessItem::MembershipStatus() const {
    if (HasMemberWarning()) return 1;
    return GetPool() == nullptr ? -1 : 0;
}

// Re-evaluates the warnings of every pool that holds this item, for example after a rename or a
// connection change.
void OV5wirelessItem::CheckPools() {
    for (OV5wirelessPool* pool : Pools()) pool->CheckPoolWarnings();
}

// ---------------------------------------------------------------------------
// Pool data of an access point

OV5wirelessAccessPointPool::OV5wirelessAccessPointPool()
    : OV5wirelessPoolBase("poolData", _jsTYPE_OV5wirelessAccessPointPool) {
    m_DectRegion = AddValue(this, "DectRegion", -1);
}

// Builds the bytes that are programmed into the access point. If there are more access points or
// clients than the limits allow, it reports an error and returns an empty vector. Any access point
// with radio part number 0 also reports an error.
std::vector<unsigned char> OV5wirelessAccessPointPool::GetBlob() {
    const OV5_POOL_DATA data = ToRecord();
    if (data.accessPoints.size() > AccessPointLimit() || data.clients.size() > ClientLimit()) {
        ThrowError(this, OV5errorCode::kPoolMembership, "Max accesspoints overflowed");
        return {};
    }
    if (std::any_of(data.accessPoints.begin(), data.accessPoints.end(), [](const auto& ap) { return ap.rpn == 0; }))
        ThrowError(this, OV5errorCode::kPoolMembership, "RPN ERROR");
    // Encodes into a buffer of full capacity, then shrinks it to the length the encoder returns. A
    // returned length of 0 empties the vector.
    std::vector<unsigned char> bytes(kOV5poolDataCapacity);
    bytes.resize(OV5EncodePoolData(data, bytes));
    // A full pool with a long name is more than an access point holds.
    if (bytes.empty()) ThrowError(this, OV5errorCode::kPoolMembership, "Max accesspoints overflowed");
    return bytes;
}

// ---------------------------------------------------------------------------
// Access point

OV5wirelessAccessPoint::OV5wirelessAccessPoint(unsigned id, int type, const char* typeName, const char* name)
    : OV5wirelessItem(id, _jsTYPE_OV5wirelessAccessPoint), m_Device(this, &OV5wirelessAccessPoint::OnDeviceRef) {
    // The identity comes first. deviceId mirrors the id cast to int, RadioPartNumber is kept in
    // 0..255, and Program is a 0..1 trigger that OnChanged handles.
    AddIdentity(type, name, kAccessPointNames);
    m_DeviceId = AddValue(this, "deviceId", INT_MIN, INT_MAX);
    m_DeviceId->SetInt(static_cast<int>(id));
    m_TypeName = AddString(this, "typeName", typeName != nullptr ? typeName : "");
    m_Rpn = AddValue(this, "RadioPartNumber", 0, 255);
    AddStatuses();
    m_PoolData = AddChild(new OV5wirelessAccessPointPool());
    m_Program = AddValue(this, "Program", 0, 1);
}

OV5device* OV5wirelessAccessPoint::Device() const {
    // Returns a device only while the reference is valid and its target is not deleted.
    // dynamic_cast gives null if the target is not an OV5device.
    return m_Device.IsValid() && !m_Device.Get()->IsDeleted() ? dynamic_cast<OV5device*>(m_Device.Get()) : nullptr;
}

bool OV5wirelessAccessPoint::GetJsonChildren(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged,
                                             unsigned mask, int depth) {
    // The base children are always written. The device is appended only for full config output at
    // indent 0 with a nonzero depth. A positive depth is lowered by one for the nested call, and a
    // negative depth is passed on unchanged.
    bool written = OV5wirelessItem::GetJsonChildren(buffer, indent, changedOnly, clearChanged, mask, depth);
    OV5device* device = Device();
    // The antenna is hidden from the device list: its data is shown here, in
    // the compact text the front ends read (files keep the device list's own).
    if (device == nullptr || changedOnly || indent != 0 || (mask & kMaskConfig) == 0 || depth == 0) return written;
    if (written) buffer += ',';
    // The 10 is the length of the literal written here.
    buffer.AddString("\"Device\":{", 10);
    device->GetJsonChildren(buffer, 0, false, false, mask, depth > 0 ? depth - 1 : depth);
    buffer += '}';
    return true;
}

// Setting Program to 1 is a request. It is reset to 0 at once and a delay starts, and OnTimer runs
// SetupForProgram and StartProgram when the delay ends. A rename rechecks pool warnings.
void OV5wirelessAccessPoint::OnChanged(jsObject* origin) {
    jsObject::OnChanged(origin);
    if (origin == m_Program && m_Program->Get() == 1) {
        m_Program->SetInt(0);
        m_ProgramDelay = T::kProgramDelayMs;
    } else if (origin == m_Name) {
        CheckPools();
    }
}

void OV5wirelessAccessPoint::OnConnect(bool connected, OV5device* device) {
    // A null device keeps the previous reference. A read is attempted only on connect, and
    // StartRead may refuse it.
    if (device != nullptr) m_Device.Assign(device);
    UpdateStatus();
    if (connected) StartRead();
    CheckPools();
}

void OV5wirelessAccessPoint::SetName(const char* name) {
    // A null or empty name is ignored, so the current name stays.
    if (name != nullptr && *name != 0) m_Name->SetString(name);
}

void OV5wirelessAccessPoint::SetDectRegion(int region) { m_PoolData->DectRegion()->SetInt(region); }

uint64_t OV5wirelessAccessPoint::GetPari() const {
    OV5wirelessPool* pool = GetPool();
    // The radio part number is ORed into the pool's PARI, and with no pool the result is the
    // number alone. For example, RPN 3 with pool PARI 0x1200 gives 0x1203.
    return static_cast<uint64_t>(m_Rpn->Get()) | (pool != nullptr ? pool->Pari() : 0);
}

void OV5wirelessAccessPoint::RaiseError(OV5errorCode code, const std::string& text) { ThrowError(this, code, text); }

// A command sink on the parent list takes precedence. Otherwise the command goes straight to the
// device. The result is false when neither exists.
bool OV5wirelessAccessPoint::Send(unsigned command, const std::vector<unsigned char>& data) {
    auto* list = jsCast<OV5wirelessAccessPoints>(GetParent());
    if (list != nullptr && list->CommandSink() != nullptr)
        return list->CommandSink()->SendToDevice(*this, command, data);
    OV5device* device = Device();
    return device != nullptr && device->SendCommand(command, data.data(), static_cast<unsigned>(data.size()));
}

// ---- reading ----

bool OV5wirelessAccessPoint::StartRead() {
    // Refuses while following a master, without a device, or while programming is pending or
    // delayed, so a read never overlaps programming. The first request goes out from OnTimer once
    // Tick reports kSend.
    if (FollowsMaster(this) || Device() == nullptr || ProgramPending() || m_ProgramDelay != 0) return false;
    // The pool data it holds stays until the read has brought the new one.
    m_ReadTransfer.bytes.clear();
    m_ReadTransfer.bytes.reserve(kOV5poolDataCapacity);
    m_ReadTransfer.Start(T::kFirstReadMs);
    UpdateStatus();
    return true;
}

void OV5wirelessAccessPoint::SendReadRequest() {
    m_ReadTransfer.Sent();
    // Asks for the data at the current offset, truncated to 16 bits.
    Send(kOV5poolReadCommand, OV5EncodePoolReadRequest(static_cast<uint16_t>(m_ReadTransfer.offset)));
}

void OV5wirelessAccessPoint::EndRead() {
    m_ReadTransfer.End();
    UpdateStatus();
}

// Answers are ignored when no read is active or when they do not decode. An offset other than the
// one requested makes the transfer send the same request again.
void OV5wirelessAccessPoint::OnReadAnswer(const unsigned char* data, unsigned length) {
    OV5_POOL_READ_ANSWER answer;
    if (!m_ReadTransfer.active) return;
    if (!OV5DecodePoolReadAnswer({data, length}, answer)) return;
    if (answer.offset != m_ReadTransfer.offset) {
        m_ReadTransfer.Again();
        return;
    }
    // An answer with no data ends the read. Collected bytes that decode replace the pool data, and
    // no bytes at all clear it. Bytes that fail to decode leave the current pool data as it was.
    if (answer.data.empty()) {
        std::vector<unsigned char> bytes = std::move(m_ReadTransfer.bytes);
        EndRead();
        OV5_POOL_DATA pool;
        if (!bytes.empty() && OV5DecodePoolData(bytes, pool))
            Setup(pool);
        else if (bytes.empty())
            m_PoolData->Clear();
        CheckPools();
        return;
    }
    if (m_ReadTransfer.bytes.size() + answer.data.size() > kOV5poolDataCapacity) {
        // More than pool data can be: the device's data cannot be trusted.
        EndRead();
        RaiseError(OV5errorCode::kReadingFailed, "Reading failed");
        return;
    }
    // Advancing by the received size makes the next request ask for the bytes that follow.
    m_ReadTransfer.bytes.insert(m_ReadTransfer.bytes.end(), answer.data.begin(), answer.data.end());
    m_ReadTransfer.Advance(static_cast<unsigned>(answer.data.size()));
}

// Replaces the pool data with the decoded record. A PARI of 0 means the access point holds no
// pool, so only the status changes.
void OV5wirelessAccessPoint::Setup(const OV5_POOL_DATA& data) {
    m_PoolData->Clear();
    m_PoolData->SetBlob(data);
    if (m_PoolData->Pari() == 0) {
        UpdateStatus();
        return;
    }
    OV5wirelessPools* pools = ov5wireless::Pools(this);
    if (pools == nullptr) return;
    // A known PARI refreshes that pool's members from this data. An unknown PARI creates a pool
    // named after this access point, which then joins it.
    OV5wirelessPool* pool = pools->FindPoolByPari(m_PoolData->Pari());
    if (pool != nullptr)
        pool->CopyMembersFrom(*m_PoolData);
    else
        pool = pools->CreatePool(*m_PoolData, NameText());
    if (pool != nullptr) pool->AddAccessPoint(this);
    UpdateStatus();
}

// ---- programming ----

void OV5wirelessAccessPoint::SetupForProgram() {
    // Keeps the current radio part number if the pool accepts it. Otherwise it takes the lowest
    // number from 1 to the pool's maximum that is accepted. For example, with a maximum of 3 and
    // numbers 1 and 2 taken, it picks 3.
    OV5wirelessPool* pool = GetPool();
    if (pool == nullptr) return;
    const unsigned rpn = static_cast<unsigned>(m_Rpn->Get());
    if (pool->CheckRadioPartNumber(this, rpn)) return;
    for (unsigned candidate = 1; candidate <= pool->GetMaxRadioPartNumber(); ++candidate) {
        if (pool->CheckRadioPartNumber(this, candidate)) {
            m_Rpn->SetInt(static_cast<int>(candidate));
            pool->CheckPoolWarnings();
            return;
        }
    }
    RaiseError(OV5errorCode::kPoolMembership, "No RPN available");
}

void OV5wirelessAccessPoint::StartProgram() {
    // With a pool, the data is copied from it, and a radio part number of 0 stops programming.
    OV5wirelessPool* pool = GetPool();
    if (pool != nullptr) {
        m_PoolData->SyncFromPool(*pool);
        if (m_Rpn->Get() == 0) {
            RaiseError(OV5errorCode::kPoolMembership, "No RPN setup");
            UpdateStatus();
            return;
        }
    } else {
        // With no pool, the pool data is cleared. If the connection status is -1 or 0, the item
        // deletes itself instead of programming, so callers must check IsDeleted.
        m_PoolData->Clear();
        const int connection = m_ConnectionStatus->Get();
        if (connection == -1 || connection == 0) {
            Delete();
            return;
        }
    }
    std::vector<unsigned char> bytes = m_PoolData->GetBlob();
    // No transfer starts if GetBlob returned nothing or there is no device.
    if (!bytes.empty() && Device() != nullptr) {
        m_ProgramTransfer.bytes = std::move(bytes);
        // A length of 0 means nothing is advanced until the first chunk has been sent.
        m_ChunkLength = 0;
        m_ProgramTransfer.Start(T::kFirstChunkMs);
    }
    UpdateStatus();
}

void OV5wirelessAccessPoint::SendChunk() {
    m_ProgramTransfer.Sent();
    const std::vector<unsigned char>& bytes = m_ProgramTransfer.bytes;
    const unsigned size = static_cast<unsigned>(bytes.size());
    const unsigned offset = m_ProgramTransfer.offset;
    // Sends at most kOV5poolChunkBytes from the offset, and an offset at or past the end sends an
    // empty chunk. For example, with 100 bytes and a 64-byte limit, offset 64 sends 36 bytes and
    // offset 100 sends none.
    m_ChunkLength = std::min(kOV5poolChunkBytes, size - std::min(size, offset));
    Send(kOV5poolProgramCommand,
         OV5EncodePoolProgramChunk(static_cast<uint16_t>(offset), std::span<const unsigned char>(bytes).subspan(
                                                                      std::min(size, offset), m_ChunkLength)));
}

void OV5wirelessAccessPoint::EndProgram() {
    m_ProgramTransfer.End();
    UpdateStatus();
}

void OV5wirelessAccessPoint::OnProgramAnswer(const unsigned char* data, unsigned length) {
    OV5_POOL_PROGRAM_ANSWER answer;
    if (!OV5DecodePoolProgramAnswer({data, length}, answer)) return;
    // An answer at the read-request offset ends programming and starts a read, even when no
    // programming transfer is active.
    if (answer.offset == kOV5poolReadRequestOffset) {
        EndProgram();
        StartRead();
        return;
    }
    if (!m_ProgramTransfer.active) return;
    if (answer.offset != m_ProgramTransfer.offset) {
        m_ProgramTransfer.Again();
        return;
    }
    // After the last data chunk is acknowledged, the offset reaches the end and the empty closing
    // chunk goes out. A result of 0 then means success, while a result of 0 before the end means
    // failure. A nonzero result advances by the last chunk's length, or resends when already at
    // the end.
    const bool atEnd = m_ProgramTransfer.offset >= m_ProgramTransfer.bytes.size();
    if (answer.result == 0) {
        if (atEnd) {
            EndProgram();
            CheckPools();
        } else {
            EndProgram();
            RaiseError(OV5errorCode::kProgrammingFailed, "Programming failed");
        }
        return;
    }
    if (atEnd) {
        m_ProgramTransfer.Again();
        return;
    }
    m_ProgramTransfer.Advance(m_ChunkLength);
}

bool OV5wirelessAccessPoint::OnDeviceData(unsigned command, const unsigned char* data, unsigned length) {
    // While following a master, every command counts as handled and is dropped. Null data is
    // treated as length 0. Commands other than the two pool commands return false.
    if (FollowsMaster(this)) return true;
    if (data == nullptr) length = 0;
    if (command == kOV5poolReadCommand)
        OnReadAnswer(data, length);
    else if (command == kOV5poolProgramCommand)
        OnProgramAnswer(data, length);
    else
        return false;
    return true;
}

// ---- timers and statuses ----

void OV5wirelessAccessPoint::OnTimer(unsigned elapsedMs) {
    // When the program delay ends, an item in two or more pools gets an error instead of being
    // programmed. StartProgram may delete this object, so the method returns before touching it
    // again.
    if (DelayEnds(m_ProgramDelay, elapsedMs)) {
        if (GetPoolReferenceCount() >= 2) {
            RaiseError(OV5errorCode::kAccessPointInSeveralPools, "Item is in more than one pool");
        } else {
            SetupForProgram();
            StartProgram();
            if (IsDeleted()) return;
        }
        // The first chunk's wait starts now.
        UpdateStatus();
        return;
    }
    using Due = OV5wirelessTransfer::Due;
    // Programming is served before reading in each tick. kGiveUp ends the transfer with an error,
    // and kSend sends the next request or chunk.
    if (m_ProgramTransfer.active) {
        const Due due = m_ProgramTransfer.Tick(elapsedMs);
        if (due == Due::kGiveUp) {
            EndProgram();
            RaiseError(OV5errorCode::kTimeout, "");
        } else if (due == Due::kSend) {
            SendChunk();
        }
    } else if (m_ReadTransfer.active) {
        // Reading and programming never run together: reads wait for programming.
        const Due due = m_ReadTransfer.Tick(elapsedMs);
        if (due == Due::kGiveUp) {
            EndRead();
            RaiseError(OV5errorCode::kReadingFailed, "Reading failed");
        } else if (due == Due::kSend) {
            SendReadRequest();
        }
    }
    UpdateStatus();
}

void OV5wirelessAccessPoint::UpdateStatus() {
    OV5device* device = Device();
    // The connection is shown as 4 when a device is present whose Badge value is not 1, and as -1
    // otherwise.
    const bool connected = device != nullptr && device->Badge()->Get() != 1;
    Set(m_ConnectionStatus, connected ? 4 : -1);
    int poolStatus = 0;
    jsObject* radio = device != nullptr ? device->FindChildByKey("Dect/status") : nullptr;
    // Checked in order of precedence: a nonzero first value in the device's "Dect/status" gives 7,
    // programming or its delay gives 6, and reading gives 10. Otherwise the membership status is
    // used: -1, 0 or 1.
    if (radio != nullptr && !radio->IsEmpty() && radio->GetInt(0) != 0)
        poolStatus = 7;
    else if (m_ProgramTransfer.active || m_ProgramDelay != 0)
        poolStatus = 6;
    else if (m_ReadTransfer.active)
        poolStatus = 10;
    else
        poolStatus = MembershipStatus();
    Set(m_PoolStatus, poolStatus);
}

/*
 * Keeps the wireless pools, access points and clients of the configuration as tree nodes. Each
 * pool is keyed by its PARI in hexadecimal and holds a name, a PARI, a connection type, a
 * timestamp and two lists of members. Each member watches its device and deletes itself, informing
 * the pool, when the device goes. Each device also carries pool data of its own. CheckPoolWarnings
 * compares that data with the pool, checks limits, radio part numbers and regions, and from this
 * sets member, device and pool statuses. The collections create devices by id, treat a null JSON
 * value as a delete request, and run timers unless the server follows a master.
 */
#include "OV5wireless.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "OV5dectId.h"
#include "OV5device.h"
#include "OV5hex.h"
#include "OV5network.h"
#include "OV5wirelessSupport.h"
#include "jsChildren.h"
#include "jsValues.h"

// Type names given to the nodes of each class below through their constructors.
const char* const _jsTYPE_OV5wirelessPools = "OV5wirelessPools";
const char* const _jsTYPE_OV5wirelessPool = "OV5wirelessPool";
const char* const _jsTYPE_OV5wirelessAccessPointPool = "OV5wirelessAccessPointPool";
const char* const _jsTYPE_OV5wirelessClientPool = "OV5wirelessClientPool";
const char* const _jsTYPE_OV5wirelessPoolMembers = "OV5wirelessPoolMembers";
const char* const _jsTYPE_OV5wirelessPoolMember = "OV5wirelessPoolMember";
const char* const _jsTYPE_OV5wirelessAccessPoints = "OV5wirelessAccessPoints";
const char* const _jsTYPE_OV5wirelessAccessPoint = "OV5wirelessAccessPoint";
const char* const _jsTYPE_OV5wirelessClients = "OV5wirelessClients";
const char* const _jsTYPE_OV5wirelessClient = "OV5wirelessClient";

using namespace ov5wireless;

namespace ov5wireless {

// False when the node has no configuration root.
bool FollowsMaster(jsObject* node) {
    OV5configContext* root = ConfigRootOf(node);
    return root != nullptr && root->FollowsMaster();
}

bool HeldByMaster(jsObject* node) {
    if (!FollowsMaster(node)) return false;
    OV5configContext* root = ConfigRootOf(node);
    // The root is known to be non-null here, because FollowsMaster returned true.
    auto* network = jsCast<OV5network>(root->FindChildByKey("Network"));
    // A missing network node counts as held, just like a hold-off of zero.
    return network == nullptr || network->HoldOff() == 0;
}

// Writes only when the value differs and reports whether it changed; callers use the result to
// detect transitions and to avoid needless change notifications.
bool Set(jsValue* value, int v) {
    if (value->Get() == v) return false;
    value->SetInt(v);
    return true;
}

}  // namespace ov5wireless

namespace {

// The PARI a pool key names: its first ten characters as hexadecimal digits, others counting as 0.
uint64_t PariFromKey(const char* key) {
    uint64_t pari = 0;
    bool ended = false;
    for (int i = 0; i < 10; ++i) {
        // Once a NUL is met, every later position reads as 0 without touching the string, so a
        // short key is not read past its end.
        const char c = ended ? '\0' : key[i];
        ended = c == 0;
        // A digit value below zero counts as 0. For example, "1A" gives digits 1, A and then eight
        // zeros: 0x1A00000000.
        pari = pari << 4 | static_cast<uint64_t>(std::max(OV5hexDigit(c), 0));
    }
    return pari;
}

std::string PariKey(uint64_t pari) {
    char key[16];
    // Ten zero-padded uppercase digits of the low 40 bits, so PariFromKey reads the key back: 0x1A
    // gives "000000001A".
    std::snprintf(key, sizeof key, "%010llX", static_cast<unsigned long long>(pari & 0xFFFFFFFFFFull));
    return key;
}

int RegionOf(jsObject* item) {
    // Devices of other types report region 0, which the region check treats as not known.
    if (auto* ap = jsCast<OV5wirelessAccessPoint>(item)) return ap->PoolData()->DectRegion()->Get();
    if (auto* client = jsCast<OV5wirelessClient>(item)) return client->PoolData()->DectRegion()->Get();
    return 0;
}

bool ItemConnected(jsObject* item) {
    // An access point counts as connected only at status 4, a client at any positive status.
    if (auto* ap = jsCast<OV5wirelessAccessPoint>(item)) return ap->ConnectionStatus()->Get() == 4;
    if (auto* client = jsCast<OV5wirelessClient>(item)) return client->ConnectionStatus()->Get() > 0;
    return false;
}

// A device id from a collection key (eight hexadecimal digits); 0 when it is none.
unsigned IdFromKey(const char* key) {
    // For example, "0012AB34" gives 0x0012AB34; "0012AB3G" stops early and gives 0, as does any
    // key that is not eight characters long.
    if (key == nullptr || std::strlen(key) != 8) return 0;
    char* end = nullptr;
    const unsigned long id = std::strtoul(key, &end, 16);
    return end != nullptr && *end == 0 ? static_cast<unsigned>(id) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Members

OV5wirelessPoolMember::OV5wirelessPoolMember(jsObject* item)
    : jsObject(item->GetKey(), nullptr, _jsTYPE_OV5wirelessPoolMember),
      m_Item(this, &OV5wirelessPoolMember::OnItemChanged) {
    // The status is set by CheckPoolWarnings: 0 when the member is fine, 1 when it has a warning.
    m_Status = AddValue(this, "status", -10, 10);
    AddString(this, "id", item->GetKey());
    // From here on, changes of the item call OnItemChanged.
    m_Item.Assign(item);
}

jsObject* OV5wirelessPoolMember::Item() const {
    // Null once the watch is lost, the item is deleted, or this member itself is deleted, so
    // Members never lists a member that has gone.
    return m_Item.IsValid() && !m_Item.Get()->IsDeleted() && !IsDeleted() ? m_Item.Get() : nullptr;
}

void OV5wirelessPoolMember::OnItemChanged(jsObject*, bool deleted) {
    // Only the item's deletion matters, and only once.
    if (!deleted || IsDeleted()) return;
    Delete();
    // A pool hears of a member that went as of one it lost.
    jsObject* list = GetParent();
    // The pool is the grandparent: pool, then member list, then member.
    if (auto* pool = list != nullptr ? jsCast<OV5wirelessPool>(list->GetParent()) : nullptr) {
        pool->CheckPoolWarnings();
        // Only access point lists trigger the orphan check, matching RemoveAccessPoint; losing a
        // client never deletes a pool.
        if (jsCast<OV5wirelessPoolMembers>(list)->ForAccessPoints()) pool->DeleteIfOrphaned();
    }
}

OV5wirelessPoolMembers::OV5wirelessPoolMembers(const char* key, bool accessPoints)
    : jsObject(key, nullptr, _jsTYPE_OV5wirelessPoolMembers), m_AccessPoints(accessPoints) {}

// Skips children of other types and members whose Item() is null, so deleted members linger in the
// tree but are never counted here.
std::vector<OV5wirelessPoolMember*> OV5wirelessPoolMembers::Members() const {
    std::vector<OV5wirelessPoolMember*> members;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext())
        if (auto* member = jsCast<OV5wirelessPoolMember>(child); member != nullptr && member->Item() != nullptr)
            members.push_back(member);
    return members;
}

OV5wirelessPoolMember* OV5wirelessPoolMembers::Find(jsObject* item) const {
    for (OV5wirelessPoolMember* member : Members())
        if (member->Item() == item) return member;
    return nullptr;
}

bool OV5wirelessPoolMembers::Add(jsObject* item) {
    if (item == nullptr || item->IsDeleted()) return false;
    // A duplicate is reported as success without adding anything.
    if (Find(item) != nullptr) return true;
    if (Count() >= kLimit) return false;
    // A member being deleted under the same key goes first, so keys stay unique.
    if (jsObject* old = FindDirectChild(this, item->GetKey())) delete RemoveChild(old);
    AddChild(new OV5wirelessPoolMember(item));
    return true;
}

bool OV5wirelessPoolMembers::Remove(jsObject* item) {
    OV5wirelessPoolMember* member = Find(item);
    if (member == nullptr) return false;
    // The member is only marked deleted; Add frees it later when the same key returns.
    member->Delete();
    return true;
}

void OV5wirelessPoolMembers::Clear() {
    for (OV5wirelessPoolMember* member : Members()) member->Delete();
}

void OV5wirelessPoolMembers::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) {
        const char* key = m->name.GetString();
        // Keys must be device ids; others are skipped.
        const unsigned id = IdFromKey(key);
        if (id == 0) continue;
        jsObject* item = nullptr;
        if (m_AccessPoints) {
            // A referenced device that does not exist yet is created without type or name; when
            // its collection is missing, the entry is skipped.
            if (auto* aps = AccessPoints(this)) item = aps->CreateAccessPoint(id, 0, "", "");
        } else if (auto* clients = Clients(this)) {
            item = clients->CreateClient(id, 0, "", "", nullptr);
        }
        if (item == nullptr) continue;
        // A pool checks what joins or leaves it; pool data held by a device takes what it is told.
        auto* pool = jsCast<OV5wirelessPool>(GetParent());
        // A null value removes the device. In a pool this goes through the pool, so errors are
        // reported and warnings and orphaning are checked.
        if (m->value.IsNull()) {
            if (pool == nullptr)
                Remove(item);
            else if (auto* ap = jsCast<OV5wirelessAccessPoint>(item))
                pool->RemoveAccessPoint(ap);
            else if (auto* client = jsCast<OV5wirelessClient>(item))
                pool->RemoveClient(client);
            continue;
        }
        bool added = false;
        if (pool == nullptr)
            added = Add(item);
        else if (auto* ap = jsCast<OV5wirelessAccessPoint>(item))
            added = pool->AddAccessPoint(ap);
        else if (auto* client = jsCast<OV5wirelessClient>(item))
            added = pool->AddClient(client);
        // The status from the JSON is applied only to a member that the add accepted.
        if (!added) continue;
        if (OV5wirelessPoolMember* member = Find(item); member != nullptr && m->value.IsObject())
            if (auto s = m->value.FindMember("status"); s != m->value.MemberEnd() && s->value.IsInt())
                Set(member->Status(), s->value.GetInt());
    }
}

// ---------------------------------------------------------------------------
// Pool data in common

OV5wirelessPoolBase::OV5wirelessPoolBase(const char* key, const char* typeName) : jsObject(key, nullptr, typeName) {
    // The key doubles as myId, and PariFromKey derives the PARI from it.
    m_MyId = AddString(this, "myId", key);
    m_Name = AddString(this, "Name");
    m_Pari = AddChild(new OV5dectId("pari", this));
    *m_Pari = PariFromKey(key);
    m_ConnectionType = AddValue(this, "ConnectionType", 0);
    // Starts empty; IsClear treats a zero stamp as clear.
    m_Timestamp = AddChild(new OV5timeStamp("Timestamp", this, OV5timeStamp::EmptyTimeStamp()));
    m_AccessPoints = AddChild(new OV5wirelessPoolMembers("WirelessAccessPointsArray", true));
    m_Clients = AddChild(new OV5wirelessPoolMembers("WirelessClientsArray", false));
}

uint64_t OV5wirelessPoolBase::Pari() const { return m_Pari->GetValue(); }
int OV5wirelessPoolBase::ConnectionType() const { return m_ConnectionType->Get(); }
OV_TIMESTAMP OV5wirelessPoolBase::Stamp() const { return m_Timestamp->Get(); }
std::string OV5wirelessPoolBase::NameText() const { return m_Name->Value(); }

int OV5wirelessPoolBase::ConnectionTypeOf(uint64_t pari) {
    // A nonzero nibble at bits 36 to 39 gives type 2. Otherwise the 17 bits from bit 19 are
    // compared with the constant for type 1. For example, 0x1000000000 gives 2.
    if (((pari >> 36) & 0xF) != 0) return 2;
    if (((pari >> 19) & 0x1FFFF) == 0x6CE1) return 1;
    return 0;
}

// Reads only bits 36 to 38 of the PARI; the two limits below go by the stored connection type
// instead.
unsigned OV5wirelessPoolBase::GetMaxRadioPartNumber() const { return ((Pari() >> 36) & 7) == 1 ? 250 : 7; }
unsigned OV5wirelessPoolBase::AccessPointLimit() const { return ConnectionType() == 2 ? 250 : 7; }
unsigned OV5wirelessPoolBase::ClientLimit() const { return ConnectionType() == 2 ? 250 : 4; }

OV5_POOL_DATA OV5wirelessPoolBase::ToRecord() const {
    OV5_POOL_DATA data;
    data.hasName = true;
    data.name = NameText();
    data.hasPari = true;
    data.pari = Pari();
    data.hasTimestamp = true;
    data.timestamp = Stamp();
    // Members whose item is not of the list's device type are left out of the record.
    for (OV5wirelessPoolMember* member : m_AccessPoints->Members()) {
        auto* ap = jsCast<OV5wirelessAccessPoint>(member->Item());
        if (ap == nullptr) continue;
        data.accessPoints.push_back({ap->NameText(), static_cast<uint8_t>(ap->RadioPartNumber()->Get()),
                                     static_cast<uint16_t>(ap->DeviceType()), ap->Id()});
    }
    for (OV5wirelessPoolMember* member : m_Clients->Members()) {
        auto* client = jsCast<OV5wirelessClient>(member->Item());
        if (client == nullptr) continue;
        data.clients.push_back(
            {client->NameText(), client->Ipui(), static_cast<uint16_t>(client->DeviceType()), client->Id()});
    }
    return data;
}

// Only the fields the record flags are applied.
void OV5wirelessPoolBase::SetBlob(const OV5_POOL_DATA& data) {
    if (data.hasName) m_Name->SetString(data.name.c_str());
    if (data.hasPari) {
        *m_Pari = data.pari;
        // Setting the PARI also sets the connection type derived from it.
        Set(m_ConnectionType, ConnectionTypeOf(data.pari));
    }
    if (data.hasTimestamp) m_Timestamp->SetInt(static_cast<int>(data.timestamp));
    if (auto* aps = AccessPoints(this)) {
        for (const OV5_POOL_ACCESS_POINT& record : data.accessPoints) {
            // Records with device id 0 are skipped.
            if (record.deviceId == 0) continue;
            OV5wirelessAccessPoint* ap =
                aps->CreateAccessPoint(record.deviceId, record.deviceType, "", record.name.c_str());
            if (ap == nullptr) continue;
            // The radio part number is applied even to an access point that existed already, and
            // Add skips the pool's region and warning checks.
            Set(ap->RadioPartNumber(), record.rpn);
            m_AccessPoints->Add(ap);
        }
    }
    // For connection type 0 the client list is replaced by the record's clients; access points are
    // always merged.
    if (ConnectionType() == 0) m_Clients->Clear();
    if (auto* clients = Clients(this)) {
        for (const OV5_POOL_CLIENT& record : data.clients) {
            if (record.deviceId == 0) continue;
            OV5wirelessClient* client =
                clients->CreateClient(record.deviceId, record.deviceType, "", record.name.c_str(), nullptr);
            if (client == nullptr) continue;
            // An IPUI that the client already has is kept.
            if (client->Ipui() == 0) client->PoolData()->SetIpui(record.ipui);
            m_Clients->Add(client);
        }
    }
}

bool OV5wirelessPoolBase::IsClear() const {
    return Pari() == 0 && ConnectionType() == 0 && Stamp() == 0 && m_AccessPoints->Count() == 0 &&
           m_Clients->Count() == 0;
}

// Timestamps and members are not compared, only the PARI, the connection type and the name.
bool OV5wirelessPoolBase::ComparePool(const OV5wirelessPoolBase& other) const {
    return Pari() == other.Pari() && ConnectionType() == other.ConnectionType() && NameText() == other.NameText();
}

void OV5wirelessPoolBase::SyncFromPool(const OV5wirelessPoolBase& pool) {
    m_Name->SetString(pool.NameText().c_str());
    *m_Pari = pool.Pari();
    Set(m_ConnectionType, pool.ConnectionType());
    m_Timestamp->SetInt(static_cast<int>(pool.Stamp()));
    // The members are replaced, not merged; Add can still refuse entries beyond the list limit.
    m_AccessPoints->Clear();
    m_Clients->Clear();
    for (OV5wirelessPoolMember* member : pool.AccessPointMembers()->Members()) m_AccessPoints->Add(member->Item());
    for (OV5wirelessPoolMember* member : pool.ClientMembers()->Members()) m_Clients->Add(member->Item());
}

void OV5wirelessPoolBase::Clear() {
    m_Name->SetString("");
    *m_Pari = uint64_t{0};
    Set(m_ConnectionType, 0);
    m_Timestamp->SetInt(0);
    m_AccessPoints->Clear();
    m_Clients->Clear();
}

// ---------------------------------------------------------------------------
// Pools of the configuration

OV5wirelessPool::OV5wirelessPool(const char* key) : OV5wirelessPoolBase(key, _jsTYPE_OV5wirelessPool) {
    // Both statuses start at -1 until UpdateStatus runs.
    m_PoolStatus = AddValue(this, "poolStatus", -1);
    m_ConnectionStatus = AddValue(this, "connectionStatus", -1);
    m_Temporary = AddValue(this, "Temporary", 0);
    m_Program = AddValue(this, "Program", 0, 1);
}

void OV5wirelessPool::OnChanged(jsObject* origin) {
    jsObject::OnChanged(origin);
    // Program works as a trigger: writing 1 resets it and starts programming. The reset writes 0,
    // so the change it causes does not trigger again.
    if (origin == m_Program && m_Program->Get() == 1) {
        m_Program->SetInt(0);
        StartProgram();
    } else if (origin == m_Name) {
        // A new name may settle or raise the warnings of any pool.
        if (auto* pools = jsCast<OV5wirelessPools>(GetParent()))
            for (OV5wirelessPool* pool : pools->Pools()) pool->CheckPoolWarnings();
    }
}

bool OV5wirelessPool::AddMember(OV5wirelessPoolMembers* list, jsObject* item, int region, const char* refusal) {
    // A member that is already present is accepted without the region check and without an error.
    if (list->Find(item) != nullptr) return true;
    if (CheckDifferentRegions(region)) {
        ThrowError(list, OV5errorCode::kRegionMismatch, "Dect regions do not match");
        return false;
    }
    // Add refuses a deleted item and a full list; the error carries the caller's text.
    if (!list->Add(item)) {
        ThrowError(list, OV5errorCode::kPoolMembership, refusal);
        return false;
    }
    CheckPoolWarnings();
    return true;
}

bool OV5wirelessPool::AddAccessPoint(OV5wirelessAccessPoint* accessPoint) {
    return AddMember(m_AccessPoints, accessPoint, accessPoint->PoolData()->DectRegion()->Get(),
                     "Could not insert an accesspoint");
}

bool OV5wirelessPool::AddClient(OV5wirelessClient* client) {
    return AddMember(m_Clients, client, client->PoolData()->DectRegion()->Get(), "Could not insert a client");
}

bool OV5wirelessPool::RemoveAccessPoint(OV5wirelessAccessPoint* accessPoint) {
    if (!m_AccessPoints->Remove(accessPoint)) {
        // Unlike RemoveClient, this error carries an empty message.
        ThrowError(m_AccessPoints, OV5errorCode::kPoolRemoveAccessPoint, "");
        return false;
    }
    CheckPoolWarnings();
    // Losing an access point can leave a private pool with nothing, so it may delete itself.
    DeleteIfOrphaned();
    return true;
}

bool OV5wirelessPool::RemoveClient(OV5wirelessClient* client) {
    if (!m_Clients->Remove(client)) {
        ThrowError(m_Clients, OV5errorCode::kPoolRemoveClient, "Could not remove a client");
        return false;
    }
    CheckPoolWarnings();
    return true;
}

// Goes through AddAccessPoint and AddClient, so region conflicts and full lists raise errors for
// each rejected member.
void OV5wirelessPool::CopyMembersFrom(const OV5wirelessPoolBase& data) {
    for (OV5wirelessPoolMember* member : data.AccessPointMembers()->Members())
        if (auto* ap = jsCast<OV5wirelessAccessPoint>(member->Item())) AddAccessPoint(ap);
    for (OV5wirelessPoolMember* member : data.ClientMembers()->Members())
        if (auto* client = jsCast<OV5wirelessClient>(member->Item())) AddClient(client);
}

bool OV5wirelessPool::CheckDifferentRegions(int region) const {
    // A negative region is one not known yet: it agrees with any.
    auto known = [](int r) { return r > 0; };
    std::vector<int> regions;
    for (OV5wirelessPoolMember* member : m_Clients->Members()) regions.push_back(RegionOf(member->Item()));
    for (OV5wirelessPoolMember* member : m_AccessPoints->Members()) regions.push_back(RegionOf(member->Item()));
    // Only positive regions count as known, so 0 is unknown as well. For example, region 0 with
    // members 3, -1 and 5 takes 3 first; 5 then differs and the result is true.
    int first = known(region) ? region : 0;
    for (int r : regions)
        if (first == 0 && known(r)) first = r;
    if (first == 0) return false;
    return std::any_of(regions.begin(), regions.end(), [&](int r) { return known(r) && r != first; });
}

bool OV5wirelessPool::CanDelete() const {
    // A pool of connection type 0 can always be deleted; other pools only while none of their
    // members is connected.
    if (ConnectionType() == 0) return true;
    for (OV5wirelessPoolMember* member : m_AccessPoints->Members())
        if (ItemConnected(member->Item())) return false;
    for (OV5wirelessPoolMember* member : m_Clients->Members())
        if (ItemConnected(member->Item())) return false;
    return true;
}

// Unlike CanDelete, this ignores clients and the connection type.
bool OV5wirelessPool::CanDeleteOTA() const {
    for (OV5wirelessPoolMember* member : m_AccessPoints->Members())
        if (ItemConnected(member->Item())) return false;
    return true;
}

void OV5wirelessPool::DeleteIfOrphaned() {
    // Only private pools (connection type 0) go away, and only when the server does not follow a
    // master and no access point is connected.
    if (IsDeleted() || ConnectionType() != 0 || FollowsMaster(this) || !CanDeleteOTA()) return;
    Delete();
}

void OV5wirelessPool::StartProgram() {
    if (ConnectionType() == 0) return;
    // Region 0 adds nothing of its own, so only the members are compared with each other.
    if (CheckDifferentRegions(0)) {
        ThrowError(this, OV5errorCode::kRegionMismatch, "Dect regions do not match");
        return;
    }
    for (OV5wirelessPoolMember* member : m_AccessPoints->Members()) {
        auto* ap = jsCast<OV5wirelessAccessPoint>(member->Item());
        if (ap == nullptr) continue;
        // Each access point is prepared before its own Program child is set to 1.
        ap->SetupForProgram();
        ap->FindChildByKey("Program")->SetInt(1);
    }
}

bool OV5wirelessPool::CheckRadioPartNumber(const OV5wirelessAccessPoint* accessPoint, unsigned rpn) const {
    // For example, with a maximum of 7, the values 0 and 8 are refused, as is any number another
    // access point of the pool already uses.
    if (rpn == 0 || rpn > GetMaxRadioPartNumber()) return false;
    for (OV5wirelessPoolMember* member : m_AccessPoints->Members()) {
        auto* other = jsCast<OV5wirelessAccessPoint>(member->Item());
        if (other != nullptr && other != accessPoint && static_cast<unsigned>(other->RadioPartNumber()->Get()) == rpn)
            return false;
    }
    return true;
}

void OV5wirelessPool::UpdateStatus() {
    const auto aps = m_AccessPoints->Members();
    const auto clients = m_Clients->Members();
    // 0 when the pool is empty. 5 only when every access point is at 4 and every client at 2 or 3.
    // Otherwise -1.
    int connection = aps.empty() && clients.empty() ? 0 : 5;
    for (OV5wirelessPoolMember* member : aps)
        if (auto* ap = jsCast<OV5wirelessAccessPoint>(member->Item()); ap && ap->ConnectionStatus()->Get() != 4)
            connection = -1;
    for (OV5wirelessPoolMember* member : clients)
        if (auto* client = jsCast<OV5wirelessClient>(member->Item())) {
            const int status = client->ConnectionStatus()->Get();
            if (status != 2 && status != 3) connection = -1;
        }
    Set(m_ConnectionStatus, connection);
    // The error is raised only when the pool status changes to 1, so a warning that stays set is
    // reported once.
    const bool raised = Set(m_PoolStatus, m_Warning ? 1 : 0) && m_Warning;
    if (raised) ThrowError(this, OV5errorCode::kPoolError, "One or more devices in this pool have an error");
}

void OV5wirelessPool::CheckPoolWarnings() {
    // Device UpdateStatus calls can lead back here; the flag stops a nested pass.
    if (IsDeleted() || m_InWarnings) return;
    // Pools held by a master and private pools are not checked, and their statuses stay as they
    // were.
    if (HeldByMaster(this) || ConnectionType() == 0) return;
    // Members' statuses call back here; one pass at a time.
    m_InWarnings = true;
    // A local copy: the newest stamp seen is carried from the clients into the access point pass
    // and is never written back to the pool.
    OV_TIMESTAMP stamp = Stamp();
    bool warning = false;

    const auto clients = m_Clients->Members();
    // Over the limit, every client is flagged and the per-client checks are skipped.
    if (clients.size() > ClientLimit()) {
        for (OV5wirelessPoolMember* member : clients) Set(member->Status(), 1);
        warning = true;
    } else {
        for (OV5wirelessPoolMember* member : clients) {
            auto* client = jsCast<OV5wirelessClient>(member->Item());
            if (client == nullptr) continue;
            const OV5wirelessClientPool& data = *client->PoolData();
            const OV_TIMESTAMP t = data.Stamp();
            int status = 0;
            // For example, with pool stamp 0 and clients stamped 100 and 90, the first sets the
            // stamp to 100 with status 0. The second then differs and passes only if its data is
            // clear or matches the pool.
            if (t == stamp) {
                status = 0;
            } else if (stamp == 0) {
                stamp = t;
            } else {
                status = data.IsClear() || data.ComparePool(*this) ? 0 : 1;
                stamp = std::max(stamp, t);
            }
            // A device referenced by more than one pool is flagged when its own PARI is not this
            // pool's.
            if (client->GetPoolReferenceCount() > 1 && data.Pari() != Pari()) status = 1;
            Set(member->Status(), status);
            warning = warning || status == 1;
        }
    }

    const auto aps = m_AccessPoints->Members();
    const bool tooManyAccessPoints = aps.size() > AccessPointLimit();
    if (tooManyAccessPoints) {
        for (OV5wirelessPoolMember* member : aps) Set(member->Status(), 1);
    } else {
        const unsigned clientCount = static_cast<unsigned>(clients.size());
        for (OV5wirelessPoolMember* member : aps) {
            auto* ap = jsCast<OV5wirelessAccessPoint>(member->Item());
            if (ap == nullptr) continue;
            const OV5wirelessAccessPointPool& data = *ap->PoolData();
            const OV_TIMESTAMP t = data.Stamp();
            int status = 0;
            if (t != stamp) {
                stamp = std::max(stamp, t);
                // Here a zero stamp on the access point also passes, which the client pass does
                // not allow.
                status = t == 0 || data.IsClear() || data.ComparePool(*this) ? 0 : 1;
            }
            if (ap->GetPoolReferenceCount() > 1 && data.Pari() != Pari()) status = 1;
            const unsigned rpn = static_cast<unsigned>(ap->RadioPartNumber()->Get());
            // A missing, out-of-range or duplicate radio part number flags the access point.
            if (rpn == 0 || !CheckRadioPartNumber(ap, rpn)) status = 1;
            // An access point whose pool data is not clear must list as many clients as the pool
            // has live members.
            if (!data.IsClear() && data.ClientMembers()->Count() != clientCount) status = 1;
            Set(member->Status(), status);
            warning = warning || status == 1;
        }
    }
    // Too many access points raises the pool warning even though no member status loop ran.
    m_Warning = warning || tooManyAccessPoints;
    // Devices update their statuses only after every member status is set, and the pool updates
    // last, so it reads the fresh values.
    for (OV5wirelessPoolMember* member : clients)
        if (auto* client = jsCast<OV5wirelessClient>(member->Item())) client->UpdateStatus();
    for (OV5wirelessPoolMember* member : aps)
        if (auto* ap = jsCast<OV5wirelessAccessPoint>(member->Item())) ap->UpdateStatus();
    UpdateStatus();
    m_InWarnings = false;
}

// ---------------------------------------------------------------------------
// The collections

OV5wirelessPools::OV5wirelessPools()
    : OV5collection("WirelessPools", _jsTYPE_OV5wirelessPools, _jsTYPE_OV5wirelessPool, false) {}

std::vector<OV5wirelessPool*> OV5wirelessPools::Pools() const { return jsLiveChildren<OV5wirelessPool>(this); }

// An empty key gives null.
OV5wirelessPool* OV5wirelessPools::CreatePool(const char* key, int connectionType, OV_TIMESTAMP stamp) {
    if (key == nullptr || *key == 0) return nullptr;
    if (jsObject* old = FindDirectChild(this, key)) {
        // An existing live pool is returned unchanged; the given type and stamp are ignored.
        if (auto* pool = jsCast<OV5wirelessPool>(old); pool != nullptr && !pool->IsDeleted()) return pool;
        // A deleted pool under the same key is freed so the new one can take the key.
        delete RemoveChild(old);
    }
    auto* pool = AddChild(new OV5wirelessPool(key));
    Set(pool->ConnectionTypeNode(), connectionType);
    pool->Timestamp()->SetInt(static_cast<int>(stamp));
    return pool;
}

OV5wirelessPool* OV5wirelessPools::CreatePool(const OV5wirelessPoolBase& data, const std::string& nameWhenPrivate) {
    // A pool with the same PARI is reused as it is, without copying the name or members.
    if (OV5wirelessPool* pool = FindPoolByPari(data.Pari())) return pool;
    OV5wirelessPool* pool = CreatePool(PariKey(data.Pari()).c_str(), data.ConnectionType(), data.Stamp());
    if (pool == nullptr) return nullptr;
    *pool->PariNode() = data.Pari();
    // Private pools (connection type 0) get the caller's name instead of the source's.
    pool->Name()->SetString(data.ConnectionType() == 0 ? nameWhenPrivate.c_str() : data.NameText().c_str());
    pool->CopyMembersFrom(data);
    return pool;
}

OV5wirelessPool* OV5wirelessPools::FindPoolByPari(uint64_t pari) const {
    for (OV5wirelessPool* pool : Pools())
        if (pool->Pari() == pari) return pool;
    return nullptr;
}

// Each member is keyed by a pool key; a pool that is marked deleted counts as absent.
void OV5wirelessPools::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) {
        const char* key = m->name.GetString();
        auto* pool = jsCast<OV5wirelessPool>(FindDirectChild(this, key));
        if (pool != nullptr && pool->IsDeleted()) pool = nullptr;
        if (m->value.IsNull()) {
            if (pool == nullptr) continue;
            // When the server follows a master, the delete happens even if members are connected.
            if (pool->CanDelete() || FollowsMaster(this))
                pool->Delete();
            else
                ThrowError(pool, OV5errorCode::kRequestFailed, "Pool cannot be deleted when clients are active");
            continue;
        }
        if (!m->value.IsObject()) continue;
        // An unknown key creates a private pool with an empty stamp before the fields are read in.
        if (pool == nullptr) pool = CreatePool(key, 0, OV5timeStamp::EmptyTimeStamp());
        if (pool == nullptr) continue;
        pool->jsObject::UpdateFromJson(m->value);
        // Warnings are checked after each pool's update.
        pool->CheckPoolWarnings();
    }
}

void OV5wirelessPools::OnTimer(unsigned) {
    // The timer only refreshes statuses; warnings are not rechecked here.
    for (OV5wirelessPool* pool : Pools()) pool->UpdateStatus();
}

OV5wirelessAccessPoints::OV5wirelessAccessPoints()
    : OV5collection("WirelessAccessPoints", _jsTYPE_OV5wirelessAccessPoints, _jsTYPE_OV5wirelessAccessPoint, false) {}

std::vector<OV5wirelessAccessPoint*> OV5wirelessAccessPoints::AccessPoints() const {
    return jsLiveChildren<OV5wirelessAccessPoint>(this);
}

OV5wirelessAccessPoint* OV5wirelessAccessPoints::FindAccessPoint(unsigned id) const {
    for (OV5wirelessAccessPoint* ap : AccessPoints())
        if (ap->Id() == id) return ap;
    return nullptr;
}

// Id 0 is refused.
OV5wirelessAccessPoint* OV5wirelessAccessPoints::CreateAccessPoint(unsigned id, int type, const char* typeName,
                                                                   const char* name) {
    if (id == 0) return nullptr;
    if (OV5wirelessAccessPoint* ap = FindAccessPoint(id)) {
        // What a device tells fills in what a pool record or a file did not.
        if (type != 0 && ap->DeviceType() == 0) ap->FindChildByKey("deviceType")->SetInt(type);
        return ap;
    }
    // A deleted node under the device's key is freed first, so keys stay unique.
    if (jsObject* old = FindDirectChild(this, OV5device::CreateKey(id).c_str())) delete RemoveChild(old);
    return AddChild(new OV5wirelessAccessPoint(id, type, typeName, name));
}

OV5wirelessPeer* OV5wirelessAccessPoints::CreatePeer(unsigned id, unsigned type, const char* typeName,
                                                     const char* name) {
    // The unsigned type is passed on as an int.
    return CreateAccessPoint(id, static_cast<int>(type), typeName, name);
}

OV5wirelessAccessPoint* OV5wirelessAccessPoints::AddFromJson(const char* key, const rapidjson::Value& json) {
    const unsigned id = IdFromKey(key);
    if (id == 0 || !json.IsObject()) return nullptr;
    int type = 0;
    // The device type is read only when it is an integer; otherwise it is 0.
    if (auto t = json.FindMember("deviceType"); t != json.MemberEnd() && t->value.IsInt()) type = t->value.GetInt();
    return CreateAccessPoint(id, type, "", "");
}

void OV5wirelessAccessPoints::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) {
        const char* key = m->name.GetString();
        // An invalid key has id 0, and for it nothing is created.
        OV5wirelessAccessPoint* ap = FindAccessPoint(IdFromKey(key));
        if (m->value.IsNull()) {
            // A connected access point (status 4) is not deleted.
            if (ap == nullptr || ap->ConnectionStatus()->Get() == 4) continue;
            OV5wirelessPool* pool = ap->GetPool();
            // The pool and the connection type of the access point's own pool data are read before
            // the access point is deleted. A private pool goes with it.
            const bool withPool = ap->PoolData()->ConnectionType() == 0;
            ap->Delete();
            if (withPool && pool != nullptr) pool->Delete();
            continue;
        }
        if (ap == nullptr) ap = AddFromJson(key, m->value);
        if (ap != nullptr) ap->jsObject::UpdateFromJson(m->value);
    }
}

void OV5wirelessAccessPoints::OnTimer(unsigned elapsedMs) {
    for (OV5wirelessAccessPoint* ap : AccessPoints())
        if (!ap->IsDeleted()) ap->OnTimer(elapsedMs);
}

OV5wirelessClients::OV5wirelessClients()
    : OV5collection("WirelessClients", _jsTYPE_OV5wirelessClients, _jsTYPE_OV5wirelessClient, false) {}

std::vector<OV5wirelessClient*> OV5wirelessClients::Clients() const { return jsLiveChildren<OV5wirelessClient>(this); }

OV5wirelessClient* OV5wirelessClients::FindClientById(unsigned id) const {
    for (OV5wirelessClient* client : Clients())
        if (client->Id() == id) return client;
    return nullptr;
}

OV5wirelessClient* OV5wirelessClients::FindClientByIpui(uint64_t ipui) const {
    // IPUI 0 means none and never matches.
    if (ipui == 0) return nullptr;
    for (OV5wirelessClient* client : Clients())
        if (client->Ipui() == ipui) return client;
    return nullptr;
}

OV5wirelessClient* OV5wirelessClients::CreateClient(unsigned id, int type, const char* typeName, const char* name,
                                                    OVtlv* info) {
    if (id == 0) return nullptr;
    OV5wirelessClient* client = FindClientById(id);
    if (client != nullptr) {
        // For an existing client only a missing type is filled in.
        if (type != 0 && client->DeviceType() == 0) client->FindChildByKey("deviceType")->SetInt(type);
    } else {
        if (jsObject* old = FindDirectChild(this, OV5device::CreateKey(id).c_str())) delete RemoveChild(old);
        client = AddChild(new OV5wirelessClient(id, type, typeName, name));
    }
    // The device information is applied to an existing client as well as a new one.
    if (info != nullptr) client->Setup(*info);
    return client;
}

OV5wirelessPeer* OV5wirelessClients::CreatePeer(unsigned id, unsigned type, const char* typeName, const char* name) {
    return CreateClient(id, static_cast<int>(type), typeName, name, nullptr);
}

OV5usbWirelessClient* OV5wirelessClients::FindClient(unsigned deviceId) { return FindClientById(deviceId); }

OV5usbWirelessClient* OV5wirelessClients::CreateClient(unsigned deviceId, int type, const std::string& typeName,
                                                       const std::string& name, OVtlv& info) {
    return CreateClient(deviceId, type, typeName.c_str(), name.c_str(), &info);
}

void OV5wirelessClients::GetCount(int& total, int& offline) const {
    total = 0;
    offline = 0;
    for (OV5wirelessClient* client : Clients()) {
        ++total;
        // A negative connection status counts as offline.
        if (client->ConnectionStatus()->Get() < 0) ++offline;
    }
}

void OV5wirelessClients::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) {
        const char* key = m->name.GetString();
        const unsigned id = IdFromKey(key);
        OV5wirelessClient* client = FindClientById(id);
        if (m->value.IsNull()) {
            // Only an offline client (negative status) is deleted; a null value for an online one
            // is ignored.
            if (client != nullptr && client->ConnectionStatus()->Get() < 0) client->Delete();
            continue;
        }
        // Values that are neither null nor objects are skipped before any client is created.
        if (!m->value.IsObject()) continue;
        if (client == nullptr) {
            int type = 0;
            if (auto t = m->value.FindMember("deviceType"); t != m->value.MemberEnd() && t->value.IsInt())
                type = t->value.GetInt();
            client = CreateClient(id, type, "", "", nullptr);
        }
        if (client != nullptr) client->jsObject::UpdateFromJson(m->value);
    }
}

void OV5wirelessClients::OnTimer(unsigned elapsedMs) {
    for (OV5wirelessClient* client : Clients())
        if (!client->IsDeleted()) client->OnTimer(elapsedMs);
}

OV5wirelessClients* OV5wirelessUsbClients::Clients() {
    // The collection is looked up again on every call, so its replacement or deletion is noticed;
    // a missing or deleted collection gives null.
    auto* clients = jsCast<OV5wirelessClients>(m_Root.FindChildByKey("WirelessClients"));
    return clients != nullptr && !clients->IsDeleted() ? clients : nullptr;
}

OV5usbWirelessClient* OV5wirelessUsbClients::FindClient(unsigned deviceId) {
    OV5wirelessClients* clients = Clients();
    return clients != nullptr ? clients->FindClient(deviceId) : nullptr;
}

OV5usbWirelessClient* OV5wirelessUsbClients::CreateClient(unsigned deviceId, int type, const std::string& typeName,
                                                          const std::string& name, OVtlv& info) {
    OV5wirelessClients* clients = Clients();
    return clients != nullptr ? clients->CreateClient(deviceId, type, typeName, name, info) : nullptr;
}

void OV5RunWirelessTimers(jsObject* node, unsigned elapsedMs) {
    // When the server follows a master, no wireless timer runs.
    if (FollowsMaster(node)) return;
    if (auto* aps = AccessPoints(node)) aps->OnTimer(elapsedMs);
    if (auto* clients = Clients(node)) clients->OnTimer(elapsedMs);
    // Pools run last, so their statuses read device statuses after the device timers have run.
    if (auto* pools = Pools(node)) pools->OnTimer(elapsedMs);
}

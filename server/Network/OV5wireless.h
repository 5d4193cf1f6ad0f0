#pragma once
// Wireless pools, access points and clients: the radio systems that wireless
// beltpacks reach the intercom through. The server reads the pool data each
// access point holds, merges it into pools, assigns radio part numbers, warns
// when the members of a pool disagree, and programs pool data back into
// access points (over their device link) and clients (over USB).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "OV5collection.h"
#include "OV5deviceFamilies.h"
#include "OV5errorCodes.h"
#include "OV5poolData.h"
#include "OV5timeStamp.h"
#include "OV5usbSeams.h"

class OV5dectId;
class OV5device;
class OV5timeStamp;
class OV5wirelessAccessPoint;
class OV5wirelessAccessPoints;
class OV5wirelessClient;
class OV5wirelessClients;
class OV5wirelessPool;
class OV5wirelessPools;
class jsString;
class jsValue;

extern const char* const _jsTYPE_OV5wirelessPools;
extern const char* const _jsTYPE_OV5wirelessPool;
extern const char* const _jsTYPE_OV5wirelessAccessPointPool;
extern const char* const _jsTYPE_OV5wirelessClientPool;
extern const char* const _jsTYPE_OV5wirelessPoolMembers;
extern const char* const _jsTYPE_OV5wirelessPoolMember;
extern const char* const _jsTYPE_OV5wirelessAccessPoints;
extern const char* const _jsTYPE_OV5wirelessAccessPoint;
extern const char* const _jsTYPE_OV5wirelessClients;
extern const char* const _jsTYPE_OV5wirelessClient;

// Timing and bounds of the pool exchange with an access point (milliseconds).
struct OV5wirelessTiming {
    static constexpr unsigned kAttempts = 10;
    static constexpr unsigned kFirstReadMs = 2000;
    static constexpr unsigned kRepeatMs = 500;
    static constexpr unsigned kNextPieceMs = 200;
    static constexpr unsigned kProgramDelayMs = 250;
    static constexpr unsigned kFirstChunkMs = 200;
    // A client's "Program" set while it is not on USB falls back after this long.
    static constexpr unsigned kClientProgramResetMs = 500;
};

// One exchange of pool data with an access point, a piece at a time (a read
// or a programming): each piece goes out again kRepeatMs after its last try
// until answered, and the exchange gives up after kAttempts unanswered tries.
struct OV5wirelessTransfer {
    enum class Due { kNothing, kSend, kGiveUp };

    // The first piece goes out after `firstMs`; `bytes` is left as it is.
    void Start(unsigned firstMs) {
        active = true;
        offset = 0;
        attempts = OV5wirelessTiming::kAttempts;
        countdown = firstMs;
    }
    void End() {
        active = false;
        attempts = 0;
        countdown = 0;
        bytes.clear();
    }
    // What the time that has passed makes due.
    Due Tick(unsigned elapsedMs) {
        if (elapsedMs < countdown) {
            countdown -= elapsedMs;
            return Due::kNothing;
        }
        return attempts == 0 ? Due::kGiveUp : Due::kSend;
    }
    // The piece went out: one try fewer.
    void Sent() {
        --attempts;
        Again();
    }
    // The piece is tried again after kRepeatMs.
    void Again() { countdown = OV5wirelessTiming::kRepeatMs; }
    // The piece is done: the next one, `length` bytes on, goes out after
    // kNextPieceMs with all its tries.
    void Advance(unsigned length) {
        offset += length;
        attempts = OV5wirelessTiming::kAttempts;
        countdown = OV5wirelessTiming::kNextPieceMs;
    }

    bool active = false;
    unsigned countdown = 0;
    unsigned attempts = 0;
    unsigned offset = 0;
    std::vector<unsigned char> bytes;
};

// Where an access point sends its device commands. The default sends them
// over its device's link; tests put a recorder in its place.
class OV5wirelessCommandSink {
public:
    virtual ~OV5wirelessCommandSink() = default;
    virtual bool SendToDevice(OV5wirelessAccessPoint& accessPoint, unsigned command,
                              const std::vector<unsigned char>& data) = 0;
};

// One member of a member list: stands for an access point or a client, keyed
// by its key. It goes when what it stands for goes.
class OV5wirelessPoolMember : public jsObject {
public:
    OV5wirelessPoolMember(jsObject* item);
    // The access point or client; null when it is gone.
    jsObject* Item() const;
    jsValue* Status() const { return m_Status; }
    void OnItemChanged(jsObject* source, bool deleted);

private:
    jsValue* m_Status;
    jsObjectRef m_Item;
};

class OV5wirelessPoolMembers : public jsObject {
public:
    static constexpr unsigned kLimit = 100;
    OV5wirelessPoolMembers(const char* key, bool accessPoints);
    void UpdateFromJson(const rapidjson::Value& json) override;

    // False when the list is full; true when the item is (now) a member.
    bool Add(jsObject* item);
    bool Remove(jsObject* item);
    OV5wirelessPoolMember* Find(jsObject* item) const;
    void Clear();
    // The members not being deleted, in order.
    std::vector<OV5wirelessPoolMember*> Members() const;
    unsigned Count() const { return static_cast<unsigned>(Members().size()); }
    bool ForAccessPoints() const { return m_AccessPoints; }

private:
    bool m_AccessPoints;
};

// What a pool and the pool data held by one device have in common.
class OV5wirelessPoolBase : public jsObject {
public:
    OV5wirelessPoolBase(const char* key, const char* typeName);

    // The device's record of this data: members being deleted are skipped.
    OV5_POOL_DATA ToRecord() const;
    // Takes over name, PARI (with the connection type it implies), time stamp
    // and members; unknown access points and clients are created.
    void SetBlob(const OV5_POOL_DATA& data);
    // Pool data with no PARI, connection type 0, no time stamp and no members.
    bool IsClear() const;
    // Same PARI, connection type and name.
    bool ComparePool(const OV5wirelessPoolBase& other) const;
    // Takes name, PARI, connection type, time stamp and members of `pool`.
    void SyncFromPool(const OV5wirelessPoolBase& pool);
    void Clear();
    // Radio part numbers go up to this (250 for a PARI of class B, else 7).
    unsigned GetMaxRadioPartNumber() const;
    // The most access points and clients pool data written for a device may hold.
    unsigned AccessPointLimit() const;
    unsigned ClientLimit() const;

    uint64_t Pari() const;
    int ConnectionType() const;
    OV_TIMESTAMP Stamp() const;
    std::string NameText() const;
    jsString* Name() const { return m_Name; }
    OV5dectId* PariNode() const { return m_Pari; }
    jsValue* ConnectionTypeNode() const { return m_ConnectionType; }
    OV5timeStamp* Timestamp() const { return m_Timestamp; }
    OV5wirelessPoolMembers* AccessPointMembers() const { return m_AccessPoints; }
    OV5wirelessPoolMembers* ClientMembers() const { return m_Clients; }

    // The connection type a PARI implies.
    static int ConnectionTypeOf(uint64_t pari);

protected:
    jsString* m_MyId;
    jsString* m_Name;
    OV5dectId* m_Pari;
    jsValue* m_ConnectionType;
    OV5timeStamp* m_Timestamp;
    OV5wirelessPoolMembers* m_AccessPoints;
    OV5wirelessPoolMembers* m_Clients;
};

// A pool of the configuration.
class OV5wirelessPool : public OV5wirelessPoolBase {
public:
    explicit OV5wirelessPool(const char* key);
    void OnChanged(jsObject* origin) override;

    bool AddAccessPoint(OV5wirelessAccessPoint* accessPoint);
    bool RemoveAccessPoint(OV5wirelessAccessPoint* accessPoint);
    bool AddClient(OV5wirelessClient* client);
    bool RemoveClient(OV5wirelessClient* client);
    // Adds every member of `data` that is not one yet.
    void CopyMembersFrom(const OV5wirelessPoolBase& data);
    // True when the members' radio regions (and `region`, when not 0) disagree.
    bool CheckDifferentRegions(int region) const;
    bool CanDelete() const;
    bool CanDeleteOTA() const;
    // Programs every access point (after checking connection type and regions).
    void StartProgram();
    void UpdateStatus();
    void CheckPoolWarnings();
    // `rpn` is within range and used by no other access point of the pool.
    bool CheckRadioPartNumber(const OV5wirelessAccessPoint* accessPoint, unsigned rpn) const;
    // A pool of connection type 0 goes when none of its access points is connected.
    void DeleteIfOrphaned();

    jsValue* PoolStatus() const { return m_PoolStatus; }
    jsValue* ConnectionStatus() const { return m_ConnectionStatus; }
    bool HasWarning() const { return m_Warning; }

private:
    bool AddMember(OV5wirelessPoolMembers* list, jsObject* item, int region, const char* refusal);

    jsValue* m_PoolStatus;
    jsValue* m_ConnectionStatus;
    jsValue* m_Temporary;
    jsValue* m_Program;
    bool m_Warning = false;
    bool m_InWarnings = false;
};

// The pool data an access point holds.
class OV5wirelessAccessPointPool : public OV5wirelessPoolBase {
public:
    OV5wirelessAccessPointPool();
    // The bytes to program; empty (after an error) when the data cannot be programmed.
    std::vector<unsigned char> GetBlob();
    jsValue* DectRegion() const { return m_DectRegion; }

private:
    jsValue* m_DectRegion;
};

// The pool data a client holds.
class OV5wirelessClientPool : public OV5wirelessPoolBase {
public:
    OV5wirelessClientPool();
    OV5_CLIENT_POOL_DATA ToClientRecord() const;
    void SetClientRecord(const OV5_CLIENT_POOL_DATA& data);
    // Whether a device's information TLV holds this data.
    bool CompareBlob(OVtlv& info) const;
    jsValue* DectRegion() const { return m_DectRegion; }
    jsString* RfId() const { return m_RfId; }
    uint64_t Ipui() const { return m_Ipui; }
    void SetIpui(uint64_t ipui);

private:
    jsString* m_RfId;
    jsValue* m_DectRegion;
    uint64_t m_Ipui = 0;
};

// What access points and clients share: identity, statuses, pool membership.
class OV5wirelessItem : public jsObject {
public:
    // The name of an item of a known type that was created without one.
    struct DefaultName {
        int type;
        const char* name;
    };

    OV5wirelessItem(unsigned id, const char* typeName);
    unsigned Id() const { return m_Id; }
    std::string NameText() const;
    int DeviceType() const;
    // The configuration pools this item is a member of.
    std::vector<OV5wirelessPool*> Pools() const;
    unsigned GetPoolReferenceCount() const { return static_cast<unsigned>(Pools().size()); }
    // The first of them, null when none.
    OV5wirelessPool* GetPool() const;
    // True when one of its memberships has status 1.
    bool HasMemberWarning() const;
    // Its "poolStatus" as its memberships make it: 1 with a warning, -1
    // outside every pool, else 0.
    int MembershipStatus() const;
    jsValue* ConnectionStatus() const { return m_ConnectionStatus; }
    jsValue* PoolStatus() const { return m_PoolStatus; }
    // Re-runs the warnings of the pools it is in.
    void CheckPools();

protected:
    // The children every item starts with: "myId", "Name" (the given name, else
    // its type's default, else "unknown") and "deviceType".
    void AddIdentity(int type, const char* name, std::span<const DefaultName> defaults);
    // "connectionStatus" and "poolStatus", both -1 until the item is heard of.
    void AddStatuses();

    unsigned m_Id;
    jsString* m_MyId;
    jsString* m_Name;
    jsValue* m_DeviceType;
    jsValue* m_DeviceId;
    jsString* m_TypeName;
    jsValue* m_ConnectionStatus = nullptr;
    jsValue* m_PoolStatus = nullptr;
    jsValue* m_Program = nullptr;
};

class OV5wirelessAccessPoint : public OV5wirelessItem, public OV5wirelessPeer {
public:
    OV5wirelessAccessPoint(unsigned id, int type, const char* typeName, const char* name);
    void OnChanged(jsObject* origin) override;
    bool GetJsonChildren(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                         int depth) override;

    // ---- what its antenna tells it ----
    void OnConnect(bool connected, OV5device* device) override;
    void SetName(const char* name) override;
    void UpdateConnectedAntenna(unsigned) override {}
    void UpdateConnectedPool(const char*) override {}
    void SetDectRegion(int region) override;
    bool OnDeviceData(unsigned command, const unsigned char* data, unsigned length) override;
    jsObject* PeerNode() override { return this; }

    // Reads the pool data from the device (false when refused).
    bool StartRead();
    // Takes pool data read from the device and joins the pool of its PARI.
    void Setup(const OV5_POOL_DATA& data);
    // Gives it a free radio part number when its own is 0, out of range or taken.
    void SetupForProgram();
    void StartProgram();
    void UpdateStatus();
    // Its radio part number OR its pool's PARI.
    uint64_t GetPari() const;
    void OnTimer(unsigned elapsedMs);

    OV5device* Device() const;
    OV5wirelessAccessPointPool* PoolData() const { return m_PoolData; }
    jsValue* RadioPartNumber() const { return m_Rpn; }
    bool ReadPending() const { return m_ReadTransfer.active; }
    bool ProgramPending() const { return m_ProgramTransfer.active; }
    void OnDeviceRef(jsObject*, bool) {}

private:
    void OnReadAnswer(const unsigned char* data, unsigned length);
    void OnProgramAnswer(const unsigned char* data, unsigned length);
    void SendReadRequest();
    void SendChunk();
    void EndRead();
    void EndProgram();
    bool Send(unsigned command, const std::vector<unsigned char>& data);
    void RaiseError(OV5errorCode code, const std::string& text);

    jsValue* m_Rpn;
    OV5wirelessAccessPointPool* m_PoolData;
    jsObjectRef m_Device;

    // Reading: the bytes so far.
    OV5wirelessTransfer m_ReadTransfer;
    // Programming: a delay after "Program", then the chunks of the pool data.
    unsigned m_ProgramDelay = 0;
    OV5wirelessTransfer m_ProgramTransfer;
    unsigned m_ChunkLength = 0;
};

class OV5wirelessClient : public OV5wirelessItem, public OV5wirelessPeer, public OV5usbWirelessClient {
public:
    OV5wirelessClient(unsigned id, int type, const char* typeName, const char* name);
    ~OV5wirelessClient() override;
    void OnChanged(jsObject* origin) override;

    // ---- what its wireless beltpack on the network tells it ----
    void OnConnect(bool connected, OV5device* device) override;
    void SetName(const char* name) override;
    // The access point with that radio part number (in its pool) is in use; 0: none.
    void UpdateConnectedAntenna(unsigned rpn) override;
    void UpdateConnectedPool(const char*) override {}
    void SetDectRegion(int region) override;
    bool OnDeviceData(unsigned, const unsigned char*, unsigned) override { return false; }
    jsObject* PeerNode() override { return this; }

    // ---- what its beltpack on USB tells it ----
    void Setup(OVtlv& info) override;
    void OnConnectUsbDevice(bool connected, OV5usbDectBeltpack* beltpack) override;
    void OnDisconnectUsbDevice(OV5usbDectBeltpack* beltpack) override;
    void SetName(const std::string& name) override;
    void UpdateStatus() override;
    void GetBlob(OVtlv& tlv) override;
    bool CompareBlob(OVtlv& info) override;
    int DectRegion() override;

    void StartProgram();
    void OnTimer(unsigned elapsedMs);

    OV5wirelessClientPool* PoolData() const { return m_PoolData; }
    OV5device* Device() const;
    OV5usbDectBeltpack* Beltpack() const;
    uint64_t Ipui() const { return m_PoolData->Ipui(); }
    void OnDeviceRef(jsObject*, bool) {}

private:
    jsValue* m_UsbConnected;
    jsValue* m_DectConnected;
    jsString* m_Antenna;
    OV5wirelessClientPool* m_PoolData;
    jsObjectRef m_Device;
    jsObjectRef m_UsbNode;
    OV5usbDectBeltpack* m_Beltpack = nullptr;  // valid while m_UsbNode is
    unsigned m_ProgramResetCountdown = 0;
};

class OV5wirelessPools : public OV5collection {
public:
    OV5wirelessPools();
    void UpdateFromJson(const rapidjson::Value& json) override;

    OV5wirelessPool* CreatePool(const char* key, int connectionType, OV_TIMESTAMP stamp);
    // The pool of that PARI, or a new pool holding a copy of `data`.
    OV5wirelessPool* CreatePool(const OV5wirelessPoolBase& data, const std::string& nameWhenPrivate);
    OV5wirelessPool* FindPoolByPari(uint64_t pari) const;
    // A PARI a client may carry: not 0, its radio part bits clear.
    static bool CheckClientPari(uint64_t pari) { return pari != 0 && (pari & 7) == 0; }
    void CheckPoolWarnings(OV5wirelessPool* pool) { pool->CheckPoolWarnings(); }
    std::vector<OV5wirelessPool*> Pools() const;
    void OnTimer(unsigned elapsedMs);
};

class OV5wirelessAccessPoints : public OV5collection, public OV5wirelessDirectory {
public:
    OV5wirelessAccessPoints();
    void UpdateFromJson(const rapidjson::Value& json) override;

    // Finds or creates the access point of device `id`.
    OV5wirelessAccessPoint* CreateAccessPoint(unsigned id, int type, const char* typeName, const char* name);
    OV5wirelessAccessPoint* FindAccessPoint(unsigned id) const;
    OV5wirelessAccessPoint* AddFromJson(const char* key, const rapidjson::Value& json);
    std::vector<OV5wirelessAccessPoint*> AccessPoints() const;
    void OnTimer(unsigned elapsedMs);
    OV5wirelessPeer* CreatePeer(unsigned id, unsigned type, const char* typeName, const char* name) override;

    // Null: commands go over the devices' links.
    void SetCommandSink(OV5wirelessCommandSink* sink) { m_Sink = sink; }
    OV5wirelessCommandSink* CommandSink() const { return m_Sink; }

private:
    OV5wirelessCommandSink* m_Sink = nullptr;
};

class OV5wirelessClients : public OV5collection, public OV5usbWirelessClients, public OV5wirelessDirectory {
public:
    OV5wirelessClients();
    void UpdateFromJson(const rapidjson::Value& json) override;

    // Finds or creates the client of device `id`; with information, it takes its pool data.
    OV5wirelessClient* CreateClient(unsigned id, int type, const char* typeName, const char* name, OVtlv* info);
    OV5wirelessClient* FindClientById(unsigned id) const;
    OV5wirelessClient* FindClientByIpui(uint64_t ipui) const;
    void GetCount(int& total, int& offline) const;
    std::vector<OV5wirelessClient*> Clients() const;
    void OnTimer(unsigned elapsedMs);
    OV5wirelessPeer* CreatePeer(unsigned id, unsigned type, const char* typeName, const char* name) override;

    // ---- for the DECT beltpacks on USB ----
    OV5usbWirelessClient* FindClient(unsigned deviceId) override;
    OV5usbWirelessClient* CreateClient(unsigned deviceId, int type, const std::string& typeName,
                                       const std::string& name, OVtlv& info) override;
};

// The wireless clients of a configuration as the USB model needs them, for
// the life of the server: the configuration makes its collections anew when
// it is cleared, so they are looked up on every call. Called under the
// configuration mutex.
class OV5wirelessUsbClients : public OV5usbWirelessClients {
public:
    explicit OV5wirelessUsbClients(jsObject& root) : m_Root(root) {}
    OV5usbWirelessClient* FindClient(unsigned deviceId) override;
    OV5usbWirelessClient* CreateClient(unsigned deviceId, int type, const std::string& typeName,
                                       const std::string& name, OVtlv& info) override;

private:
    OV5wirelessClients* Clients();
    jsObject& m_Root;
};

// Runs the wireless timers of the configuration above `node` (the network tick).
void OV5RunWirelessTimers(jsObject* node, unsigned elapsedMs);

jsDECLARE_TYPE(OV5wirelessPools);
jsDECLARE_TYPE(OV5wirelessPool);
jsDECLARE_TYPE(OV5wirelessAccessPointPool);
jsDECLARE_TYPE(OV5wirelessClientPool);
jsDECLARE_TYPE(OV5wirelessPoolMembers);
jsDECLARE_TYPE(OV5wirelessPoolMember);
jsDECLARE_TYPE(OV5wirelessAccessPoints);
jsDECLARE_TYPE(OV5wirelessAccessPoint);
jsDECLARE_TYPE(OV5wirelessClients);
jsDECLARE_TYPE(OV5wirelessClient);

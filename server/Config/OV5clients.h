#pragma once
// Other servers and server links this server knows of: servers found by
// discovery or announcing their configuration, the master this server
// follows and the slaves connected to it.
//
// Like every part of the tree, the list is used with the configuration mutex
// held by the caller.
#include <cstdint>
#include <string>

#include "OV5collection.h"

class jsIpAddress;
class jsString;
class jsValue;
class OV5configId;
class OVtlv;

extern const char* const _jsTYPE_OV5clients;
extern const char* const _jsTYPE_OV5client;

class OV5config;
class OV5client : public jsObject {
public:
    // kKept: a special status that removing the offline clients never removes.
    enum Status { kNew = 0, kOnline = 12, kOffline = -1, kKept = -2 };
    enum Type { kMasterOrAnnouncing = 1, kSlave = 2, kDiscovered = 3 };
    // A slave that stays silent this long is shown offline.
    static constexpr int kTimeOutMs = 5000;

    // `key` is the lower-case hexadecimal MD5 digest of the host name.
    explicit OV5client(const char* key);
    ~OV5client() override;

    // Configuration information: tag 6 version, tag 4 configuration name,
    // tag 1 configuration identifier (up to 8 bytes, low byte first).
    void UpdateFromTLV(OVtlv& container);
    void SetStatus(int status);
    // Heard from again: the countdown restarts and an offline client is online.
    void ResetTimeOut();
    void ConnectionClosed();
    void SetHostName(const std::string& name);
    // Runs the countdown of a slave down; at 0 the client is offline.
    void RunTimeOut(int elapsedMs);

    int GetStatus() const;
    int GetClientType() const;
    unsigned GetIp() const;
    int TimeOut() const { return m_TimeOut; }
    jsValue* ClientType() const { return m_ClientType; }
    jsIpAddress* IpAddress() const { return m_IpAddress; }
    OV5configId* ConfigId() const { return m_ConfigId; }
    jsString* ConfigName() const { return m_ConfigName; }
    jsString* ClientVersion() const { return m_ClientVersion; }
    jsString* HostName() const { return m_HostName; }

    // The key of a host name.
    static std::string KeyOf(const std::string& hostName);

private:
    int m_TimeOut = kTimeOutMs;
    jsString* m_MyId;
    jsValue* m_Status;
    jsString* m_HostName;
    jsValue* m_ClientType;
    jsIpAddress* m_IpAddress;
    OV5configId* m_ConfigId;
    jsString* m_ConfigName;
    jsString* m_ClientVersion;
};

class OV5clients : public OV5collection {
public:
    // Discovery and configuration-information datagrams add clients, and
    // anyone can send them: the list takes no new client from the network
    // beyond this many (a network has a few servers and consoles).
    static constexpr int kMaxHeardClients = 256;

    // `root` is the configuration that makes this list; it answers while the list hangs in its tree.
    explicit OV5clients(OV5config* root = nullptr);

    // A client for the host at `ip` with status 0. A host already listed
    // under that name keeps its entry, which takes the address.
    OV5client* AddClient(unsigned ip, const std::string& hostName);
    // A client from a configuration-information record (tag 5 host name,
    // tag 6 version, tag 4 configuration name) with that type.
    OV5client* AddClient(OVtlv& container, unsigned ip, int clientType);
    // The client at that address, null when none.
    OV5client* FindClientByIP(unsigned ip);
    void RemoveByIp(unsigned ip);
    void UpdateClientTimeOut(unsigned ip);
    // This server follows the master at `ip` (described by `container`) / no longer does.
    void StartedSlavingTo(unsigned ip, OVtlv& container);
    void StoppedSlavingTo(unsigned ip);
    // The first client of type 1, null when none.
    OV5client* GetMaster();
    OV5client* GetMasterByConfigId(uint64_t configId);
    // Every tick of the network registry.
    void OnTimer(int elapsedMs);
    // Deletes every client with status 0 or below, except -2.
    void RemoveOffline();
    // Joining a client has no effect.
    void Join(const std::string& id, const std::string& password);

private:
    OV5client* NewClient(const std::string& hostName, unsigned ip);
    // "following" of the configuration's state, when this list is in one.
    void SetFollowing(bool on);
    OV5config* m_Root;
};

jsDECLARE_TYPE(OV5client);
jsDECLARE_TYPE(OV5clients);

#pragma once
// The slaves of this server: servers of the same configuration that logged in
// as client type 2 and mirror what this server pushes. Each is an ordinary
// logged-in connection of the web server otherwise; this list only knows which
// connections are slaves, so they can be shown in "Clients" and let go of
// together when the configuration changes identity.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OV5connection.h"
#include "OV5federationConfig.h"
#include "OV5slaveRegistry.h"

class OV5slaveServer {
public:
    OV5slaveServer(OV5connection* connection, unsigned ip) : m_Connection(connection), m_Ip(ip) {}

    // Ends the slave's websocket, once: a disconnected entry is never closed again.
    void Disconnect();
    // The connection is closing by itself: the entry lets go of it without closing it again.
    void Detach() { m_Active = false; }

    OV5connection* Connection() const { return m_Connection; }
    unsigned Ip() const { return m_Ip; }
    bool IsActive() const { return m_Active; }

private:
    OV5connection* m_Connection;
    unsigned m_Ip;
    bool m_Active = true;
};

class OV5slaveServers : public OV5slaveRegistry {
public:
    explicit OV5slaveServers(OV5federationConfig& config) : m_Config(config) {}
    ~OV5slaveServers() override;
    OV5slaveServers(const OV5slaveServers&) = delete;
    OV5slaveServers& operator=(const OV5slaveServers&) = delete;

    // The entry of the connection. With `create`, a connection not listed yet
    // is added (and shown in "Clients" as an online slave) and returned; a
    // listed one returns null then.
    OV5slaveServer* FindByConnection(OV5connection* connection, bool create, const std::string& userName,
                                     const std::string& version);
    // Forgets the entry: "Clients" forgets its address and its websocket ends.
    void DeleteSlave(OV5slaveServer* entry);
    // Ends every slave's websocket and empties the list.
    void DisconnectAll();
    // The same for the slaves that proved no configuration password.
    void DisconnectUnproven();
    bool HasSlaves() const;

    // OV5slaveRegistry: the web server's login and close.
    void RegisterSlave(OV5connection* connection, const std::string& userName, const std::string& version) override;
    void ForgetSlave(OV5connection* connection) override;

private:
    // Takes the entry out of the list; null when it is not listed.
    std::unique_ptr<OV5slaveServer> Take(const OV5slaveServer* entry);
    OV5federationConfig& m_Config;
    mutable std::mutex m_Mutex;  // the list; never held while a connection closes
    std::vector<std::unique_ptr<OV5slaveServer>> m_Slaves;
};

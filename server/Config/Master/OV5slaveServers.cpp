/*
 * Keeps the slaves logged in to this master, one entry per connection, in a list guarded by a
 * mutex, and tells the configuration as each slave comes and goes. An entry is taken out of the
 * list before its connection is closed, so the closing callback that reaches ForgetSlave finds
 * nothing left to forget. Calls into the configuration are made after the list lock is released.
 */
#include "OV5slaveServers.h"

void OV5slaveServer::Disconnect() {
    // m_Active makes a second call do nothing, so each connection is closed at most once.
    if (!m_Active) return;
    m_Active = false;
    m_Connection->close();
}

OV5slaveServers::~OV5slaveServers() { DisconnectAll(); }

OV5slaveServer* OV5slaveServers::FindByConnection(OV5connection* connection, bool create, const std::string& userName,
                                                  const std::string& version) {
    if (connection == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& entry : m_Slaves) {
            // With create, an existing entry yields null, so a repeated registration neither adds
            // an entry nor announces the slave again.
            if (entry->Connection() == connection) return create ? nullptr : entry.get();
        }
        if (!create) return nullptr;
        m_Slaves.push_back(std::make_unique<OV5slaveServer>(connection, connection->GetIp()));
    }
    // The lock is released before SlaveOnline is called. The entry is then looked up again,
    // because another thread may have taken it in the meantime, and in that case the result is
    // null.
    const unsigned ip = connection->GetIp();
    m_Config.SlaveOnline(ip, userName, version);
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& entry : m_Slaves) {
        if (entry->Connection() == connection) return entry.get();
    }
    return nullptr;
}

// Ownership moves to the caller. The result is null when the entry is no longer listed, for
// example when a concurrent DeleteSlave took it first.
std::unique_ptr<OV5slaveServer> OV5slaveServers::Take(const OV5slaveServer* entry) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto it = m_Slaves.begin(); it != m_Slaves.end(); ++it) {
        if (it->get() != entry) continue;
        std::unique_ptr<OV5slaveServer> taken = std::move(*it);
        m_Slaves.erase(it);
        return taken;
    }
    return nullptr;
}

void OV5slaveServers::DeleteSlave(OV5slaveServer* entry) {
    std::unique_ptr<OV5slaveServer> taken = Take(entry);
    if (taken == nullptr) return;
    m_Config.ForgetClient(taken->Ip());
    // Out of the list first: closing the connection comes back here through ForgetSlave.
    taken->Disconnect();
}

void OV5slaveServers::DisconnectAll() {
    std::vector<std::unique_ptr<OV5slaveServer>> all;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The list is swapped out under the lock, so closing each connection, which comes back
        // through ForgetSlave, finds an empty list. The configuration is not told of these slaves
        // here.
        all.swap(m_Slaves);
    }
    for (const auto& entry : all) entry->Disconnect();
}

void OV5slaveServers::DisconnectUnproven() {
    std::vector<std::unique_ptr<OV5slaveServer>> unproven;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto it = m_Slaves.begin(); it != m_Slaves.end();) {
            // Only connections that proved the configuration password stay in the list.
            if ((*it)->Connection()->ProvedConfigPassword()) {
                ++it;
                continue;
            }
            unproven.push_back(std::move(*it));
            it = m_Slaves.erase(it);
        }
    }
    for (const auto& entry : unproven) {
        m_Config.ForgetClient(entry->Ip());
        entry->Disconnect();
    }
}

bool OV5slaveServers::HasSlaves() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return !m_Slaves.empty();
}

void OV5slaveServers::RegisterSlave(OV5connection* connection, const std::string& userName,
                                    const std::string& version) {
    FindByConnection(connection, true, userName, version);
}

void OV5slaveServers::ForgetSlave(OV5connection* connection) {
    OV5slaveServer* entry = FindByConnection(connection, false, std::string(), std::string());
    if (entry == nullptr) return;
    std::unique_ptr<OV5slaveServer> taken = Take(entry);
    if (taken == nullptr) return;
    // The connection is already closing, so the entry is detached rather than disconnected.
    taken->Detach();
    m_Config.ForgetClient(taken->Ip());
}

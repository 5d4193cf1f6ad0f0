/*
 * Keeps, for each watched vendor and product, the handles the HID service reported as attached,
 * turns one of them into an opened connection on Open, and tears connections down on detach or
 * Close. Poll feeds Attached and Detached events into these lists, and Exchange is the one path by
 * which a report reaches a device: it takes the connection's mutex and refuses once the connection
 * is detached. A detach that finds that mutex taken only marks the connection, and the next IsOpen
 * on the handle releases it and removes it from the map. m_Mutex guards the lists and the map,
 * each connection's mutex guards its device access, and no method here holds both at once.
 */
#include "OV5usbHid.h"

#include <algorithm>
#include <cstdio>
#include <string>

void UsbHidManager::Watch(uint16_t vendor, uint16_t product) {
    {
        std::lock_guard lock(m_Mutex);
        // emplace leaves an existing entry alone and returns false, so a second Watch of the same
        // pair neither clears its handle list nor asks the service to watch again.
        if (!m_Attached.emplace(std::make_pair(vendor, product), std::vector<OV5hidHandle>()).second) return;
    }
    m_Service.Watch(vendor, product);
}

void UsbHidManager::Poll(unsigned elapsedMs) {
    for (const OV5hidEvent& event : m_Service.Poll(elapsedMs)) {
        switch (event.kind) {
            case OV5hidEventKind::Attached: {
                std::lock_guard lock(m_Mutex);
                auto it = m_Attached.find({event.vendor, event.product});
                // A handle of a pair that was never watched is dropped; a pushed handle waits in
                // its list until Open takes it.
                if (it != m_Attached.end()) it->second.push_back(event.handle);
                break;
            }
            case OV5hidEventKind::Detached: {
                {
                    std::lock_guard lock(m_Mutex);
                    // The handle leaves every pair's list, so a device that left before being
                    // opened is never opened.
                    for (auto& [product, handles] : m_Attached) std::erase(handles, event.handle);
                }
                // Called after m_Mutex is released, because DetachedHandle takes it again, through
                // FindByHandle and at its end.
                DetachedHandle(event.handle);
                break;
            }
            case OV5hidEventKind::InputReport: {
                // The beltpacks send nothing the server uses as input reports.
                std::string line = "HID device " + std::to_string(event.handle) + ": input report of " +
                                   std::to_string(event.report.size()) + " bytes: ";
                // "%02x " writes two digits and a space, which with the terminator fills exactly
                // these four bytes.
                char hex[4];
                for (unsigned char byte : event.report) {
                    std::snprintf(hex, sizeof hex, "%02x ", byte);
                    line += hex;
                }
                std::printf("%s\n", line.c_str());
                break;
            }
        }
    }
}

OV5hidHandle UsbHidManager::Open(uint16_t vendor, uint16_t product) {
    // Watching first ensures the service reports devices of this pair.
    Watch(vendor, product);
    OV5hidHandle handle = 0;
    {
        std::lock_guard lock(m_Mutex);
        auto& handles = m_Attached[{vendor, product}];
        if (handles.empty()) return 0;
        // The newest handle leaves the list whether or not the open below succeeds, so a handle
        // that fails to open is not tried again.
        handle = handles.back();
        handles.pop_back();
    }
    if (!m_Service.Open(handle)) return 0;
    auto connection = std::make_shared<t_HandleWithConnection>();
    connection->handle = handle;
    connection->hid = std::make_unique<UsbHid>(m_Service, handle);
    std::lock_guard lock(m_Mutex);
    // Replaces any connection stored earlier under the same handle.
    m_Connections[handle] = std::move(connection);
    return handle;
}

std::shared_ptr<t_HandleWithConnection> UsbHidManager::FindByHandle(OV5hidHandle handle) {
    std::lock_guard lock(m_Mutex);
    auto it = m_Connections.find(handle);
    // The shared pointer keeps the connection alive for the caller even if another call erases it
    // from the map meanwhile.
    return it == m_Connections.end() ? nullptr : it->second;
}

bool UsbHidManager::IsOpen(OV5hidHandle handle) {
    auto connection = FindByHandle(handle);
    if (!connection) return false;
    std::unique_lock lock(connection->mutex);
    if (connection->detached) {
        // Left behind by a detach that found the connection busy: drop it now.
        Release(*connection);
        lock.unlock();
        std::lock_guard mapLock(m_Mutex);
        auto it = m_Connections.find(handle);
        // Erased only when the map still holds this same connection, not one a later Open stored
        // under the handle.
        if (it != m_Connections.end() && it->second == connection) m_Connections.erase(it);
        return false;
    }
    return connection->hid != nullptr;
}

void UsbHidManager::DetachedHandle(OV5hidHandle handle) {
    auto connection = FindByHandle(handle);
    if (!connection) return;
    // try_to_lock keeps Poll from waiting on an exchange in progress; detached is atomic, so it
    // may be set without the mutex, and Exchange checks it under the mutex on its next call.
    std::unique_lock lock(connection->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        std::printf("COULD NOT GET LOCK\n");
        connection->detached = true;
        return;
    }
    Release(*connection);
    lock.unlock();
    std::lock_guard mapLock(m_Mutex);
    auto it = m_Connections.find(handle);
    if (it != m_Connections.end() && it->second == connection) m_Connections.erase(it);
}

void UsbHidManager::Close() {
    std::map<OV5hidHandle, std::shared_ptr<t_HandleWithConnection>> connections;
    {
        std::lock_guard lock(m_Mutex);
        // The map is emptied under m_Mutex; each connection is then released holding only its own
        // mutex, which waits for a running exchange on it to finish.
        connections.swap(m_Connections);
        m_Attached.clear();
    }
    for (auto& [handle, connection] : connections) {
        std::lock_guard lock(connection->mutex);
        Release(*connection);
    }
}

void UsbHidManager::Release(t_HandleWithConnection& connection) {
    // The service is closed only while a UsbHid exists, so releasing twice closes once; detached
    // stays set so later exchanges fail.
    if (connection.hid) m_Service.Close(connection.handle);
    connection.hid.reset();
    connection.detached = true;
}

bool UsbHidManager::Exchange(OV5hidHandle handle, const std::function<bool(UsbHid&)>& exchange) {
    auto connection = FindByHandle(handle);
    if (!connection) return false;
    std::lock_guard lock(connection->mutex);
    // The exchange runs only on a connection that is neither detached nor without a UsbHid; its
    // own result is then returned.
    return !connection->detached && connection->hid && exchange(*connection->hid);
}

bool UsbHidManager::ReadFeature(OV5hidHandle handle, OV5hidReport& report, uint8_t id) {
    return Exchange(handle, [&](UsbHid& hid) { return hid.ReadFeature(report, id); });
}

bool UsbHidManager::WriteFeature(OV5hidHandle handle, const OV5hidReport& report, uint8_t id) {
    return Exchange(handle, [&](UsbHid& hid) { return hid.WriteFeature(report, id); });
}

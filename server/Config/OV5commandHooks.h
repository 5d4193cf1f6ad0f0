#pragma once
// What the websocket commands need from components that live outside the
// configuration library (the file thread of the server) or that other parts
// of the server provide (device network, USB, encryption, remote support, the
// link to a master server). Each component derives from its interface and
// is installed in the protocol's hook slots (OV5configWebsocket::Hooks()) by
// whoever builds it; until then the defaults below answer: they do nothing.
//
// The commands call these on the web thread WITHOUT the configuration mutex;
// an implementation takes it itself where it touches the tree.
#include <rapidjson/fwd.h>

#include <cstdint>
#include <string>

#include "OV5configHooks.h"

class OV5connection;

// What a save wrote, for the history's version of it: the text, and the
// count of changes the configuration had before the text was taken.
struct OV5savedText {
    std::string text;
    uint64_t changeCount = 0;
};

// The server's file thread: the save file and the change marker.
class OV5fileHooks {
public:
    virtual ~OV5fileHooks() = default;
    // Writes the save file, then acknowledges to `connection`
    // ("[CONNECTION] save ack", or "[CONNECTION] save before quit ack");
    // a save file that cannot be written gets an error instead. True when
    // the file was written; `saved` (when given) then holds what it wrote.
    virtual bool Save(OV5connection* /*connection*/, bool /*beforeQuit*/, OV5savedText* /*saved*/) { return false; }
    // A new or loaded configuration is in place: the marker goes at the next tick.
    virtual void RequestRemoveMarker() {}
};

// The history of the configuration: the journal of its changes and the
// versions kept of it. Until it is installed, nothing is kept and the
// history commands answer nothing.
class OV5historyHooks {
public:
    virtual ~OV5historyHooks() = default;
    // A save of `connection` was written: a version of what it wrote is kept
    // with the comment (a save that gives no text: the configuration as the
    // file thread finds it).
    virtual void Saved(OV5connection* /*connection*/, const std::string& /*comment*/, OV5savedText /*saved*/) {}
    // The name a front end gives itself, written with its changes.
    virtual void NameConnection(OV5connection* /*connection*/, const std::string& /*name*/) {}
    virtual void ConnectionClosed(OV5connection* /*connection*/) {}
    // A whole configuration is about to replace this one: the history keeps
    // its text first (taken without holding the mutex long).
    virtual void Replacing() {}
    // The payloads of the replies, as JSON texts; false while no history is kept.
    virtual bool ListVersions(std::string& /*json*/) { return false; }
    virtual bool ReadJournal(const rapidjson::Value& /*query*/, std::string& /*json*/) { return false; }
    // A version's text; false when there is no such version.
    virtual bool ReadVersion(uint64_t /*id*/, std::string& /*text*/) { return false; }
    // Applies a version as a load of `connection`; false, with the path and
    // the reason of the failure, when it cannot.
    virtual bool Restore(uint64_t /*id*/, std::string& path, std::string& why) {
        path.clear();
        why = "no history is kept";
        return false;
    }
    // Undoes one journal entry; false, with the path that changed since it
    // (or the entry) and the reason, when it cannot.
    virtual bool Undo(uint64_t /*id*/, std::string& path, std::string& why) {
        path.clear();
        why = "no history is kept";
        return false;
    }
};

// The device network registry.
class OV5networkCommandHooks {
public:
    virtual ~OV5networkCommandHooks() = default;
    virtual void Adopt(const std::string& /*itemId*/) {}
    virtual void RemoveOffline() {}
    virtual void ScanNetwork() {}
    virtual void UpdateFirmware(const rapidjson::Value& /*request*/) {}
    virtual void UpdateDefaultConfig(const rapidjson::Value& /*payload*/) {}
    // Payload: an object with "id", "joinMode" and optionally "password".
    virtual void Join(const rapidjson::Value& /*payload*/) {}
};

// Devices attached over USB.
class OV5usbCommandHooks {
public:
    virtual ~OV5usbCommandHooks() = default;
    virtual void UpdateFirmware(const rapidjson::Value& /*request*/) {}
    virtual void LoadRecoveryFirmware(const rapidjson::Value& /*request*/) {}
    virtual void RemoveOffline() {}
};

// Network encryption keys.
class OV5encryptionHooks {
public:
    enum Action { kCreate = 1, kLoad = 2, kRemove = 3 };
    enum Target { kNetworkDevices = 1, kUsbDevices = 2 };
    virtual ~OV5encryptionHooks() = default;
    virtual void ProgramEncryptionKey(const rapidjson::Value& /*request*/, int /*action*/, int /*target*/) {}
};

// The remote-support link.
class OV5supportHooks {
public:
    virtual ~OV5supportHooks() = default;
    virtual void CloseRemoteConnection(const std::string& /*connectionId*/) {}
};

// The link of a slave server to its master.
class OV5masterLinkHooks {
public:
    virtual ~OV5masterLinkHooks() = default;
    // True while this server follows a master that has logged in: editing
    // commands then go there.
    virtual bool IsLinked() { return false; }
    virtual void SendJsonObject(const rapidjson::Value& /*message*/) {}
    // A front end's admin password for the master to check, answered with
    // OV5configWebsocket::AdminLoginChecked(loginId, ...); false when it
    // cannot be sent.
    virtual bool ForwardAdminLogin(int /*loginId*/, const std::string& /*password*/) { return false; }
};

// The hook slots of the command protocol.
using OV5commandHookSlots = OV5hookSlots<OV5fileHooks, OV5networkCommandHooks, OV5usbCommandHooks, OV5encryptionHooks,
                                         OV5supportHooks, OV5masterLinkHooks, OV5historyHooks>;

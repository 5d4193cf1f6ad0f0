#pragma once
// State of the remote-support link to the cloud relay service, as the front
// ends see it: the switch, the link's status, the identifier and password to
// give to the support engineer, and the remote clients that joined.
//
// The link itself belongs to the web thread (it lives beside the web
// server); it reads the switch from here and writes its state back, always
// under the configuration mutex.
#include <rapidjson/fwd.h>

#include <string>

#include "jsObject.h"

class jsString;
class jsValue;

extern const char* const _jsTYPE_OV5remoteWebserver;
extern const char* const _jsTYPE_OV5remoteConnections;
extern const char* const _jsTYPE_OV5remoteClient;

// What "status" shows.
enum class OV5remoteStatus : int {
    // The service's certificate was not trusted or names another host.
    kCertificateRefused = -2,
    // The service could not be reached, or the link broke off or was malformed.
    kFailed = -1,
    kOff = 0,
    kConnecting = 1,
    // Identified: "connectionId" and "connectionPassword" can be given out.
    kIdentified = 2,
    // A remote client has sent commands.
    kInUse = 3,
};

// One remote client: its identifier, the name it gave, and whether it may
// edit ("Edit" 1: admin access).
class OV5remoteClient : public jsObject {
public:
    OV5remoteClient(const std::string& id, const std::string& name);
    int Edit() const;

private:
    jsValue* m_Edit;
};

class OV5remoteWebserver : public jsObject {
public:
    // What the front end asked of the link since the link last looked.
    enum class Request { kNone, kStart, kStop };

    OV5remoteWebserver();

    // Front-end edits: "Enable" 1 asks for the link, 0 ends it, and "Edit" of
    // a listed client gives or takes its admin access. They count only in a
    // command of a front end; a loaded or merged configuration carries no
    // link state, and every other member refuses updates.
    void UpdateFromJson(const rapidjson::Value& json) override;

    // ---- for the link (configuration mutex held) ----
    // Tells this node from the one a cleared configuration puts in its place.
    unsigned Serial() const { return m_Serial; }
    Request TakeRequest();
    void ShowConnecting(const std::string& host);
    void ShowIdentified(const std::string& connectionId, const std::string& password);
    void ShowPassword(const std::string& password);
    void ShowStatus(OV5remoteStatus status);
    // The link ended: the switch goes off, the identifier and password go.
    void ShowOff(OV5remoteStatus status);
    OV5remoteStatus Status() const;
    // The client with exactly that key (never a path), null when none.
    OV5remoteClient* FindClient(const std::string& id);
    OV5remoteClient* AddClient(const std::string& id, const std::string& name);
    // The client's node goes with the next push.
    void RemoveClient(const std::string& id);

    jsString* Hostname() const { return m_Hostname; }
    jsValue* Enable() const { return m_Enable; }
    jsString* ConnectionId() const { return m_ConnectionId; }
    jsString* ConnectionPassword() const { return m_ConnectionPassword; }
    jsObject* RemoteClients() const { return m_RemoteClients; }

private:
    void Switch(int enable);

    const unsigned m_Serial;
    jsString* m_Hostname;
    jsValue* m_Enable;
    jsValue* m_Status;
    jsString* m_ConnectionId;
    jsString* m_ConnectionPassword;
    jsObject* m_RemoteClients;
    Request m_Request = Request::kNone;
};

jsDECLARE_TYPE(OV5remoteWebserver);
jsDECLARE_TYPE(OV5remoteClient);

// An identifier the relay gave a remote client may become a node key only
// when it is plain: 1 to kMaxRemoteIdLength characters, none of them ":",
// "/", "." (path separators of lookups and addresses), a quote, a backslash
// or a control character.
constexpr std::size_t kMaxRemoteIdLength = 64;
bool IsPlainRemoteId(const std::string& id);

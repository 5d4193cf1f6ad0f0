#pragma once
// A client connection as the configuration sees it: a local websocket or a
// client that reaches the server through the remote-support relay.

#include <rapidjson/fwd.h>

class jsStringBuffer;
class OV5configAccessLevel;
struct OV5loginOutcome;

// The client type a connection declares at login (1 to 5). Types without a
// name of their own are front ends like 1 and are treated alike.
enum class OV5clientType : int {
    kNone = 0,  // not logged in yet
    kFrontEnd = 1,
    kSlaveServer = 2,
    kRemoteSupport = 4,  // arrives through the remote-support relay
};
constexpr int kClientTypeFirst = 1;
constexpr int kClientTypeLast = 5;

class OV5connection {
public:
    virtual ~OV5connection() = default;

    virtual void SendData(const char* text, unsigned length) = 0;
    // Sends the buffer's text; nothing when it is empty.
    virtual void SendData(jsStringBuffer& buffer) = 0;
    virtual void SendConnectionData(bool complete) = 0;
    virtual void close() = 0;
    // Peer IPv4 address, first octet in the top byte.
    virtual unsigned GetIp() = 0;
    // One step of the challenge login; connections admitted another way ignore it.
    virtual void CRA(const rapidjson::Value& /*document*/) {}
    // Slot in the connection table, -1 when the table was full.
    virtual int ConnectionIndex() = 0;
    virtual OV5configAccessLevel* GetAccessLevel() = 0;
    virtual OV5clientType ConnectionType() = 0;
    virtual bool IsAuthenticated() = 0;
    // A message with that type and an empty payload.
    virtual void SendCommand(const char* type) = 0;
    // Whether the passwords of a login request from this client may be
    // checked now; false refuses them unchecked (its address waits after
    // wrong ones). Asked for every request, also within one message of many.
    virtual bool MayCheckPasswords() { return true; }
    // What the passwords of one login request came to.
    virtual void PasswordsChecked(const OV5loginOutcome& /*outcome*/) {}
    // A server logged in as a slave (client type 2) that proved a
    // configuration password that is set; false for every other connection.
    virtual bool ProvedConfigPassword() { return false; }
};

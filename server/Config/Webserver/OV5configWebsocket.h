#pragma once
// The configuration command protocol: what the configuration does with the
// JSON messages of the front ends, the replies it sends, the changes it
// pushes to every client and the live audio levels it shows to the clients
// that asked for them.
//
// Everything here runs on the web thread, one call at a time.
//
// Locking
// -------
// Two locks, always taken in this order:
//
//     push mutex (the root's PushMutex())  ->  configuration mutex
//
// The push mutex guards the root's push buffer; the configuration mutex
// guards the tree while a text is written from it. Commands never hold the
// configuration mutex while they call an operation of the root that takes it
// (Update, Delete, Merge, CreateNew, LoadConfig): they take it themselves
// only around work on the tree that no root operation covers.
#include <rapidjson/fwd.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "OV5commandHooks.h"
#include "OV5webserver.h"
#include "jsJson.h"

class OV5audioLevel;
class OV5clients;
class OV5config;
class OV5connection;
struct OV5configComparison;

// Where the protocol's texts go.
class OV5websocketOutput {
public:
    virtual ~OV5websocketOutput() = default;
    // To `connection`, or with none to every authenticated connection that
    // has configuration access.
    virtual void Send(jsStringBuffer& text, OV5connection* connection) = 0;
    // The same for a text that several connections may be sent at once:
    // the web server queues this one text for each of them.
    virtual void SendShared(const std::shared_ptr<const std::string>& text, OV5connection* connection);
    // To every authenticated connection that has configuration access, the
    // text of its view: `withHashes` to those that see the stored password
    // hashes (OV5seesPasswordHashes), `withoutHashes` (which may be null:
    // nothing) to the others. Without an override nobody gets `withHashes`.
    virtual void SendViews(const std::shared_ptr<const std::string>& withHashes,
                           const std::shared_ptr<const std::string>& withoutHashes);
};

class OV5configWebsocket : public OV5commandProtocol {
public:
    // The first output-mask bit of the per-connection level views.
    static constexpr unsigned kLevelMaskShift = 10;

    // Texts go to `output` (which outlives the protocol); without one they are dropped.
    OV5configWebsocket(OV5config& config, OV5websocketOutput* output);

    // ---- called by the web server ----
    // A received document of a local connection: one message or an array of them.
    void OnWebsocketCommand(rapidjson::Value& document, OV5connection* connection) override;
    // The edits, merges and loads of a large document within the bounds a
    // document alone shows (OV5valueBounds): its texts, the size of each
    // template, dashboard and device it names, and for a load their number.
    bool CheckLargeMessage(const rapidjson::Value& document, std::string& where, std::string& why) override;
    // Sends "[CONNECTION] complete" and, with configuration access, the whole tree.
    void OnNewWebsocketConnection(OV5connection* connection) override;
    // Sends the whole tree, as at login, to a connection that was not
    // reached by the pushes until now.
    void OnConnectionRefresh(OV5connection* connection) override;
    // Drops the connection's level subscriptions; the clients-list entry of
    // its address is offline from now on.
    void OnWebsocketConnectionClose(OV5connection* connection) override;
    // Drops the level subscriptions the connection held in that slot.
    void OnConnectionSlotLost(OV5connection* connection, int index) override;
    // Pushes the changes made since the last interval to every client.
    void OnWebsocketInterval() override;
    // Sends the changed levels this connection subscribed to.
    void OnWebsocketConnectionLevelCheck(OV5connection* connection) override;

    // A received document of the remote-support link: the same, for a
    // connection that is not one of the web server's.
    void OnRemoteCommand(const rapidjson::Value& document, OV5connection* connection);

    // One message: forwarded to the master when this server follows one and
    // the message edits the configuration, else executed here.
    void WebsocketCommandRouter(const rapidjson::Value& message, OV5connection* connection);
    // Executes one message {"type":..., "payload":...} for `connection`.
    void WebsocketCommand(const rapidjson::Value& message, OV5connection* connection);

    // The components the commands hand work to install their hooks here.
    OV5commandHookSlots& Hooks() { return m_Hooks; }

    // Types a slave server sends to its master instead of executing them.
    static bool IsForwardedToMaster(const char* type);

    // The master's answer to a front end's admin login forwarded to it (web
    // thread): the front end gets admin access when the master and this
    // server both take the password, else error 2 with path "AdminPassword".
    void AdminLoginChecked(int loginId, bool admin);
    // The link to the master ended: no answer is awaited any more.
    void ForgetForwardedLogins();

    // Replies "[CONFIG] compare result" to the connection, or reports why a
    // side was no configuration ("[CONNECTION] error" 1).
    void SendComparison(const OV5configComparison& comparison, OV5connection* connection,
                        const char* type = "[CONFIG] compare result");
    // The paths a reply carries at most, and its text.
    static constexpr std::size_t kComparisonPaths = 10000;
    static constexpr std::size_t kComparisonBytes = 4 * 1024 * 1024;

private:
    // Who may run a command.
    enum class Access { kAny, kAdmin };
    // Where a command runs while this server follows a master.
    enum class Route { kLocal, kMaster };
    using Handler = void (OV5configWebsocket::*)(const rapidjson::Value& payload, OV5connection* connection);
    // The key operation of an encryption command.
    struct KeyOperation {
        OV5encryptionHooks::Action action;
        OV5encryptionHooks::Target target;
    };
    // Everything the protocol knows about a command type.
    struct Command {
        const char* type;
        Access access;
        Route route;
        Handler run;         // null for the encryption commands, which program `key`
        KeyOperation key{};  // unused when `run` is set
    };
    static const Command* FindCommand(const char* type);
    static const Command kCommands[];

    void RunDocument(const rapidjson::Value& document, OV5connection* connection);
    void Send(jsStringBuffer& text, OV5connection* connection);
    void Send(const std::shared_ptr<const std::string>& text, OV5connection* connection);
    void SendViews(const std::shared_ptr<const std::string>& withHashes,
                   const std::shared_ptr<const std::string>& withoutHashes);
    OV5clients* Clients();

    // Whole-tree texts.
    // "[CONFIG] complete" and, with `withTree`, "[TREE] complete", with or
    // without the stored password hashes; the caller holds both locks.
    void WriteComplete(jsStringBuffer& text, bool withTree, bool withHashes);
    // WriteComplete's text as one that connections share; the push buffer
    // is left empty. Needs the push and configuration mutexes.
    std::shared_ptr<const std::string> WriteShared(bool withTree, bool withHashes);
    // The whole tree as a login gets it, sent to the connection; the caller
    // holds the push mutex.
    void SendWholeTree(OV5connection* connection);
    // The push buffer, for a text other than a login's whole tree.
    jsStringBuffer& PushText();
    void FullRefresh();
    void PushChanges();
    void SendFileComplete(OV5connection* connection);

    // ---- commands ----
    void ConfigRequest(const rapidjson::Value& payload, OV5connection* connection);
    void ConfigDelete(const rapidjson::Value& payload, OV5connection* connection);
    // {"configuration": a whole configuration (object, or its text), "paths": bool}
    // against the current one: what changed from the given to the current.
    void ConfigCompare(const rapidjson::Value& payload, OV5connection* connection);
    void SupportCloseRemote(const rapidjson::Value& payload, OV5connection* connection);
    void NetworkAdopt(const rapidjson::Value& payload, OV5connection* connection);
    void NetworkRemoveOffline(const rapidjson::Value& payload, OV5connection* connection);
    void NetworkScan(const rapidjson::Value& payload, OV5connection* connection);
    void NetworkUpdate(const rapidjson::Value& payload, OV5connection* connection);
    void NetworkUpdateDefaultConfig(const rapidjson::Value& payload, OV5connection* connection);
    void UsbUpdate(const rapidjson::Value& payload, OV5connection* connection);
    void UsbRecover(const rapidjson::Value& payload, OV5connection* connection);
    void UsbRemoveOffline(const rapidjson::Value& payload, OV5connection* connection);
    void ClientJoin(const rapidjson::Value& payload, OV5connection* connection);
    void ClientsRemoveOffline(const rapidjson::Value& payload, OV5connection* connection);
    void FileSave(const rapidjson::Value& payload, OV5connection* connection);
    void FileSaveBeforeQuit(const rapidjson::Value& payload, OV5connection* connection);
    void FileDownload(const rapidjson::Value& payload, OV5connection* connection);
    void FileSaveToDevices(const rapidjson::Value& payload, OV5connection* connection);
    void FileMerge(const rapidjson::Value& payload, OV5connection* connection);
    void ChangeConfigPassword(const rapidjson::Value& payload, OV5connection* connection);
    void ChangeAdminPassword(const rapidjson::Value& payload, OV5connection* connection);
    void TimestampRequest(const rapidjson::Value& payload, OV5connection* connection);
    void LoginRequest(const rapidjson::Value& payload, OV5connection* connection);
    void LogoutRequest(const rapidjson::Value& payload, OV5connection* connection);
    // A login on a slave: the configuration password is checked here, the
    // admin password by the master and here (AdminLoginChecked).
    void ForwardLogin(const rapidjson::Value& payload, OV5connection* connection);
    void FileNew(const rapidjson::Value& payload, OV5connection* connection);
    void NetworkJoin(const rapidjson::Value& payload, OV5connection* connection);
    void FileLoad(const rapidjson::Value& payload, OV5connection* connection);
    void LevelSubscribe(const rapidjson::Value& payload, OV5connection* connection);
    void LevelUnsubscribe(const rapidjson::Value& payload, OV5connection* connection);
    void LevelClick(const rapidjson::Value& payload, OV5connection* connection);

    void Save(OV5connection* connection, bool beforeQuit, const std::string& comment);
    void ConnectionName(const rapidjson::Value& payload, OV5connection* connection);
    void HistoryVersions(const rapidjson::Value& payload, OV5connection* connection);
    void HistoryVersion(const rapidjson::Value& payload, OV5connection* connection);
    void HistoryRestore(const rapidjson::Value& payload, OV5connection* connection);
    void HistoryJournal(const rapidjson::Value& payload, OV5connection* connection);
    void HistoryUndo(const rapidjson::Value& payload, OV5connection* connection);
    void HistoryCompare(const rapidjson::Value& payload, OV5connection* connection);
    // One message of `type` with a JSON payload, to `connection` alone.
    void SendReply(const char* type, const std::string& payload, OV5connection* connection);
    // The level a level command names, with the configuration mutex held by
    // the caller; null when the connection has no slot or nothing is there.
    OV5audioLevel* FindLevel(const rapidjson::Value& path, OV5connection* connection);

    OV5config& m_Config;
    OV5websocketOutput* m_Output;
    OV5commandHookSlots m_Hooks;
    // The whole tree as a login gets it, written while no change was
    // pending, for as long as a connection still has it queued: logins that
    // come while it is sent share it (push mutex). Held weakly, so an idle
    // server keeps no copy of a large configuration's text.
    // One for each view: without and with the stored password hashes.
    std::weak_ptr<const std::string> m_Complete[2];
    jsStringBuffer m_LevelText;  // "[LEVEL] update" texts (push mutex)

    // Admin logins forwarded to the master and not answered yet (web
    // thread), by their number; a connection's go when it closes.
    struct ForwardedLogin {
        OV5connection* connection = nullptr;
        bool provedHere = false;  // the password is the one set here
    };
    static constexpr std::size_t kMaxForwardedLogins = 256;
    static constexpr int kMaxLoginId = 1 << 30;
    std::map<int, ForwardedLogin> m_ForwardedLogins;
    int m_NextLoginId = 0;
};

#include "OV5configWebsocket.h"

#include <rapidjson/document.h>

#include <cstring>
#include <mutex>
#include <string>

#include "OV5audioLevels.h"
#include "OV5clients.h"
#include "OV5commandHooks.h"
#include "OV5config.h"
#include "OV5configCompare.h"
#include "OV5configAccessLevel.h"
#include "OV5configSettings.h"
#include "OV5configState.h"
#include "OV5connection.h"
#include "OV5timeStamp.h"
#include "OV5valueBounds.h"
#include "jsJson.h"

namespace {

constexpr unsigned kEveryMask = 0xFFFFFFFFu;

// Writes the envelope of every text: "[\n", the messages separated by ",\n", "\n]".
class MessageText {
public:
    explicit MessageText(jsStringBuffer& buffer) : m_Buffer(buffer) {
        m_Buffer.Clear();
        m_Buffer += "[\n";
    }
    // Starts a message; its payload follows.
    void Begin(const char* type) {
        if (m_Messages++ > 0) m_Buffer += ",\n";
        m_Buffer += "{ \"type\":\"";
        m_Buffer += type;
        m_Buffer += "\",\"payload\":";
    }
    void End() { m_Buffer += '}'; }
    void Finish() { m_Buffer += "\n]"; }

private:
    jsStringBuffer& m_Buffer;
    int m_Messages = 0;
};

// The type of a well-formed message (an object with a string "type" and a
// "payload"), or null.
const char* MessageType(const rapidjson::Value& message) {
    if (!message.IsObject()) return nullptr;
    const auto type = message.FindMember("type");
    if (type == message.MemberEnd() || !type->value.IsString()) return nullptr;
    if (!message.HasMember("payload")) return nullptr;
    return type->value.GetString();
}

bool HasConfigAccess(OV5connection* connection) {
    const OV5configAccessLevel* level = connection->GetAccessLevel();
    return level != nullptr && level->HasConfigAccess();
}

// The configuration data of a view.
unsigned ConfigMask(bool withHashes) { return withHashes ? kMaskConfig | kMaskRestricted : kMaskConfig; }

// What the pushes look at.
constexpr unsigned kPushedMask = kMaskConfig | kMaskRestricted | kMaskLive;

bool HasAdminAccess(OV5connection* connection) {
    const OV5configAccessLevel* level = connection->GetAccessLevel();
    return level != nullptr && level->HasAdminAccess();
}

std::string Text(const rapidjson::Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

// Longest comment of a save and name of a front end kept in the history.
constexpr std::size_t kMaxCommentBytes = 1024;
constexpr std::size_t kMaxClientNameBytes = 64;

std::string Bounded(const rapidjson::Value& value, std::size_t bytes) {
    std::string text = Text(value);
    if (text.size() > bytes) text.resize(bytes);
    return text;
}

// The comment a save may carry: {"comment": text}.
std::string SaveComment(const rapidjson::Value& payload) {
    const rapidjson::Value* comment = payload.IsObject() ? jsonString(payload, "comment") : nullptr;
    return comment != nullptr ? Bounded(*comment, kMaxCommentBytes) : std::string();
}

// The "id" of a history command's payload ({"id": n}); 0 when there is none.
// A comparison's options from a compare command: the changed paths unless
// "paths" is false.
OV5compareOptions CompareOptions(const rapidjson::Value& payload) {
    OV5compareOptions options;
    const auto paths = payload.FindMember("paths");
    options.paths = paths == payload.MemberEnd() || !paths->value.IsBool() || paths->value.GetBool();
    return options;
}

uint64_t HistoryId(const rapidjson::Value& payload, const char* member = "id") {
    if (!payload.IsObject()) return 0;
    const auto id = payload.FindMember(member);
    return id != payload.MemberEnd() && id->value.IsUint64() ? id->value.GetUint64() : 0;
}

// Marks the nodes as seen by the views in `bits`. A node's changed bits are
// also set in all its ancestors, so a subtree without them holds none.
void ClearChanged(jsObject* node, unsigned bits) {
    if ((node->GetChangedFlags() & bits) == 0) return;
    node->ClearChangedFlags(bits);
    for (jsObject* child = node->GetFirstChild(); child != nullptr; child = child->GetNext()) ClearChanged(child, bits);
}

using Key = OV5encryptionHooks;

}  // namespace

// clang-format off
const OV5configWebsocket::Command OV5configWebsocket::kCommands[] = {
    {"[CONFIG] request", Access::kAdmin, Route::kMaster, &OV5configWebsocket::ConfigRequest},
    {"[CONFIG] delete", Access::kAdmin, Route::kMaster, &OV5configWebsocket::ConfigDelete},
    {"[CONFIG] compare", Access::kAdmin, Route::kLocal, &OV5configWebsocket::ConfigCompare},
    {"[TEST] level", Access::kAdmin, Route::kLocal, &OV5configWebsocket::ConfigRequest},
    {"[SUPPORT] close remote", Access::kAdmin, Route::kLocal, &OV5configWebsocket::SupportCloseRemote},
    {"[NETWORK] adopt", Access::kAdmin, Route::kMaster, &OV5configWebsocket::NetworkAdopt},
    {"[NETWORK] remove offline", Access::kAdmin, Route::kMaster, &OV5configWebsocket::NetworkRemoveOffline},
    {"[NETWORK] scan", Access::kAdmin, Route::kMaster, &OV5configWebsocket::NetworkScan},
    {"[NETWORK] update", Access::kAdmin, Route::kMaster, &OV5configWebsocket::NetworkUpdate},
    {"[NETWORK] update default config", Access::kAdmin, Route::kMaster, &OV5configWebsocket::NetworkUpdateDefaultConfig},
    {"[NETWORK] encryption create", Access::kAdmin, Route::kMaster, nullptr, {Key::kCreate, Key::kNetworkDevices}},
    {"[NETWORK] encryption load", Access::kAdmin, Route::kMaster, nullptr, {Key::kLoad, Key::kNetworkDevices}},
    {"[NETWORK] encryption remove", Access::kAdmin, Route::kMaster, nullptr, {Key::kRemove, Key::kNetworkDevices}},
    {"[USBDEVICES] update", Access::kAdmin, Route::kLocal, &OV5configWebsocket::UsbUpdate},
    {"[USBDEVICES] recover", Access::kAdmin, Route::kLocal, &OV5configWebsocket::UsbRecover},
    {"[USBDEVICES] remove offline", Access::kAdmin, Route::kLocal, &OV5configWebsocket::UsbRemoveOffline},
    {"[USBDEVICES] encryption create", Access::kAdmin, Route::kLocal, nullptr, {Key::kCreate, Key::kUsbDevices}},
    {"[USBDEVICES] encryption load", Access::kAdmin, Route::kLocal, nullptr, {Key::kLoad, Key::kUsbDevices}},
    {"[USBDEVICES] encryption remove", Access::kAdmin, Route::kLocal, nullptr, {Key::kRemove, Key::kUsbDevices}},
    {"[CLIENT] join", Access::kAdmin, Route::kLocal, &OV5configWebsocket::ClientJoin},
    {"[CLIENTS] remove offline", Access::kAdmin, Route::kLocal, &OV5configWebsocket::ClientsRemoveOffline},
    {"[FILE] save", Access::kAdmin, Route::kLocal, &OV5configWebsocket::FileSave},
    {"[FILE] save before quit", Access::kAdmin, Route::kLocal, &OV5configWebsocket::FileSaveBeforeQuit},
    {"[FILE] download", Access::kAdmin, Route::kLocal, &OV5configWebsocket::FileDownload},
    {"[FILE] save to devices", Access::kAdmin, Route::kMaster, &OV5configWebsocket::FileSaveToDevices},
    {"[FILE] merge", Access::kAdmin, Route::kMaster, &OV5configWebsocket::FileMerge},
    {"[CONFIG] change config password", Access::kAdmin, Route::kMaster, &OV5configWebsocket::ChangeConfigPassword},
    {"[CONFIG] change admin password", Access::kAdmin, Route::kMaster, &OV5configWebsocket::ChangeAdminPassword},
    {"[CONNECTION] timestamp request", Access::kAdmin, Route::kLocal, &OV5configWebsocket::TimestampRequest},
    {"[CONNECTION] login request", Access::kAny, Route::kMaster, &OV5configWebsocket::LoginRequest},
    {"[CONNECTION] logout request", Access::kAny, Route::kMaster, &OV5configWebsocket::LogoutRequest},
    {"[FILE] new", Access::kAdmin, Route::kLocal, &OV5configWebsocket::FileNew},
    {"[NETWORK] join", Access::kAdmin, Route::kLocal, &OV5configWebsocket::NetworkJoin},
    {"[FILE] load", Access::kAdmin, Route::kLocal, &OV5configWebsocket::FileLoad},
    {"[LEVEL] subscribe", Access::kAny, Route::kLocal, &OV5configWebsocket::LevelSubscribe},
    {"[LEVEL] unsubscribe", Access::kAny, Route::kLocal, &OV5configWebsocket::LevelUnsubscribe},
    {"[LEVEL] click", Access::kAny, Route::kLocal, &OV5configWebsocket::LevelClick},
    {"[CONNECTION] name", Access::kAny, Route::kLocal, &OV5configWebsocket::ConnectionName},
    {"[HISTORY] versions", Access::kAdmin, Route::kLocal, &OV5configWebsocket::HistoryVersions},
    {"[HISTORY] version", Access::kAdmin, Route::kLocal, &OV5configWebsocket::HistoryVersion},
    {"[HISTORY] restore", Access::kAdmin, Route::kLocal, &OV5configWebsocket::HistoryRestore},
    {"[HISTORY] journal", Access::kAdmin, Route::kLocal, &OV5configWebsocket::HistoryJournal},
    {"[HISTORY] undo", Access::kAdmin, Route::kLocal, &OV5configWebsocket::HistoryUndo},
    {"[HISTORY] compare", Access::kAdmin, Route::kLocal, &OV5configWebsocket::HistoryCompare},
};
// clang-format on

OV5configWebsocket::OV5configWebsocket(OV5config& config, OV5websocketOutput* output)
    : m_Config(config), m_Output(output) {}

const OV5configWebsocket::Command* OV5configWebsocket::FindCommand(const char* type) {
    for (const Command& command : kCommands) {
        if (std::strcmp(command.type, type) == 0) return &command;
    }
    return nullptr;
}

bool OV5configWebsocket::IsForwardedToMaster(const char* type) {
    const Command* command = FindCommand(type);
    return command != nullptr && command->route == Route::kMaster;
}

void OV5websocketOutput::SendShared(const std::shared_ptr<const std::string>& text, OV5connection* connection) {
    jsStringBuffer buffer(static_cast<unsigned>(text->size()) + 2);
    buffer.AddString(text->data(), static_cast<unsigned>(text->size()));
    Send(buffer, connection);
}

void OV5websocketOutput::SendViews(const std::shared_ptr<const std::string>& /*withHashes*/,
                                   const std::shared_ptr<const std::string>& withoutHashes) {
    if (withoutHashes != nullptr) SendShared(withoutHashes, nullptr);
}

void OV5configWebsocket::SendViews(const std::shared_ptr<const std::string>& withHashes,
                                   const std::shared_ptr<const std::string>& withoutHashes) {
    if (m_Output != nullptr) m_Output->SendViews(withHashes, withoutHashes);
}

void OV5configWebsocket::Send(jsStringBuffer& text, OV5connection* connection) {
    if (m_Output != nullptr) m_Output->Send(text, connection);
}

void OV5configWebsocket::Send(const std::shared_ptr<const std::string>& text, OV5connection* connection) {
    if (m_Output != nullptr) m_Output->SendShared(text, connection);
}

OV5clients* OV5configWebsocket::Clients() { return jsCast<OV5clients>(m_Config.FindChildByKey("Clients")); }

// ---- received documents ----

void OV5configWebsocket::OnWebsocketCommand(rapidjson::Value& document, OV5connection* connection) {
    // Commands never nest; a second one while the first runs would share its
    // access level and its error target.
    if (connection == nullptr || m_Config.CurrentAccessLevel() != nullptr) return;
    OV5config::CommandScope command(m_Config, connection->GetAccessLevel());
    RunDocument(document, connection);
}

bool OV5configWebsocket::CheckLargeMessage(const rapidjson::Value& document, std::string& where, std::string& why) {
    const auto check = [&](const rapidjson::Value& message) {
        const char* type = MessageType(message);
        if (type == nullptr) return true;
        const bool load = std::strcmp(type, "[FILE] load") == 0;
        if (!load && std::strcmp(type, "[CONFIG] request") != 0 && std::strcmp(type, "[TEST] level") != 0 &&
            std::strcmp(type, "[FILE] merge") != 0)
            return true;
        const rapidjson::Value& payload = message["payload"];
        if (!payload.IsObject()) return true;
        OV5valueBounds::Path path;
        OV5valueBounds::Meter meter;
        // A load replaces every document; an edit's number is known against the tree only.
        return OV5valueBounds::Check(payload, path, where, why, &meter) && (!load || meter.CountsFit(where, why));
    };
    if (!document.IsArray()) return check(document);
    for (const rapidjson::Value& message : document.GetArray()) {
        if (!check(message)) return false;
    }
    return true;
}

void OV5configWebsocket::OnRemoteCommand(const rapidjson::Value& document, OV5connection* connection) {
    if (connection == nullptr) return;
    OV5config::CommandScope command(m_Config, connection->GetAccessLevel());
    RunDocument(document, connection);
}

void OV5configWebsocket::RunDocument(const rapidjson::Value& document, OV5connection* connection) {
    if (document.IsArray()) {
        for (const rapidjson::Value& message : document.GetArray()) WebsocketCommandRouter(message, connection);
    } else {
        WebsocketCommandRouter(document, connection);
    }
}

void OV5configWebsocket::WebsocketCommandRouter(const rapidjson::Value& message, OV5connection* connection) {
    OV5masterLinkHooks& master = m_Hooks.Get<OV5masterLinkHooks>();
    if (master.IsLinked()) {
        const char* type = MessageType(message);
        if (type == nullptr) return;
        const Command* command = FindCommand(type);
        if (command != nullptr && command->run == &OV5configWebsocket::LoginRequest) {
            ForwardLogin(message["payload"], connection);
            return;
        }
        if (command != nullptr && command->route == Route::kMaster) {
            // On the master the command runs with the link's access: only
            // what this front end may do here goes there.
            if (command->access == Access::kAdmin && !HasAdminAccess(connection)) return;
            master.SendJsonObject(message);
            // A login or logout changes this front end's own access, which
            // lives here: the master only learns of it.
            if (command->access != Access::kAny) return;
        }
    }
    WebsocketCommand(message, connection);
}

void OV5configWebsocket::WebsocketCommand(const rapidjson::Value& message, OV5connection* connection) {
    const char* type = MessageType(message);
    if (type == nullptr || connection == nullptr) return;
    const Command* command = FindCommand(type);
    if (command == nullptr || (command->access == Access::kAdmin && !HasAdminAccess(connection))) return;
    m_Config.SetCurrentConnection(connection);
    const rapidjson::Value& payload = message["payload"];
    if (command->run != nullptr) {
        (this->*command->run)(payload, connection);
    } else {
        m_Hooks.Get<OV5encryptionHooks>().ProgramEncryptionKey(payload, command->key.action, command->key.target);
    }
    m_Config.SetCurrentConnection(nullptr);
}

// ---- connections and pushes ----

void OV5configWebsocket::OnNewWebsocketConnection(OV5connection* connection) {
    std::lock_guard<std::mutex> push(m_Config.PushMutex());
    connection->SendConnectionData(true);
    SendWholeTree(connection);
}

void OV5configWebsocket::OnConnectionRefresh(OV5connection* connection) {
    std::lock_guard<std::mutex> push(m_Config.PushMutex());
    SendWholeTree(connection);
}

void OV5configWebsocket::SendWholeTree(OV5connection* connection) {
    if (!HasConfigAccess(connection)) return;
    // A slave server mirrors the configuration only.
    const bool withTree = connection->ConnectionType() != OV5clientType::kSlaveServer;
    const bool withHashes = OV5seesPasswordHashes(connection);
    std::weak_ptr<const std::string>& shared = m_Complete[withHashes ? 1 : 0];
    std::shared_ptr<const std::string> whole;
    {
        std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
        // Clients that log in while nothing changes share one text: a whole
        // configuration takes long to write, and each copy of it is as large
        // as a quarter of the tree.
        const bool unchanged = (m_Config.GetChangedFlags() & kPushedMask) == 0;
        if (withTree && unchanged) whole = shared.lock();
        if (!whole) {
            whole = WriteShared(withTree, withHashes);
            if (withTree && unchanged) shared = whole;
        }
    }
    Send(whole, connection);
}

std::shared_ptr<const std::string> OV5configWebsocket::WriteShared(bool withTree, bool withHashes) {
    jsStringBuffer& text = m_Config.PushBuffer();
    WriteComplete(text, withTree, withHashes);
    auto shared = OV5sharedText(text);
    // The text now lives in the shared copy: the buffer returns to its
    // working size instead of holding a second one while the server idles.
    text.Clear();
    text.ShrinkTo(OV5config::kPushBufferBytes);
    return shared;
}

void OV5configWebsocket::WriteComplete(jsStringBuffer& text, bool withTree, bool withHashes) {
    MessageText message(text);
    message.Begin("[CONFIG] complete");
    m_Config.GetJson(text, 0, false, false, ConfigMask(withHashes), -1);
    message.End();
    if (withTree) {
        message.Begin("[TREE] complete");
        m_Config.GetJson(text, 0, false, false, kMaskLive, -1);
        message.End();
    }
    message.Finish();
}

jsStringBuffer& OV5configWebsocket::PushText() {
    for (auto& shared : m_Complete) shared.reset();
    return m_Config.PushBuffer();
}

void OV5configWebsocket::OnWebsocketConnectionClose(OV5connection* connection) {
    for (auto login = m_ForwardedLogins.begin(); login != m_ForwardedLogins.end();) {
        login = login->second.connection == connection ? m_ForwardedLogins.erase(login) : std::next(login);
    }
    m_Hooks.Get<OV5historyHooks>().ConnectionClosed(connection);
    std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
    const int index = connection->ConnectionIndex();
    if (index >= 0) m_Config.AudioLevels().UnsubscribeConnection(index);
    if (OV5clients* clients = Clients()) {
        if (OV5client* client = clients->FindClientByIP(connection->GetIp())) client->ConnectionClosed();
    }
}

void OV5configWebsocket::OnConnectionSlotLost(OV5connection* /*connection*/, int index) {
    std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
    if (index >= 0) m_Config.AudioLevels().UnsubscribeConnection(index);
}

void OV5configWebsocket::OnWebsocketInterval() {
    if (m_Config.IsBusy()) return;
    if (m_Config.TakeFullRefresh()) {
        FullRefresh();
        return;
    }
    PushChanges();
}

void OV5configWebsocket::FullRefresh() {
    std::lock_guard<std::mutex> push(m_Config.PushMutex());
    std::shared_ptr<const std::string> whole[2];
    {
        std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
        const bool noneDeleted = !m_Config.HasDeletedChildren();
        for (const bool withHashes : {false, true}) whole[withHashes ? 1 : 0] = WriteShared(true, withHashes);
        // Every client now has the whole tree, so what it held as changed has
        // been sent. Sending it once more as an update would double a text
        // that, for a large configuration, overflows a client's send queue.
        ClearChanged(&m_Config, kPushedMask);
        m_Config.RemoveDeletedChildren();
        if (m_Config.State() != nullptr) m_Config.State()->StartSettleCountdown();
        // It is also what a login gets now, unless it carried deleted nodes.
        for (int view = 0; view < 2; ++view) {
            if (noneDeleted)
                m_Complete[view] = whole[view];
            else
                m_Complete[view].reset();
        }
    }
    ++m_Config.Counters().pushes;
    SendViews(whole[1], whole[0]);
}

void OV5configWebsocket::PushChanges() {
    std::lock_guard<std::mutex> push(m_Config.PushMutex());
    jsStringBuffer& text = m_Config.PushBuffer();
    // Set when a stored password hash changed: the text for the views
    // without them, which has other configuration changes in their place.
    std::shared_ptr<const std::string> withoutHashes;
    bool hashesChanged = false;
    {
        std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
        const unsigned changed = m_Config.GetChangedFlags();
        if ((changed & kPushedMask) == 0) return;
        for (auto& shared : m_Complete) shared.reset();
        hashesChanged = (changed & kMaskRestricted) != 0;
        jsStringBuffer plainConfig(hashesChanged ? 1024 : 16);
        bool plainWritten = false;
        size_t configBegin = 0;
        size_t configEnd = 0;
        MessageText message(text);
        if ((changed & (kMaskConfig | kMaskRestricted)) != 0) {
            m_Config.ClearChangedFlags(kMaskConfig | kMaskRestricted);
            // The plain view first: the full walk clears what it writes.
            if (hashesChanged) plainWritten = m_Config.GetJson(plainConfig, 0, true, false, kMaskConfig, -1);
            message.Begin("[CONFIG] update");
            configBegin = text.Length();
            m_Config.GetJson(text, 0, true, true, kMaskConfig | kMaskRestricted, -1);
            configEnd = text.Length();
            message.End();
            // Ten seconds after the last change the server checks whether the devices need a new image.
            if (m_Config.State() != nullptr) m_Config.State()->StartSettleCountdown();
        }
        if ((changed & kMaskLive) != 0) {
            m_Config.ClearChangedFlags(kMaskLive);
            message.Begin("[TREE] update");
            m_Config.GetJson(text, 0, true, true, kMaskLive, -1);
            message.End();
        }
        message.Finish();
        if (hashesChanged && (plainWritten || (changed & kMaskLive) != 0)) {
            std::string plain(text.GetText(), configBegin);
            plain.append(plainConfig.GetText(), plainConfig.Length());
            plain.append(text.GetText() + configEnd, text.Length() - configEnd);
            withoutHashes = std::make_shared<const std::string>(std::move(plain));
        }
        // Deleted nodes were written once as null; in the same hold of the
        // lock they go, so none is swept that a text did not carry.
        m_Config.RemoveDeletedChildren();
    }
    ++m_Config.Counters().pushes;
    if (hashesChanged) {
        SendViews(OV5sharedText(text), withoutHashes);
    } else {
        Send(text, nullptr);  // one text for every view
    }
}

void OV5configWebsocket::OnWebsocketConnectionLevelCheck(OV5connection* connection) {
    const int index = connection->ConnectionIndex();
    if (m_Config.IsBusy() || index < 0 || index >= OV5webserver::kConnectionSlots || !HasConfigAccess(connection)) {
        return;
    }
    const unsigned bit = 1u << (kLevelMaskShift + static_cast<unsigned>(index));
    std::lock_guard<std::mutex> push(m_Config.PushMutex());
    // Level texts are small and frequent: they have a buffer of their own, so
    // that the whole tree a login got stays in the push buffer for the next.
    jsStringBuffer& text = m_LevelText;
    bool written = false;
    {
        std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
        if ((m_Config.GetChangedFlags() & bit) == 0) return;
        m_Config.ClearChangedFlags(bit);
        MessageText message(text);
        message.Begin("[LEVEL] update");
        written = m_Config.GetJson(text, 0, true, true, bit, -1);
        message.End();
        message.Finish();
    }
    if (written) Send(text, connection);
}

void OV5configWebsocket::SendFileComplete(OV5connection* connection) {
    std::lock_guard<std::mutex> push(m_Config.PushMutex());
    jsStringBuffer& text = PushText();
    {
        std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
        if (m_Config.Settings() != nullptr) m_Config.Settings()->SetSavedAtTimeStamp(OV5timeStamp::CurrentTimeStamp());
        MessageText message(text);
        message.Begin("[FILE] complete");
        m_Config.GetJson(text, 0, false, false, kEveryMask, -1);
        message.End();
        message.Finish();
    }
    Send(text, connection);
}

// ---- commands: configuration ----

void OV5configWebsocket::ConfigRequest(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    m_Config.Update(payload, false);
}

void OV5configWebsocket::ConfigDelete(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    m_Config.Delete(payload);
}

void OV5configWebsocket::ConfigCompare(const rapidjson::Value& payload, OV5connection* connection) {
    if (!payload.IsObject()) return;
    const auto given = payload.FindMember("configuration");
    if (given == payload.MemberEnd()) return;
    const OV5compareOptions options = CompareOptions(payload);
    // The current configuration's text is taken under the configuration
    // mutex; the comparison itself runs without it.
    if (given->value.IsObject()) {
        SendComparison(OV5compareWithConfiguration(given->value, m_Config, options), connection);
    } else if (given->value.IsString()) {
        SendComparison(OV5compareWithConfiguration(Text(given->value), m_Config, options), connection);
    }
}

void OV5configWebsocket::SendComparison(const OV5configComparison& comparison, OV5connection* connection,
                                        const char* type) {
    if (!comparison.valid) {
        m_Config.ThrowError(OV5errorCode::kRequestFailed, std::string(), comparison.error);
        return;
    }
    const std::string payload = OV5comparisonJson(comparison, kComparisonPaths, kComparisonBytes);
    std::lock_guard<std::mutex> push(m_Config.PushMutex());
    jsStringBuffer& text = PushText();
    MessageText message(text);
    message.Begin(type);
    text += payload;
    message.End();
    message.Finish();
    Send(text, connection);
}

void OV5configWebsocket::FileMerge(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    m_Config.Merge(payload);
}

void OV5configWebsocket::ChangeConfigPassword(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
    if (m_Config.Settings() != nullptr) m_Config.Settings()->ChangeConfigPassword(payload);
}

void OV5configWebsocket::ChangeAdminPassword(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
    if (m_Config.Settings() != nullptr) m_Config.Settings()->ChangeAdminPassword(payload);
}

void OV5configWebsocket::FileSaveToDevices(const rapidjson::Value& /*payload*/, OV5connection* /*connection*/) {
    std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
    m_Config.CreateBinary(nullptr, 0);
}

// ---- commands: files ----

void OV5configWebsocket::Save(OV5connection* connection, bool beforeQuit, const std::string& comment) {
    OV_TIMESTAMP before = OV5timeStamp::EmptyTimeStamp();
    {
        std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
        if (m_Config.Settings() != nullptr) {
            before = m_Config.Settings()->SavedAt()->Get();
            m_Config.Settings()->SetSavedAtTimeStamp(OV5timeStamp::CurrentTimeStamp());
        }
    }
    // The version the history keeps is what the file holds, not what the
    // configuration becomes by the time the file thread gets to it.
    OV5savedText saved;
    if (m_Hooks.Get<OV5fileHooks>().Save(connection, beforeQuit, &saved)) {
        m_Hooks.Get<OV5historyHooks>().Saved(connection, comment, std::move(saved));
        return;
    }
    // The file holds the stamp; a save that never reached it must not show as one.
    std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
    if (m_Config.Settings() != nullptr) m_Config.Settings()->SetSavedAtTimeStamp(before);
}

void OV5configWebsocket::FileSave(const rapidjson::Value& payload, OV5connection* connection) {
    Save(connection, false, SaveComment(payload));
}

void OV5configWebsocket::FileSaveBeforeQuit(const rapidjson::Value& payload, OV5connection* connection) {
    Save(connection, true, SaveComment(payload));
}

void OV5configWebsocket::FileDownload(const rapidjson::Value& /*payload*/, OV5connection* connection) {
    SendFileComplete(connection);
}

void OV5configWebsocket::FileNew(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    // Only an object makes a new configuration; the marker of unsaved
    // changes must stay while the old one is still there.
    if (!payload.IsObject()) return;
    m_Hooks.Get<OV5historyHooks>().Replacing();
    m_Config.CreateNew(payload);  // clears the tree, so the next interval sends it whole
    m_Config.RefreshConfigName();
    m_Hooks.Get<OV5fileHooks>().RequestRemoveMarker();
}

void OV5configWebsocket::FileLoad(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    if (payload.IsObject() && payload.MemberCount() != 0) m_Hooks.Get<OV5historyHooks>().Replacing();
    m_Config.LoadConfig(payload);
    // A payload the load refuses (not an object, or empty) leaves the old
    // configuration and its marker of unsaved changes in place.
    if (!payload.IsObject() || payload.MemberCount() == 0) return;
    m_Config.RefreshConfigName();
    m_Hooks.Get<OV5fileHooks>().RequestRemoveMarker();
}

// ---- commands: connection ----

void OV5configWebsocket::TimestampRequest(const rapidjson::Value& /*payload*/, OV5connection* connection) {
    std::lock_guard<std::mutex> push(m_Config.PushMutex());
    jsStringBuffer& text = PushText();
    MessageText message(text);
    message.Begin("[CONNECTION] timestamp");
    text += '"';
    text += OV5timeStamp::Format(OV5timeStamp::CurrentTimeStamp());
    text += '"';
    message.End();
    message.Finish();
    Send(text, connection);
}

void OV5configWebsocket::LoginRequest(const rapidjson::Value& payload, OV5connection* connection) {
    // Remote-support clients have their own password check.
    OV5configAccessLevel* level = connection->GetAccessLevel();
    if (connection->ConnectionType() == OV5clientType::kRemoteSupport || level == nullptr) return;
    // Asked per request: a message of many requests gets no more checks than
    // as many messages would.
    const bool check = connection->MayCheckPasswords();
    OV5loginOutcome outcome;
    bool noAdminPassword = false;
    {
        std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());  // the passwords are in the tree
        outcome = level->Login(payload, check);
        noAdminPassword = m_Config.Settings() != nullptr && m_Config.Settings()->CheckDefaultAdminPassword();
    }
    connection->SendConnectionData(false);
    connection->PasswordsChecked(outcome);
    // A slave forwarded the login of one of its front ends: it hears whether
    // this server takes the admin password (any, while none is set; none
    // while the slave's address waits after wrong ones).
    const int loginId = jsonInt(payload, "loginId", 0);
    if (connection->ConnectionType() == OV5clientType::kSlaveServer && loginId > 0) {
        const bool taken = outcome.adminRight || (noAdminPassword && !outcome.adminRefused);
        const std::string text =
            OV5websocketMessage("[CONNECTION] login result", "{\"loginId\":" + std::to_string(loginId) +
                                                                 ",\"AdminAccess\":" + (taken ? "1" : "0") + "}");
        connection->SendData(text.data(), static_cast<unsigned>(text.size()));
    }
}

void OV5configWebsocket::ForwardLogin(const rapidjson::Value& payload, OV5connection* connection) {
    OV5configAccessLevel* level = connection->GetAccessLevel();
    if (connection->ConnectionType() == OV5clientType::kRemoteSupport || level == nullptr || !payload.IsObject())
        return;
    // The configuration password is this server's to check, as before.
    rapidjson::Document local;
    local.CopyFrom(payload, local.GetAllocator());
    local.RemoveMember("AdminPassword");
    m_Config.SetCurrentConnection(connection);
    LoginRequest(local, connection);
    m_Config.SetCurrentConnection(nullptr);
    const rapidjson::Value* admin = jsonString(payload, "AdminPassword");
    if (admin == nullptr || admin->GetStringLength() == 0) return;
    const std::string password = Text(*admin);
    // The master checks the admin password against its own; this server
    // also against its own first, so that a host that only pretends to be
    // the master cannot open this server to anyone (without a configuration
    // password nothing proves the master). With one, the two are the same.
    // Only a password taken here goes on, and only while the front end's
    // address may try one: the master counts wrong ones against this
    // server's address, so guesses at this server would otherwise make the
    // master refuse its operators' logins too.
    OV5loginOutcome outcome;
    bool takenHere = false;
    if (!connection->MayCheckPasswords()) {
        outcome.adminRefused = true;
    } else {
        std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
        OV5configSettings* settings = m_Config.Settings();
        const bool none = settings != nullptr && settings->CheckDefaultAdminPassword();
        outcome.proved = !none && settings != nullptr && settings->CheckAdminPassword(password);
        takenHere = none || outcome.proved;
        outcome.adminWrong = !takenHere;
    }
    if (!takenHere) {
        m_Config.SetCurrentConnection(connection);
        m_Config.ThrowError(OV5errorCode::kAccessDenied, "AdminPassword", std::string());
        m_Config.SetCurrentConnection(nullptr);
        connection->SendConnectionData(false);
        connection->PasswordsChecked(outcome);
        return;
    }
    if (m_ForwardedLogins.size() >= kMaxForwardedLogins) m_ForwardedLogins.erase(m_ForwardedLogins.begin());
    m_NextLoginId = m_NextLoginId >= kMaxLoginId ? 1 : m_NextLoginId + 1;
    if (m_Hooks.Get<OV5masterLinkHooks>().ForwardAdminLogin(m_NextLoginId, password))
        m_ForwardedLogins[m_NextLoginId] = ForwardedLogin{connection, outcome.proved};
}

void OV5configWebsocket::AdminLoginChecked(int loginId, bool admin) {
    const auto found = m_ForwardedLogins.find(loginId);
    if (found == m_ForwardedLogins.end()) return;
    const ForwardedLogin login = found->second;
    m_ForwardedLogins.erase(found);
    OV5configAccessLevel* level = login.connection->GetAccessLevel();
    if (level == nullptr) return;
    OV5loginOutcome outcome;
    if (admin) {
        level->SetAdminAccess(true);
        outcome.adminRight = true;
        outcome.proved = login.provedHere;
    } else {
        // Refused by the master: a wrong guess of the front end's address here too.
        outcome.adminWrong = true;
        m_Config.SetCurrentConnection(login.connection);
        m_Config.ThrowError(OV5errorCode::kAccessDenied, "AdminPassword", std::string());
        m_Config.SetCurrentConnection(nullptr);
    }
    login.connection->SendConnectionData(false);
    login.connection->PasswordsChecked(outcome);
}

void OV5configWebsocket::ForgetForwardedLogins() { m_ForwardedLogins.clear(); }

void OV5configWebsocket::LogoutRequest(const rapidjson::Value& /*payload*/, OV5connection* connection) {
    OV5configAccessLevel* level = connection->GetAccessLevel();
    if (connection->ConnectionType() == OV5clientType::kRemoteSupport || level == nullptr) return;
    level->Logout();
    connection->SendConnectionData(false);
}

// ---- commands: levels ----

OV5audioLevel* OV5configWebsocket::FindLevel(const rapidjson::Value& path, OV5connection* connection) {
    if (connection->ConnectionIndex() < 0 || !path.IsString()) return nullptr;
    jsObject* node = m_Config.FindChildByKey(path.GetString());
    if (node->IsEmpty()) return nullptr;
    return jsCast<OV5audioLevel>(node->FindChildByKey("audioLevel"));
}

void OV5configWebsocket::LevelSubscribe(const rapidjson::Value& payload, OV5connection* connection) {
    std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
    if (OV5audioLevel* level = FindLevel(payload, connection)) level->Subscribtion(connection->ConnectionIndex(), true);
}

void OV5configWebsocket::LevelUnsubscribe(const rapidjson::Value& payload, OV5connection* connection) {
    std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
    if (OV5audioLevel* level = FindLevel(payload, connection)) {
        level->Subscribtion(connection->ConnectionIndex(), false);
    }
}

void OV5configWebsocket::LevelClick(const rapidjson::Value& payload, OV5connection* connection) {
    std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
    if (OV5audioLevel* level = FindLevel(payload, connection)) level->OnClick(connection->ConnectionIndex());
}

// ---- commands: clients list ----

void OV5configWebsocket::ClientJoin(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    if (!payload.IsObject()) return;
    const rapidjson::Value* id = jsonString(payload, "id");
    if (id == nullptr) return;
    const rapidjson::Value* password = jsonString(payload, "password");
    std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
    if (OV5clients* clients = Clients())
        clients->Join(Text(*id), password != nullptr ? Text(*password) : std::string());
}

void OV5configWebsocket::ClientsRemoveOffline(const rapidjson::Value& /*payload*/, OV5connection* /*connection*/) {
    std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
    if (OV5clients* clients = Clients()) clients->RemoveOffline();
}

// ---- commands of the device network, USB, encryption and remote support ----

void OV5configWebsocket::SupportCloseRemote(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    if (payload.IsString()) m_Hooks.Get<OV5supportHooks>().CloseRemoteConnection(Text(payload));
}

void OV5configWebsocket::NetworkAdopt(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    OV5networkCommandHooks& network = m_Hooks.Get<OV5networkCommandHooks>();
    if (payload.IsString()) {
        network.Adopt(Text(payload));
    } else if (payload.IsArray()) {
        for (const rapidjson::Value& item : payload.GetArray()) {
            if (item.IsString()) network.Adopt(Text(item));
        }
    }
}

void OV5configWebsocket::NetworkRemoveOffline(const rapidjson::Value& /*payload*/, OV5connection* /*connection*/) {
    m_Hooks.Get<OV5networkCommandHooks>().RemoveOffline();
}

void OV5configWebsocket::NetworkScan(const rapidjson::Value& /*payload*/, OV5connection* /*connection*/) {
    m_Hooks.Get<OV5networkCommandHooks>().ScanNetwork();
}

void OV5configWebsocket::NetworkUpdate(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    m_Hooks.Get<OV5networkCommandHooks>().UpdateFirmware(payload);
}

void OV5configWebsocket::NetworkUpdateDefaultConfig(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    m_Hooks.Get<OV5networkCommandHooks>().UpdateDefaultConfig(payload);
}

void OV5configWebsocket::NetworkJoin(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    if (!payload.IsObject() || !payload.HasMember("id") || !payload.HasMember("joinMode")) return;
    m_Hooks.Get<OV5networkCommandHooks>().Join(payload);
}

void OV5configWebsocket::UsbUpdate(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    m_Hooks.Get<OV5usbCommandHooks>().UpdateFirmware(payload);
}

void OV5configWebsocket::UsbRecover(const rapidjson::Value& payload, OV5connection* /*connection*/) {
    m_Hooks.Get<OV5usbCommandHooks>().LoadRecoveryFirmware(payload);
}

void OV5configWebsocket::UsbRemoveOffline(const rapidjson::Value& /*payload*/, OV5connection* /*connection*/) {
    m_Hooks.Get<OV5usbCommandHooks>().RemoveOffline();
}

// ---- commands: history ----

void OV5configWebsocket::ConnectionName(const rapidjson::Value& payload, OV5connection* connection) {
    if (payload.IsString())
        m_Hooks.Get<OV5historyHooks>().NameConnection(connection, Bounded(payload, kMaxClientNameBytes));
}

void OV5configWebsocket::SendReply(const char* type, const std::string& payload, OV5connection* connection) {
    const std::string text = OV5websocketMessage(type, payload);
    connection->SendData(text.data(), static_cast<unsigned>(text.size()));
}

void OV5configWebsocket::HistoryVersions(const rapidjson::Value& /*payload*/, OV5connection* connection) {
    std::string json;
    if (m_Hooks.Get<OV5historyHooks>().ListVersions(json)) SendReply("[HISTORY] versions", json, connection);
}

void OV5configWebsocket::HistoryVersion(const rapidjson::Value& payload, OV5connection* connection) {
    const uint64_t id = HistoryId(payload);
    std::string text;
    if (!m_Hooks.Get<OV5historyHooks>().ReadVersion(id, text)) {
        m_Config.ThrowError(OV5errorCode::kHistoryUnknown, "History/" + std::to_string(id), "No such version");
        return;
    }
    // The text is the configuration as a file holds it: a JSON object.
    SendReply("[HISTORY] version", "{\"id\":" + std::to_string(id) + ",\"config\":" + text + "}", connection);
}

void OV5configWebsocket::HistoryRestore(const rapidjson::Value& payload, OV5connection* connection) {
    const uint64_t id = HistoryId(payload);
    std::string path;
    std::string why;
    if (!m_Hooks.Get<OV5historyHooks>().Restore(id, path, why)) {
        m_Config.ThrowError(OV5errorCode::kHistoryUnknown, path, why);
        return;
    }
    SendReply("[HISTORY] restored", "{\"id\":" + std::to_string(id) + "}", connection);
}

void OV5configWebsocket::HistoryJournal(const rapidjson::Value& payload, OV5connection* connection) {
    std::string json;
    if (m_Hooks.Get<OV5historyHooks>().ReadJournal(payload, json)) SendReply("[HISTORY] journal", json, connection);
}

void OV5configWebsocket::HistoryUndo(const rapidjson::Value& payload, OV5connection* connection) {
    const uint64_t id = HistoryId(payload);
    std::string path;
    std::string why;
    if (!m_Hooks.Get<OV5historyHooks>().Undo(id, path, why)) {
        m_Config.ThrowError(OV5errorCode::kUndoRefused, path, why);
        return;
    }
    SendReply("[HISTORY] undone", "{\"id\":" + std::to_string(id) + "}", connection);
}

void OV5configWebsocket::HistoryCompare(const rapidjson::Value& payload, OV5connection* connection) {
    if (!payload.IsObject()) return;
    const uint64_t from = HistoryId(payload, "from");
    const auto to = payload.FindMember("to");
    const bool withCurrent = to == payload.MemberEnd() || (to->value.IsString() && Text(to->value) == "current");
    const uint64_t toId = withCurrent ? 0 : HistoryId(payload, "to");
    const OV5compareOptions options = CompareOptions(payload);
    OV5historyHooks& history = m_Hooks.Get<OV5historyHooks>();
    std::string older;
    if (!history.ReadVersion(from, older)) {
        m_Config.ThrowError(OV5errorCode::kHistoryUnknown, "History/" + std::to_string(from), "No such version");
        return;
    }
    // Both texts are read and compared without the configuration mutex; only
    // the current configuration's text is taken under it.
    if (withCurrent) {
        SendComparison(OV5compareWithConfiguration(std::move(older), m_Config, options), connection,
                       "[HISTORY] compare");
        return;
    }
    std::string newer;
    if (!history.ReadVersion(toId, newer)) {
        m_Config.ThrowError(OV5errorCode::kHistoryUnknown, "History/" + std::to_string(toId), "No such version");
        return;
    }
    SendComparison(OV5compareConfigurationTexts(std::move(older), std::move(newer), options), connection,
                   "[HISTORY] compare");
}

/*
 * Builds a bench for the configuration websocket protocol: a configuration root from
 * ConfigFixtureOf, an OV5configWebsocket bound to it, and fake connections that record every text
 * they receive. FakeClients plays the web server's output and the root's error sink, handing each
 * text to one connection or to all of them, but only to those with configuration access. The
 * recording hook classes stand in for the file, network, USB, encryption, support and master-link
 * components, so a test can see which calls a command made and with what. Tests send a message
 * with Command, then call Interval to let the web thread push what is pending. Settle does the
 * same but discards what the clients got.
 */
#pragma once
// The configuration command protocol against a configuration root of its own,
// with stand-in connections that record what they receive.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "FakeConnection.h"
#include "FrontEndMessage.h"
#include "OV5audioLevels.h"
#include "OV5clients.h"
#include "OV5commandHooks.h"
#include "OV5configAccessLevel.h"
#include "OV5configId.h"
#include "OV5configSettings.h"
#include "OV5configState.h"
#include "OV5configWebsocket.h"
#include "OV5connection.h"
#include "OV5timeStamp.h"
#include "OVtlv.h"

using webtest::Msg;

// Writes the value without whitespace, so a recorded call compares as a plain string such as
// firmware {"f":1}.
inline std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    value.Accept(writer);
    return text.GetString();
}

inline size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The next search starts one past the last hit, so overlapping matches count: "aa" in "aaa"
    // gives 2.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Delivers the protocol's texts and the root's error reports the way the web
// server does: to one connection or to every one with configuration access.
class FakeClients : public OV5websocketOutput, public OV5messageSink {
public:
    // Copies exactly Length() bytes from the buffer rather than reading up to a terminator.
    void Send(jsStringBuffer& text, OV5connection* connection) override {
        Deliver(std::string(text.GetText(), text.Length()), connection);
    }
    void SendText(OV5connection* connection, const std::string& text) override { Deliver(text, connection); }
    // Held like a connection's queue holds a text until it is written.
    void SendShared(const std::shared_ptr<const std::string>& text, OV5connection* connection) override {
        // Holding the shared_ptr lets tests compare pointer identity between logins and use a
        // weak_ptr to see when the last holder lets the text go.
        queued.push_back(text);
        Deliver(*text, connection);
    }
    void SendViews(const std::shared_ptr<const std::string>& withHashes,
                   const std::shared_ptr<const std::string>& withoutHashes) override {
        for (FakeConnection* client : connections) {
            // Each connection gets the text that matches what OV5seesPasswordHashes allows it. A
            // null variant means nothing for that group of connections.
            const std::shared_ptr<const std::string>& text = OV5seesPasswordHashes(client) ? withHashes : withoutHashes;
            if (text != nullptr) Deliver(*text, client);
        }
    }

    std::vector<FakeConnection*> connections;
    std::vector<std::shared_ptr<const std::string>> queued;

private:
    void Deliver(const std::string& text, OV5connection* connection) {
        for (FakeConnection* client : connections) {
            // A null connection means every listed connection. A non-null one picks only that
            // connection.
            if (connection != nullptr && connection != client) continue;
            // A connection without configuration access receives nothing, even when it is
            // addressed directly. This is why a guest's Take() is empty in many tests.
            if (client->GetAccessLevel()->HasConfigAccess()) client->texts.push_back(text);
        }
    }
};

class RecordingFileHooks : public OV5fileHooks {
public:
    // Records the kind of save and who asked. `saved` is filled only when the write succeeded, a
    // target was given and a test set `text`.
    bool Save(OV5connection* connection, bool beforeQuit, OV5savedText* saved) override {
        saves.push_back(beforeQuit ? "before quit" : "save");
        savedFor = connection;
        if (written && saved != nullptr && text) *saved = text();
        // Returning `written` lets a test act out a failed disk write, as the save test does to
        // check that SavedAt keeps its old time.
        return written;
    }
    void RequestRemoveMarker() override { ++removeMarker; }
    bool written = true;                 // false: as a full disk answers
    std::function<OV5savedText()> text;  // what a save writes, when a test wants it
    std::vector<std::string> saves;
    OV5connection* savedFor = nullptr;
    int removeMarker = 0;
};

// Records the commands that reach the later components, with the root's
// command state as it was during the call.
class RecordingComponents : public OV5networkCommandHooks,
                            public OV5usbCommandHooks,
                            public OV5encryptionHooks,
                            public OV5supportHooks {
public:
    explicit RecordingComponents(OV5config& config) : m_Config(config) {}

    void Adopt(const std::string& id) override { Record("adopt " + id); }
    void ScanNetwork() override { Record("scan"); }
    void UpdateFirmware(const rapidjson::Value& request) override { Record("firmware " + Compact(request)); }
    void UpdateDefaultConfig(const rapidjson::Value& payload) override { Record("default " + Compact(payload)); }
    void Join(const rapidjson::Value& payload) override { Record("join " + Compact(payload)); }
    void LoadRecoveryFirmware(const rapidjson::Value& request) override { Record("recover " + Compact(request)); }
    void ProgramEncryptionKey(const rapidjson::Value& request, int action, int target) override {
        Record("key " + std::to_string(action) + "/" + std::to_string(target) + " " + Compact(request));
    }
    void CloseRemoteConnection(const std::string& id) override { Record("close " + id); }
    // Both registries have RemoveOffline.
    void RemoveOffline() override { Record("remove offline"); }

    std::vector<std::string> calls;
    bool outsideCommand = false;

private:
    void Record(const std::string& call) {
        calls.push_back(call);
        // Flags any hook call made while the root is not in a command or has no current
        // connection. The component test expects this flag to stay false.
        if (!m_Config.IsCommand() || m_Config.CurrentConnection() == nullptr) outsideCommand = true;
    }
    OV5config& m_Config;
};

class RecordingMaster : public OV5masterLinkHooks {
public:
    // Always reporting a link sends the protocol down the path of a server that follows a master.
    bool IsLinked() override { return true; }
    void SendJsonObject(const rapidjson::Value& message) override { sent.push_back(Compact(message)); }
    bool ForwardAdminLogin(int loginId, const std::string& password) override {
        adminLogins.emplace_back(loginId, password);
        // Only accepts the forward. The test decides the outcome later with AdminLoginChecked,
        // using the id recorded here.
        return true;
    }
    std::vector<std::string> sent;
    std::vector<std::pair<int, std::string>> adminLogins;
};

// The protocol on a root of type `Root` (the configuration's own, or one
// with the other folders' collections), two clients connected.
template <class Root>
class ConfigWebsocketFixture : public ConfigFixtureOf<Root> {
protected:
    using ConfigFixtureOf<Root>::config;
    using ConfigFixtureOf<Root>::Node;
    using ConfigFixtureOf<Root>::Update;

    // Members are built in declaration order: clients, then protocol (which sends through
    // &clients), then files, then fileHook, which registers files in the protocol's hook slots for
    // the fixture's lifetime.
    ConfigWebsocketFixture() : protocol(*config, &clients), fileHook(protocol.Hooks(), &files) {
        config->SetMessageSink(&clients);
        config->CreateNew("Protocol test", 32000, "", "");
        // Every test starts with users 1 and 2 present.
        Update("{\"Users\":{\"1\":{},\"2\":{}}}");
        first = Connect(0);
        second = Connect(1);
        // Clears what the two connections received while the new configuration was pushed, so each
        // test starts with empty inboxes.
        Settle();
    }

    FakeConnection* Connect(int index, OV5clientType type = OV5clientType::kFrontEnd) {
        // `owned` keeps each connection alive until the fixture ends. `connections` holds only raw
        // pointers for delivery.
        owned.push_back(std::make_unique<FakeConnection>(*config, index, type));
        clients.connections.push_back(owned.back().get());
        return owned.back().get();
    }

    void Command(FakeConnection* connection, const std::string& json) {
        jsonHandler handler;
        // ASSERT_EQ inside a void helper ends only this call, not the test. A message that fails
        // to parse is reported and never reaches the protocol.
        ASSERT_EQ(handler.Parse(json.c_str()), 0) << json;
        protocol.OnWebsocketCommand(handler, connection);
    }

    // One round of the web thread.
    void Interval() {
        protocol.OnWebsocketInterval();
        // After the interval, every connection gets its access-level check in list order.
        for (FakeConnection* connection : clients.connections) protocol.OnWebsocketConnectionLevelCheck(connection);
    }

    // Pushes everything pending and forgets what the clients received.
    void Settle() {
        Interval();
        // The second round pushes whatever the first round's work left pending.
        Interval();
        for (FakeConnection* connection : clients.connections) connection->texts.clear();
    }

    void SetAdminPassword(const char* password) {
        {
            // The settings are changed under the configuration mutex, the same lock the tests take
            // for any direct change to the tree.
            std::lock_guard<std::mutex> lock(config->ConfigMutex());
            ASSERT_TRUE(config->Settings()->ChangeAdminPassword(
                *Parsed("{\"oldPassword\":\"\",\"newPassword\":\"" + std::string(password) + "\"}")));
        }
        Settle();
    }

    rapidjson::Document* Parsed(const std::string& json) {
        // The document is kept in `documents` because the caller dereferences the returned pointer
        // after this call.
        documents.push_back(std::make_unique<jsonHandler>());
        EXPECT_EQ(documents.back()->Parse(json.c_str()), 0);
        return documents.back().get();
    }

    // The static_cast relies on the node at "Clients" being an OV5clients.
    OV5clients* ClientsList() { return static_cast<OV5clients*>(Node("Clients")); }

    FakeClients clients;
    OV5configWebsocket protocol;
    RecordingFileHooks files;
    ScopedHook<OV5fileHooks, OV5commandHookSlots> fileHook;
    std::vector<std::unique_ptr<FakeConnection>> owned;
    std::vector<std::unique_ptr<jsonHandler>> documents;
    FakeConnection* first = nullptr;
    FakeConnection* second = nullptr;
};

// The configuration command protocol against a configuration root of its own,
// with stand-in connections that record what they receive.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ConfigWebsocketFixture.h"
#include "OV5valueBounds.h"

namespace {

using ConfigWebsocketTest = ConfigWebsocketFixture<OV5config>;

// Once an admin password is set, a new connection (index 2) has configuration access but no admin
// access. The two connections made before the password was set keep theirs.
TEST_F(ConfigWebsocketTest, AdminCommandsWaitForTheAdminPasswordAndStopAtLogout) {
    SetAdminPassword("open sesame");
    FakeConnection* guest = Connect(2);
    ASSERT_FALSE(guest->m_Level.HasAdminAccess());
    const std::string addUser = Msg("[CONFIG] request", "{\"Users\":{\"5\":{}}}");

    Command(guest, addUser);
    Interval();
    // A refused admin command is dropped silently: nothing is applied, and the guest gets no error
    // text.
    EXPECT_TRUE(Node("Users/5")->IsEmpty());
    EXPECT_EQ(guest->Take(), "");

    // Replacing the whole configuration is an admin's decision too.
    const std::string configId = Text("Settings/configId");
    Command(guest, Msg("[FILE] new", "{\"ConfigName\":\"Wiped\",\"SampleRate\":48000}"));
    Command(guest, Msg("[FILE] load", "{\"Settings\":{\"Name\":\"Replaced\"},\"Users\":{}}"));
    Interval();
    EXPECT_EQ(Text("Settings/Name"), "Protocol test");
    EXPECT_EQ(Text("Settings/configId"), configId);
    EXPECT_FALSE(Node("Users/1")->IsEmpty());
    EXPECT_EQ(files.removeMarker, 0);
    EXPECT_EQ(guest->Take(), "");

    Command(guest, Msg("[CONNECTION] login request", "{\"AdminPassword\":\"wrong\"}"));
    std::string texts = guest->Take();
    // A wrong password gives errorCode 2 on AdminPassword. It comes with a [CONNECTION] update
    // that still shows AdminAccess 0 and ConfigAccess 1.
    EXPECT_NE(texts.find("\"errorCode\":2,\"path\":\"AdminPassword\",\"msg\":\"\""), std::string::npos) << texts;
    EXPECT_NE(
        texts.find(Envelope("[CONNECTION] update", "{\n\"AccessLevel\":{\"AdminAccess\":0,\"ConfigAccess\":1}}\n")),
        std::string::npos)
        << texts;

    Command(guest, Msg("[CONNECTION] login request", "{\"AdminPassword\":\"open sesame\"}"));
    EXPECT_EQ(guest->Take(),
              Envelope("[CONNECTION] update", "{\n\"AccessLevel\":{\"AdminAccess\":1,\"ConfigAccess\":1}}\n"));
    Command(guest, addUser);
    // No Interval is needed: the edit reaches the tree while the command runs. Only the pushing to
    // clients waits for the interval.
    EXPECT_FALSE(Node("Users/5")->IsEmpty());

    Command(guest, Msg("[CONNECTION] logout request", "{}"));
    // Logging out removes admin access but keeps configuration access, so a later edit is refused
    // again.
    EXPECT_FALSE(guest->m_Level.HasAdminAccess());
    EXPECT_TRUE(guest->m_Level.HasConfigAccess());
    Command(guest, Msg("[CONFIG] request", "{\"Users\":{\"6\":{}}}"));
    EXPECT_TRUE(Node("Users/6")->IsEmpty());
}

TEST_F(ConfigWebsocketTest, RemoteSupportClientsCannotLogInOrOutThroughTheProtocol) {
    FakeConnection* remote = Connect(3, OV5clientType::kRemoteSupport);
    Command(remote, Msg("[CONNECTION] logout request", "{}"));
    // The logout is ignored for a remote-support connection. It keeps its admin access and gets no
    // reply.
    EXPECT_TRUE(remote->m_Level.HasAdminAccess());
    EXPECT_EQ(remote->Take(), "");
}

TEST_F(ConfigWebsocketTest, TwoRequestsInOneTextReachEveryClientInOneUpdate) {
    // Both requests arrive as one JSON array in one text and are handled as one command. Their
    // changes are then pushed together.
    Command(first, "[" + Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Anna\"}}}") + "," +
                       Msg("[CONFIG] request", "{\"Users\":{\"2\":{\"Name\":\"Bert\"}}}") + "]");
    EXPECT_EQ(first->texts.size(), 0u);  // nothing is sent while the command runs
    Interval();

    ASSERT_EQ(first->texts.size(), 1u);
    ASSERT_EQ(second->texts, first->texts);
    const std::string& text = first->texts[0];
    // The one text is an array that opens with a [CONFIG] update. rfind with start 0 checks only
    // the prefix.
    EXPECT_EQ(text.rfind("[\n{ \"type\":\"[CONFIG] update\",\"payload\":{", 0), 0u) << text;
    EXPECT_NE(text.find("\"Name\":\"Anna\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Name\":\"Bert\""), std::string::npos) << text;
    // A configuration change restarts the settle countdown at its full kSettleMs.
    EXPECT_EQ(config->State()->SettleCountdown(), OV5configState::kSettleMs);

    first->texts.clear();
    // With nothing pending, a second interval sends nothing.
    Interval();
    EXPECT_TRUE(first->texts.empty()) << first->texts[0];
}

TEST_F(ConfigWebsocketTest, ALiveOnlyChangeIsATreeUpdateOnly) {
    // The network tick mirrors the file-changed flag into the state (a
    // configuration change); then the settle countdown runs out.
    for (int tick = 0; tick < 2; ++tick) {
        {
            std::lock_guard<std::mutex> lock(config->ConfigMutex());
            // Each round feeds the state a full kSettleMs. After two rounds with Settle, the
            // countdown has reached 0 and nothing is left pending.
            config->State()->HandleTimer(OV5configState::kSettleMs);
        }
        Settle();
    }
    ASSERT_EQ(config->State()->SettleCountdown(), 0);
    // This change to badge goes out only as a [TREE] update. It sends no [CONFIG] update and
    // leaves the countdown at 0.
    Command(first, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"badge\":3}}}"));
    Interval();
    const std::string text = second->Take();
    EXPECT_EQ(text.rfind("[\n{ \"type\":\"[TREE] update\",\"payload\":{\"Users\":{", 0), 0u) << text;
    EXPECT_NE(text.find("\"1\":{\"badge\":3}"), std::string::npos) << text;
    EXPECT_EQ(text.find("[CONFIG] update"), std::string::npos) << text;
    EXPECT_EQ(config->State()->SettleCountdown(), 0);
}

TEST_F(ConfigWebsocketTest, ADeletedUserIsSentOnceAsNullThenGone) {
    // Setting a user to null deletes it. Clients get "2":null once, and the node is empty at once.
    Command(first, Msg("[CONFIG] request", "{\"Users\":{\"2\":null}}"));
    Interval();
    std::string text = second->Take();
    EXPECT_NE(text.find("\"2\":null"), std::string::npos) << text;
    EXPECT_TRUE(Node("Users/2")->IsEmpty());
    // After the delete, Users holds only its keys and badge children and user 1. A later update of
    // user 1 carries no null.
    EXPECT_EQ(ChildKeys("Users"), (std::vector<std::string>{"keys", "badge", "1"}));

    Command(first, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Still here\"}}}"));
    Interval();
    text = second->Take();
    EXPECT_NE(text.find("Still here"), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
}

TEST_F(ConfigWebsocketTest, FailedRequestsAnswerTheSenderOnlyWithOneError) {
    // Each case pairs a payload with the start of its expected error. An empty object and a bare
    // string fail as a whole with errorCode 1 and an empty path; user key 3001 fails with
    // errorCode 7 on Users.
    struct Case {
        const char* payload;
        const char* error;
    } cases[] = {
        {"{}", "{\"errorCode\":1,\"path\":\"\",\"msg\":\"json request failed\","},
        {"\"Users\"", "{\"errorCode\":1,\"path\":\"\",\"msg\":\"json request failed\","},
        {"{\"Users\":{\"3001\":{}}}", "{\"errorCode\":7,\"path\":\"Users\",\"msg\":\"\","},
    };
    for (const Case& c : cases) {
        Command(first, Msg("[CONFIG] request", c.payload));
        const std::string text = first->Take();
        // Exactly one [CONNECTION] error goes to the sender. The other connection hears nothing.
        EXPECT_EQ(Count(text, "[CONNECTION] error"), 1u) << c.payload << "\n" << text;
        EXPECT_NE(text.find(c.error), std::string::npos) << c.payload << "\n" << text;
        EXPECT_EQ(second->Take(), "") << c.payload;
    }
    EXPECT_TRUE(Node("Users/3001")->IsEmpty());
}

TEST_F(ConfigWebsocketTest, MalformedAndUnknownMessagesAreIgnored) {
    // The messages are: an array of numbers, a message without a payload, a message without a
    // type, a numeric type, a lowercase type (so types are case-sensitive) and a bare string.
    for (const char* message :
         {"[1,2]", "{\"type\":\"[CONFIG] request\"}", "{\"payload\":{\"Users\":{\"7\":{}}}}",
          "{\"type\":7,\"payload\":{}}", "{\"type\":\"[config] request\",\"payload\":{}}", "\"[CONFIG] request\""}) {
        Command(first, message);
    }
    Interval();
    EXPECT_EQ(first->Take(), "");
    EXPECT_TRUE(Node("Users/7")->IsEmpty());
    // Even ignored messages leave the root's command state reset: no current access level, not
    // busy and not in a command.
    EXPECT_EQ(config->CurrentAccessLevel(), nullptr);
    EXPECT_FALSE(config->IsBusy());
    EXPECT_FALSE(config->IsCommand());
}

// A large message is checked where it was parsed, beside the web thread,
// against what its document alone shows; the number of documents an edit
// leaves is known against the tree only, so there it is checked when it runs.
TEST_F(ConfigWebsocketTest, ALargeMessageIsCheckedAgainstTheBoundsItsDocumentAloneShows) {
    using Bounds = OV5valueBounds;
    // Adds members whose values are 1000-character strings until the text is at least `bytes`
    // long. So content(templateBytes + 2000) is at least 2000 bytes over the template bound.
    const auto content = [](size_t bytes) {
        std::string text = "{";
        for (size_t member = 0; text.size() < bytes; ++member)
            text += (member > 0 ? ",\"" : "\"") + std::to_string(member) + "\":\"" + std::string(1000, 'c') + "\"";
        return text + "}";
    };
    // Builds {"1":{},...,"count":{}}, one empty object for each member.
    const auto members = [](size_t count) {
        std::string text = "{";
        for (size_t member = 1; member <= count; ++member)
            text += (member > 1 ? ",\"" : "\"") + std::to_string(member) + "\":{}";
        return text + "}";
    };
    const size_t templateBytes = Bounds::BoundOf(Bounds::Document::kTemplate).bytes;
    const size_t dashboards = Bounds::BoundOf(Bounds::Document::kDashboard).count;
    // The oversized template sits under Templates.new. That path, with dots, is the expected
    // `where`.
    const std::string bigTemplate = R"({"Templates":{"new":{"Audio":)" + content(templateBytes + 2000) + "}}}";
    const struct {
        const char* name;
        std::string message;
        std::string where;  // empty: passes
        std::string why;    // the start of the reason
    } cases[] = {
        {"template over its bound", Msg("[CONFIG] request", bigTemplate), "Templates.new", "Template too large"},
        {"merged template over its bound", Msg("[FILE] merge", bigTemplate), "Templates.new", "Template too large"},
        {"text over its bound",
         Msg("[CONFIG] request", R"({"Users":{"1":{"Name":")" + std::string(3000, 'n') + R"("}}})"), "Users.1.Name",
         "Text too long"},
        {"template within its bound",
         Msg("[CONFIG] request", R"({"Templates":{"new":{"Audio":)" + content(templateBytes - 2000) + "}}}"), "", ""},
        {"the second message of an array",
         "[" + Msg("[CONNECTION] timestamp request", "{}") + "," + Msg("[CONFIG] request", bigTemplate) + "]",
         "Templates.new", "Template too large"},
        {"a load with one dashboard too many", Msg("[FILE] load", R"({"Dashboards":)" + members(dashboards + 1) + "}"),
         "Dashboards", "Too many dashboards"},
        {"an edit naming one dashboard more than there may be",
         Msg("[CONFIG] request", R"({"Dashboards":)" + members(dashboards + 1) + "}"), "", ""},
        {"a message that edits nothing", Msg("[LEVEL] click", "\"" + std::string(3000, 'l') + "\""), "", ""},
    };
    for (const auto& c : cases) {
        jsonHandler document;
        ASSERT_EQ(document.Parse(c.message.c_str()), 0) << c.name;
        std::string where;
        std::string why;
        // CheckLargeMessage returns true when the message passes. In that case `where` must stay
        // empty.
        EXPECT_EQ(protocol.CheckLargeMessage(document, where, why), c.where.empty()) << c.name;
        EXPECT_EQ(where, c.where) << c.name;
        // `why` is matched only by its prefix. An empty expected reason matches any reason, the
        // empty one included.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.name << ": " << why;
    }
    // The check only answers: the sender hears of a refusal from the web server.
    EXPECT_EQ(first->Take(), "");
}

TEST_F(ConfigWebsocketTest, NewConfigurationReachesEveryClientWholeAtTheNextInterval) {
    // The guest logs in with the right password before sending [FILE] new, so the command is
    // accepted.
    SetAdminPassword("pw");
    FakeConnection* guest = Connect(2);
    Command(guest, Msg("[CONNECTION] login request", "{\"AdminPassword\":\"pw\"}"));
    guest->texts.clear();
    Command(guest, Msg("[FILE] new", "{\"ConfigName\":\"Fresh\",\"SampleRate\":48000}"));
    // The marker removal is requested and the old users vanish during the command. The clients get
    // nothing until the next interval.
    EXPECT_EQ(files.removeMarker, 1);
    EXPECT_TRUE(Node("Users/1")->IsEmpty());
    EXPECT_EQ(first->Take(), "");

    Interval();
    for (FakeConnection* client : {first, second, guest}) {
        ASSERT_EQ(client->texts.size(), 1u);
        const std::string& text = client->texts[0];
        // Each client gets one array holding the whole new configuration under [CONFIG] complete,
        // followed by [TREE] complete.
        EXPECT_EQ(text.rfind("[\n{ \"type\":\"[CONFIG] complete\",\"payload\":{\"Settings\":{\"Name\":\"Fresh\"", 0),
                  0u)
            << text.substr(0, 200);
        EXPECT_NE(text.find("},\n{ \"type\":\"[TREE] complete\",\"payload\":{"), std::string::npos);
        EXPECT_EQ(text.substr(text.size() - 3), "}\n]");
    }

    // Everybody has the whole new tree: no second copy follows as an update,
    // and a login now gets the same.
    const std::string whole = first->texts[0];
    for (FakeConnection* client : {first, second, guest}) client->texts.clear();
    Interval();
    EXPECT_EQ(first->Take(), "");
    FakeConnection* late = Connect(3);
    // A later login's second text equals the whole-tree text sent at the interval, character for
    // character.
    protocol.OnNewWebsocketConnection(late);
    ASSERT_EQ(late->texts.size(), 2u);
    EXPECT_EQ(late->texts[1], whole);

    // A non-object payload creates nothing: the removal count stays at 1.
    Command(guest, Msg("[FILE] new", "\"not an object\""));
    EXPECT_EQ(files.removeMarker, 1);
}

TEST_F(ConfigWebsocketTest, LoadReplacesTheConfigurationAndDropsTheMarkerOnlyWhenItLoaded) {
    jsStringBuffer saved;
    // All view bits are set in the mask, so the saved text holds the complete configuration as it
    // was before user 9 was added.
    config->ConfigString(saved, false, false, 0xFFFFFFFFu, nullptr);
    Command(first, Msg("[CONFIG] request", "{\"Users\":{\"9\":{}}}"));
    ASSERT_FALSE(Node("Users/9")->IsEmpty());

    // An empty object is not loaded: user 9 stays and no marker removal is requested.
    Command(first, Msg("[FILE] load", "{}"));
    EXPECT_FALSE(Node("Users/9")->IsEmpty());
    EXPECT_EQ(files.removeMarker, 0);

    // Loading the saved text replaces the configuration, so user 9 is gone and user 2 is back.
    // After the next interval, clients get a [CONFIG] complete.
    Command(first, Msg("[FILE] load", saved.ToString()));
    EXPECT_TRUE(Node("Users/9")->IsEmpty());
    EXPECT_FALSE(Node("Users/2")->IsEmpty());
    EXPECT_EQ(files.removeMarker, 1);
    first->texts.clear();
    Interval();
    ASSERT_EQ(first->texts.size(), 1u);
    EXPECT_NE(first->texts[0].find("[CONFIG] complete"), std::string::npos);
}

TEST_F(ConfigWebsocketTest, NothingIsPushedWhileTheRootIsBusy) {
    Command(first, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Busy\"}}}"));
    // While the root is busy, an interval pushes nothing. The pending change goes out at the first
    // interval after SetBusy(false).
    config->SetBusy(true);
    Interval();
    EXPECT_EQ(first->Take(), "");
    config->SetBusy(false);
    Interval();
    EXPECT_NE(first->Take().find("Busy"), std::string::npos);
}

TEST_F(ConfigWebsocketTest, ANewConnectionGetsItsAccessLevelAndTheWholeTree) {
    FakeConnection* front = Connect(2);
    protocol.OnNewWebsocketConnection(front);
    // A new connection gets two texts: its access level under [CONNECTION] complete, then the
    // whole tree.
    ASSERT_EQ(front->texts.size(), 2u);
    EXPECT_EQ(front->texts[0],
              Envelope("[CONNECTION] complete", "{\n\"AccessLevel\":{\"AdminAccess\":1,\"ConfigAccess\":1}}\n"));
    EXPECT_EQ(front->texts[1].rfind("[\n{ \"type\":\"[CONFIG] complete\",\"payload\":{\"Settings\":", 0), 0u);
    EXPECT_NE(front->texts[1].find("[TREE] complete"), std::string::npos);
    EXPECT_EQ(first->Take(), "");

    FakeConnection* slave = Connect(3, OV5clientType::kSlaveServer);
    protocol.OnNewWebsocketConnection(slave);
    ASSERT_EQ(slave->texts.size(), 2u);
    // A slave server's whole tree has no [TREE] complete part.
    EXPECT_EQ(slave->texts[1].find("[TREE] complete"), std::string::npos);

    FakeConnection* locked = Connect(4);
    locked->m_Level.SetConfigAccess(false);
    // Configuration access is removed only for the call and restored afterwards. While it is off,
    // only the access-level text arrives.
    protocol.OnNewWebsocketConnection(locked);
    locked->m_Level.SetConfigAccess(true);
    ASSERT_EQ(locked->texts.size(), 1u);
    EXPECT_NE(locked->texts[0].find("[CONNECTION] complete"), std::string::npos);
}

TEST_F(ConfigWebsocketTest, AConnectionThatGetsASlotLateIsSentTheWholeTreeAlone) {
    FakeConnection* front = Connect(2);
    // A refresh sends the whole tree alone, without the access-level text. A connection without
    // configuration access gets nothing.
    protocol.OnConnectionRefresh(front);
    ASSERT_EQ(front->texts.size(), 1u);
    EXPECT_EQ(front->texts[0].rfind("[\n{ \"type\":\"[CONFIG] complete\",\"payload\":{\"Settings\":", 0), 0u);
    EXPECT_NE(front->texts[0].find("[TREE] complete"), std::string::npos);
    EXPECT_EQ(first->Take(), "");

    FakeConnection* slave = Connect(3, OV5clientType::kSlaveServer);
    protocol.OnConnectionRefresh(slave);
    ASSERT_EQ(slave->texts.size(), 1u);
    EXPECT_EQ(slave->texts[0].find("[TREE] complete"), std::string::npos);

    FakeConnection* locked = Connect(4);
    locked->m_Level.SetConfigAccess(false);
    protocol.OnConnectionRefresh(locked);
    EXPECT_TRUE(locked->texts.empty());
}

TEST_F(ConfigWebsocketTest, LoginsShareTheWholeTreeOnlyWhileNothingChanges) {
    auto login = [&](OV5clientType type) {
        // Each login uses the next free index (the number of connections made so far). It returns
        // the whole-tree text, which is the last one received.
        FakeConnection* client = Connect(static_cast<int>(owned.size()), type);
        protocol.OnNewWebsocketConnection(client);
        EXPECT_EQ(client->texts.size(), 2u);
        return client->texts.empty() ? std::string() : client->texts.back();
    };
    const std::string before = login(OV5clientType::kFrontEnd);
    EXPECT_EQ(login(OV5clientType::kFrontEnd), before);

    // A login made after an edit, but before the interval pushes it, already sees the pending name
    // in its whole tree.
    Command(first, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Pending\"}}}"));
    const std::string pending = login(OV5clientType::kFrontEnd);
    EXPECT_NE(pending.find("\"Name\":\"Pending\""), std::string::npos);
    Command(first, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Still pending\"}}}"));
    EXPECT_NE(login(OV5clientType::kFrontEnd).find("\"Name\":\"Still pending\""), std::string::npos);

    Interval();
    const std::string after = login(OV5clientType::kFrontEnd);
    EXPECT_NE(after.find("\"Name\":\"Still pending\""), std::string::npos);
    // A slave login gets its own view, without [TREE] complete.
    EXPECT_EQ(login(OV5clientType::kSlaveServer).find("[TREE] complete"), std::string::npos);
    // With nothing changed since the interval, front-end logins get the same text again.
    EXPECT_EQ(login(OV5clientType::kFrontEnd), after);

    Command(first, Msg("[CONNECTION] timestamp request", "{}"));  // another text in between
    // A timestamp answer and a [LEVEL] update in between do not change the whole-tree text a login
    // gets.
    EXPECT_EQ(login(OV5clientType::kFrontEnd), after);

    Command(second, Msg("[LEVEL] subscribe", "\"Users/1\""));
    second->texts.clear();
    Interval();
    EXPECT_NE(second->Take().find("[LEVEL] update"), std::string::npos);
    EXPECT_EQ(login(OV5clientType::kFrontEnd), after);
}

// Logins that come while the whole tree is still queued for a connection are
// queued that same text, not copies of it; once every connection has written
// it, the server keeps none and the next login's text is written anew.
TEST_F(ConfigWebsocketTest, LoginsWhileTheWholeTreeIsQueuedShareOneText) {
    clients.queued.clear();
    for (int index : {2, 3, 4}) protocol.OnNewWebsocketConnection(Connect(index));
    ASSERT_EQ(clients.queued.size(), 3u);
    // All three logins are queued the same shared_ptr, not three equal copies.
    EXPECT_EQ(clients.queued[1], clients.queued[0]);
    EXPECT_EQ(clients.queued[2], clients.queued[0]);
    const std::string text = *clients.queued[0];
    EXPECT_NE(text.find("[TREE] complete"), std::string::npos);

    std::weak_ptr<const std::string> written = clients.queued[0];
    clients.queued.clear();
    // Once the fake queue drops its last reference, the text is freed: the protocol holds no
    // owning reference to it.
    EXPECT_TRUE(written.expired());
    protocol.OnNewWebsocketConnection(Connect(5));
    ASSERT_EQ(clients.queued.size(), 1u);
    // The next login's text is built anew but has the same content, since nothing changed.
    EXPECT_EQ(*clients.queued[0], text);
}

TEST_F(ConfigWebsocketTest, LevelsGoOnlyToTheConnectionThatSubscribed) {
    // A connection with index -1 can have no subscription: its subscribe leaves the level's mask
    // at 0.
    FakeConnection* outside = Connect(-1);
    auto* level = static_cast<OV5audioLevel*>(Node("Users/1/audioLevel"));
    ASSERT_EQ(level->GetTypeName(), _jsTYPE_OV5audioLevel);

    Command(outside, Msg("[LEVEL] subscribe", "\"Users/1\""));
    Command(second, Msg("[LEVEL] subscribe", "\"Settings\""));  // no level there
    // Subscribing to "Settings", which holds no level, and using an object payload instead of a
    // path string both leave the mask at 0.
    Command(second, Msg("[LEVEL] subscribe", "{\"path\":\"Users/1\"}"));
    EXPECT_EQ(level->GetMask(), 0u);

    Command(second, Msg("[LEVEL] subscribe", "\"Users/1\""));
    // second's subscription sets bit 11 of the mask. Later, first's subscription is bit 10.
    EXPECT_EQ(level->GetMask(), 1u << 11);
    Interval();
    EXPECT_EQ(first->Take(), "");
    // Only the subscriber gets the level, and it gets one update right after subscribing.
    EXPECT_EQ(second->Take(), Envelope("[LEVEL] update", "{\"Users\":{\"1\":{\"audioLevel\":[0,0,0]}}}"));

    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        level->SetLevel(0);
        // The level is changed under the configuration mutex, and the level timer then runs for
        // 1000 ms.
        config->AudioLevels().OnTimer(1000);
    }
    Interval();
    EXPECT_EQ(second->Take(), Envelope("[LEVEL] update", "{\"Users\":{\"1\":{\"audioLevel\":[-20,-5,0]}}}"));
    EXPECT_EQ(first->Take(), "");
    Interval();
    // The same level twice in a row is not sent again.
    EXPECT_EQ(second->Take(), "");  // nothing new, nothing sent

    Command(first, Msg("[LEVEL] subscribe", "\"Users/1\""));
    Command(second, Msg("[LEVEL] click", "\"Users/1\""));
    // Closing second's connection removes its subscription bit, leaving only first's.
    // Unsubscribing then clears the mask to 0.
    protocol.OnWebsocketConnectionClose(second);
    EXPECT_EQ(level->GetMask(), 1u << 10);
    Command(first, Msg("[LEVEL] unsubscribe", "\"Users/1\""));
    EXPECT_EQ(level->GetMask(), 0u);
}

TEST_F(ConfigWebsocketTest, SaveDownloadAndTimestampAnswerTheAskingAdmin) {
    Command(first, Msg("[FILE] save", "{}"));
    Command(first, Msg("[FILE] save before quit", "{}"));
    // Saves are recorded in call order and attributed to the asking connection.
    EXPECT_EQ(files.saves, (std::vector<std::string>{"save", "before quit"}));
    EXPECT_EQ(files.savedFor, first);
    const OV_TIMESTAMP savedAt = config->Settings()->SavedAt()->Get();
    EXPECT_NE(savedAt, 0u);
    // A save that did not reach the disk leaves the time of the last one that did.
    config->Settings()->SetSavedAtTimeStamp(savedAt - 1);
    files.written = false;
    for (const char* save : {"[FILE] save", "[FILE] save before quit"}) {
        Command(first, Msg(save, "{}"));
        EXPECT_EQ(config->Settings()->SavedAt()->Get(), savedAt - 1) << save;
    }
    files.written = true;
    // The records of the two failed saves are dropped, so the guest check further down can compare
    // against two.
    files.saves.resize(2);

    Command(first, Msg("[FILE] download", "{}"));
    // The download goes only to the asking connection, as one [FILE] complete text.
    ASSERT_EQ(first->texts.size(), 1u);
    const std::string& file = first->texts[0];
    EXPECT_EQ(file.rfind("[\n{ \"type\":\"[FILE] complete\",\"payload\":{\"Settings\":", 0), 0u);
    EXPECT_NE(file.find("\"Binary\":"), std::string::npos);  // every view, the image included
    EXPECT_NE(file.find("\"badge\":"), std::string::npos);
    EXPECT_EQ(second->Take(), "");
    first->texts.clear();

    Command(first, Msg("[CONNECTION] timestamp request", "{}"));
    const std::string stamp = first->Take();
    EXPECT_EQ(stamp.rfind("[\n{ \"type\":\"[CONNECTION] timestamp\",\"payload\":\"", 0), 0u) << stamp;
    // The reply contains exactly four colons: two in the envelope and two in the time.
    EXPECT_EQ(Count(stamp, ":"), 4u) << stamp;  // two in the envelope, two in the time

    SetAdminPassword("pw");
    FakeConnection* guest = Connect(2);
    Command(guest, Msg("[FILE] save", "{}"));
    Command(guest, Msg("[FILE] download", "{}"));
    // A guest without admin access can neither save nor download. Nothing is recorded and nothing
    // is sent to it.
    EXPECT_EQ(files.saves.size(), 2u);
    EXPECT_EQ(guest->Take(), "");
}

TEST_F(ConfigWebsocketTest, PasswordChangesNeedTheOldPassword) {
    Command(first, Msg("[CONFIG] change admin password", "{\"oldPassword\":\"x\",\"newPassword\":\"y\"}"));
    // A wrong old admin password gives errorCode 2 on Settings.AdminPassword.
    EXPECT_NE(first->Take().find("\"errorCode\":2,\"path\":\"Settings.AdminPassword\""), std::string::npos);
    // With no configuration password set, an empty old password is accepted and the new one takes
    // effect at once.
    Command(first, Msg("[CONFIG] change config password", "{\"oldPassword\":\"\",\"newPassword\":\"cfg\"}"));
    EXPECT_TRUE(config->Settings()->CheckConfigPassword("cfg"));
}

// The stored hashes log a slave in and can be attacked offline: a front end
// without admin access sees whether the passwords are set, never the hashes,
// whether it gets the whole tree or an update; nor does a slave that proved
// no configuration password (anyone can log in as one while none is set),
// even once a front end of it logged in with the admin password.
TEST_F(ConfigWebsocketTest, StoredPasswordHashesGoOnlyToAdminsAndSlavesThatProvedAConfigurationPassword) {
    SetAdminPassword("admin");
    FakeConnection* guest = Connect(2);
    FakeConnection* slave = Connect(3, OV5clientType::kSlaveServer);
    // This slave counts as having proved a configuration password, so it may see the hashes.
    slave->provedConfigPassword = true;
    FakeConnection* unproven = Connect(4, OV5clientType::kSlaveServer);
    // This slave has admin access but has proved no configuration password. It must still never
    // see a hash.
    unproven->m_Level.SetAdminAccess(true);
    ASSERT_FALSE(guest->m_Level.HasAdminAccess());
    ASSERT_FALSE(slave->m_Level.HasAdminAccess());
    ASSERT_TRUE(first->m_Level.HasAdminAccess());
    auto hashes = [&] {
        // The hashes are read again at each call, so every check compares against the passwords
        // current at that moment.
        return std::vector<std::string>{config->Settings()->ConfigPassword()->Value(),
                                        config->Settings()->AdminPassword()->Value()};
    };
    // Whether the texts carry the hashes; they always carry the flags.
    auto seesHashes = [&](FakeConnection* client, const std::vector<std::string>& values, const char* flag) {
        const std::string texts = client->Take();
        EXPECT_NE(texts.find(flag), std::string::npos) << texts;
        bool found = texts.find("\"ConfigPassword\":") != std::string::npos ||
                     texts.find("\"AdminPassword\":") != std::string::npos;
        // The result is true if any password field name or any current hash value appears in the
        // texts. The flag must be present either way.
        for (const std::string& value : values) found = found || texts.find(value) != std::string::npos;
        return found;
    };

    // Each client logs in and gets the whole tree, and the whole-tree texts are checked first.
    for (FakeConnection* client : {first, guest, slave, unproven}) protocol.OnNewWebsocketConnection(client);
    EXPECT_TRUE(seesHashes(first, hashes(), "\"AdminPasswordSet\":1"));
    EXPECT_FALSE(seesHashes(guest, hashes(), "\"AdminPasswordSet\":1"));
    EXPECT_TRUE(seesHashes(slave, hashes(), "\"AdminPasswordSet\":1"));
    EXPECT_FALSE(seesHashes(unproven, hashes(), "\"AdminPasswordSet\":1"));

    // A new password: the hash and its flag change.
    Command(first, Msg("[CONFIG] change config password", "{\"oldPassword\":\"\",\"newPassword\":\"one\"}"));
    Interval();
    EXPECT_TRUE(seesHashes(first, hashes(), "\"ConfigPasswordSet\":1"));
    EXPECT_FALSE(seesHashes(guest, hashes(), "\"ConfigPasswordSet\":1"));
    EXPECT_TRUE(seesHashes(slave, hashes(), "\"ConfigPasswordSet\":1"));
    EXPECT_FALSE(seesHashes(unproven, hashes(), "\"ConfigPasswordSet\":1"));

    // Another one: only the hash changes, beside an edit everybody sees.
    Command(first, Msg("[CONFIG] change config password", "{\"oldPassword\":\"one\",\"newPassword\":\"two\"}"));
    Command(first, Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Seen\"}}}"));
    Interval();
    // The second change is checked through an edit everybody receives in the same push. Only the
    // admin's copy shows a hash.
    EXPECT_TRUE(seesHashes(first, hashes(), "\"Name\":\"Seen\""));
    EXPECT_FALSE(seesHashes(guest, hashes(), "\"Name\":\"Seen\""));

    // A whole new configuration reaches every view whole.
    Command(first, Msg("[FILE] new", "{\"ConfigName\":\"Fresh\",\"ConfigPassword\":\"c\",\"AdminPassword\":\"a\"}"));
    Interval();
    EXPECT_TRUE(seesHashes(first, hashes(), "[CONFIG] complete"));
    EXPECT_FALSE(seesHashes(guest, hashes(), "[CONFIG] complete"));
    EXPECT_TRUE(seesHashes(slave, hashes(), "[CONFIG] complete"));
    EXPECT_FALSE(seesHashes(unproven, hashes(), "[CONFIG] complete"));
}

TEST_F(ConfigWebsocketTest, CommandsOfOtherComponentsReachTheirInterfacesWithAdminAccessOnly) {
    RecordingComponents components(*config);
    // One recorder is registered in all four hook slots. The scoped hooks are removed when the
    // test ends.
    ScopedHook<OV5networkCommandHooks, OV5commandHookSlots> network(protocol.Hooks(), &components);
    ScopedHook<OV5usbCommandHooks, OV5commandHookSlots> usb(protocol.Hooks(), &components);
    ScopedHook<OV5encryptionHooks, OV5commandHookSlots> encryption(protocol.Hooks(), &components);
    ScopedHook<OV5supportHooks, OV5commandHookSlots> support(protocol.Hooks(), &components);
    struct Case {
        const char* type;
        const char* payload;
        std::vector<std::string> calls;
    } cases[] = {
        {"[NETWORK] adopt", "\"A1\"", {"adopt A1"}},
        {"[NETWORK] adopt", "[\"A1\",7,\"B2\"]", {"adopt A1", "adopt B2"}},
        {"[NETWORK] adopt", "{\"id\":\"A1\"}", {}},
        {"[NETWORK] remove offline", "0", {"remove offline"}},
        {"[NETWORK] scan", "{}", {"scan"}},
        {"[NETWORK] update", "{\"f\":1}", {"firmware {\"f\":1}"}},
        {"[NETWORK] update default config", "{\"d\":2}", {"default {\"d\":2}"}},
        {"[NETWORK] encryption create", "{\"k\":1}", {"key 1/1 {\"k\":1}"}},
        {"[NETWORK] encryption load", "{}", {"key 2/1 {}"}},
        {"[NETWORK] encryption remove", "{}", {"key 3/1 {}"}},
        {"[USBDEVICES] update", "{\"u\":1}", {"firmware {\"u\":1}"}},
        {"[USBDEVICES] recover", "{\"r\":1}", {"recover {\"r\":1}"}},
        {"[USBDEVICES] remove offline", "{}", {"remove offline"}},
        {"[USBDEVICES] encryption create", "{}", {"key 1/2 {}"}},
        {"[USBDEVICES] encryption load", "{}", {"key 2/2 {}"}},
        {"[USBDEVICES] encryption remove", "{}", {"key 3/2 {}"}},
        {"[SUPPORT] close remote", "\"r-17\"", {"close r-17"}},
        {"[SUPPORT] close remote", "17", {}},
        {"[NETWORK] join", "{\"id\":\"x\",\"joinMode\":1}", {"join {\"id\":\"x\",\"joinMode\":1}"}},
        {"[NETWORK] join", "{\"id\":\"x\"}", {}},
    };
    for (const Case& c : cases) {
        components.calls.clear();
        Command(first, Msg(c.type, c.payload));
        EXPECT_EQ(components.calls, c.calls) << c.type << " " << c.payload;
    }
    // Every hook call happened inside a command, with a current connection.
    EXPECT_FALSE(components.outsideCommand);

    SetAdminPassword("pw");
    FakeConnection* guest = Connect(2);
    components.calls.clear();
    for (const Case& c : cases) Command(guest, Msg(c.type, c.payload));
    // Joining replaces the configuration: admins only, like the rest.
    EXPECT_EQ(components.calls, std::vector<std::string>());
}

TEST_F(ConfigWebsocketTest, ASlaveSendsEditsToItsMasterAndRunsTheRestItself) {
    RecordingMaster master;
    // With a linked master, the protocol acts as a slave server.
    ScopedHook<OV5masterLinkHooks, OV5commandHookSlots> link(protocol.Hooks(), &master);
    const std::string edit = Msg("[CONFIG] request", "{\"Users\":{\"8\":{}}}");
    Command(first, "[" + edit + "," + Msg("[LEVEL] subscribe", "\"Users/1\"") + ",{\"type\":\"[CONFIG] request\"}]");
    // The edit goes to the master exactly as it was sent and is not applied locally. The malformed
    // third element is neither forwarded nor applied.
    EXPECT_EQ(master.sent, (std::vector<std::string>{edit}));
    EXPECT_TRUE(Node("Users/8")->IsEmpty());
    // The level subscription still runs here, setting first's bit.
    EXPECT_EQ(Node("Users/1/audioLevel")->GetMask(), 1u << 10);
    for (const char* type : {"[CONNECTION] login request", "[FILE] merge", "[NETWORK] encryption remove"}) {
        EXPECT_TRUE(OV5configWebsocket::IsForwardedToMaster(type)) << type;
    }
    for (const char* type : {"[FILE] load", "[FILE] new", "[FILE] save", "[LEVEL] subscribe", "[NETWORK] join"}) {
        EXPECT_FALSE(OV5configWebsocket::IsForwardedToMaster(type)) << type;
    }
}

// Wrong passwords of a slave's front ends stay with the slave: the master
// would count them against the slave's own address.
TEST_F(ConfigWebsocketTest, ASlaveSendsItsMasterOnlyTheLoginRequestsThatProvedAPasswordHere) {
    SetAdminPassword("pw");
    RecordingMaster master;
    ScopedHook<OV5masterLinkHooks, OV5commandHookSlots> link(protocol.Hooks(), &master);
    FakeConnection* guest = Connect(1);
    const std::string wrong = Msg("[CONNECTION] login request", "{\"AdminPassword\":\"guess\"}");
    const std::string right = Msg("[CONNECTION] login request", "{\"AdminPassword\":\"pw\"}");
    Command(guest, "[" + wrong + "," + Msg("[CONNECTION] login request", "{\"AdminPassword\":\"\"}") + "]");
    // Neither the wrong password nor the empty one reaches the master in any form, and no access
    // is given.
    EXPECT_TRUE(master.sent.empty());
    EXPECT_TRUE(master.adminLogins.empty());
    EXPECT_FALSE(guest->GetAccessLevel()->HasAdminAccess());
    // The right one goes to the master, whose answer gives the access.
    Command(guest, right);
    ASSERT_EQ(master.adminLogins.size(), 1u);
    EXPECT_EQ(master.adminLogins[0].second, "pw");
    // Only the password goes to the master through ForwardAdminLogin. The request text itself is
    // not sent.
    EXPECT_TRUE(master.sent.empty()) << "the request itself stays here";
    EXPECT_FALSE(guest->GetAccessLevel()->HasAdminAccess());
    // Access is granted only when the master's answer comes back for the recorded login id.
    protocol.AdminLoginChecked(master.adminLogins[0].first, true);
    EXPECT_TRUE(guest->GetAccessLevel()->HasAdminAccess());
}

// ---- the clients list ----

class ClientsTest : public ConfigWebsocketTest {
protected:
    // Adds a client and sets its type and status under the configuration mutex.
    OV5client* Add(unsigned ip, const char* host, int type, int status) {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        OV5client* client = ClientsList()->AddClient(ip, host);
        client->ClientType()->SetInt(type);
        client->SetStatus(status);
        return client;
    }
    std::vector<int> Statuses() {
        std::vector<int> statuses;
        for (jsObject* child = Node("Clients")->GetFirstChild(); child; child = child->GetNext()) {
            // jsCast skips children that are not OV5client entries, such as the list's keys node.
            // Deleted entries are left out too.
            const OV5client* client = jsCast<OV5client>(child);
            if (client != nullptr && !client->IsDeleted()) statuses.push_back(client->GetStatus());
        }
        return statuses;
    }
};

TEST_F(ClientsTest, RemoveOfflineKeepsOnlineAndSpecialClients) {
    Add(0x0A000001, "online", OV5client::kDiscovered, OV5client::kOnline);
    Add(0x0A000002, "offline", OV5client::kDiscovered, OV5client::kOffline);
    Add(0x0A000003, "kept", OV5client::kDiscovered, OV5client::kKept);
    Add(0x0A000004, "new", OV5client::kDiscovered, OV5client::kNew);
    Command(first, Msg("[CLIENTS] remove offline", "{}"));
    // Remove offline keeps online and kept clients. It removes both offline and new ones.
    EXPECT_EQ(Statuses(), (std::vector<int>{OV5client::kOnline, OV5client::kKept}));
    Interval();
    // After the interval the removed entries are gone: two clients are counted, and there are
    // three children with keys.
    EXPECT_EQ(ClientsList()->GetListCount(), 2);
    EXPECT_EQ(ChildKeys("Clients").size(), 3u);  // "keys" and the two kept
}

TEST_F(ClientsTest, ClientsAreKeyedByTheDigestOfTheirHostName) {
    OV5client* client = Add(0x0A000001, "studio-a", OV5client::kDiscovered, OV5client::kOnline);
    EXPECT_EQ(std::string(client->GetKey()), OV5client::KeyOf("studio-a"));
    EXPECT_EQ(OV5client::KeyOf("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // A host name already in the list gives back the same entry. Its address is updated, so the
    // old address is no longer found.
    EXPECT_EQ(Add(0x0A000009, "studio-a", OV5client::kDiscovered, OV5client::kOnline),
              client);  // one host, one entry, new address
    EXPECT_EQ(ClientsList()->FindClientByIP(0x0A000009), client);
    EXPECT_EQ(ClientsList()->FindClientByIP(0x0A000001), nullptr);
    std::vector<std::string> children;
    for (jsObject* child = client->GetFirstChild(); child; child = child->GetNext())
        children.push_back(child->GetKey());
    // A client's children appear in this fixed order.
    EXPECT_EQ(children, (std::vector<std::string>{"myId", "status", "hostName", "clientType", "ipAddress", "configId",
                                                  "configName", "clientVersion"}));
    EXPECT_EQ(client->FindChildByKey("myId")->Value(), OV5client::KeyOf("studio-a"));
}

TEST_F(ClientsTest, SlavesGoOfflineWhenSilentAndComeBackWhenHeard) {
    std::lock_guard<std::mutex> lock(config->ConfigMutex());
    OV5clients* list = ClientsList();
    OV5client* slave = list->AddClient(0x0A000002, "slave");
    slave->ClientType()->SetInt(OV5client::kSlave);
    slave->SetStatus(OV5client::kOnline);
    OV5client* found = list->AddClient(0x0A000003, "found");
    found->ClientType()->SetInt(OV5client::kDiscovered);
    found->SetStatus(OV5client::kOnline);

    // After 4900 ms the slave keeps its status. After 200 ms more it gets -1 and its time-out is
    // 0.
    list->OnTimer(4900);
    EXPECT_EQ(slave->GetStatus(), 12);
    list->OnTimer(200);
    EXPECT_EQ(slave->GetStatus(), -1);
    EXPECT_EQ(slave->TimeOut(), 0);
    // The discovered client keeps its status, because only slaves time out.
    EXPECT_EQ(found->GetStatus(), 12);  // only slaves time out here

    // Hearing from the slave's address restores its status and resets its time-out to kTimeOutMs.
    list->UpdateClientTimeOut(0x0A000002);
    EXPECT_EQ(slave->GetStatus(), 12);
    EXPECT_EQ(slave->TimeOut(), OV5client::kTimeOutMs);
    slave->ConnectionClosed();
    EXPECT_EQ(slave->GetStatus(), -1);
    list->RemoveByIp(0x0A000002);
    EXPECT_EQ(list->FindClientByIP(0x0A000002), nullptr);
}

TEST_F(ClientsTest, FollowingAMasterShowsItAsAnOnlineClientOfTypeOne) {
    unsigned char bytes[128] = {};
    // The record is written into bytes, ended with WriteEnd, and read back through a second OVtlv
    // over the same buffer.
    OVtlv record(bytes, sizeof(bytes), true);
    const unsigned char id[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    record.WriteBlock(1, id, sizeof(id));
    record.WriteBlock(4, reinterpret_cast<const unsigned char*>("Main show"), 9);
    record.WriteBlock(5, reinterpret_cast<const unsigned char*>("master-host"), 11);
    record.WriteBlock(6, reinterpret_cast<const unsigned char*>("5.0.0-4432"), 10);
    record.WriteEnd();

    std::lock_guard<std::mutex> lock(config->ConfigMutex());
    OV5clients* list = ClientsList();
    OVtlv reader(bytes, sizeof(bytes));
    list->StartedSlavingTo(0xC0A80105, reader);
    // StartedSlavingTo sets Following to 1 and adds the master from the record. Its host name and
    // version come from the record, while its config name is at first the local configId.
    EXPECT_EQ(config->State()->Following()->Get(), 1);
    OV5client* master = list->GetMaster();
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(master->GetIp(), 0xC0A80105u);
    EXPECT_EQ(master->GetStatus(), 12);
    EXPECT_EQ(master->HostName()->Value(), "master-host");
    EXPECT_EQ(master->ClientVersion()->Value(), "5.0.0-4432");
    EXPECT_EQ(master->ConfigName()->Value(), config->Settings()->ConfigId()->Value());

    // UpdateFromTLV sets the name from block 4 and the id from block 1. The eight id bytes are
    // read least significant first, so 08 07 ... 01 becomes 0x0102030405060708.
    master->UpdateFromTLV(reader);
    EXPECT_EQ(master->ConfigName()->Value(), "Main show");
    EXPECT_EQ(master->ConfigId()->GetValue(), 0x0102030405060708ull);
    EXPECT_EQ(list->GetMasterByConfigId(0x0102030405060708ull), master);
    EXPECT_EQ(list->GetMasterByConfigId(1), nullptr);

    // Stopping sets Following back to 0 and marks the master -1.
    list->StoppedSlavingTo(0xC0A80105);
    EXPECT_EQ(config->State()->Following()->Get(), 0);
    EXPECT_EQ(master->GetStatus(), -1);
}

TEST_F(ClientsTest, AClosingConnectionMarksTheClientOfItsAddressOffline) {
    OV5client* client = Add(0x7F000001, "local", OV5client::kSlave, OV5client::kOnline);
    // Closing first's connection marks the client with that connection's address as -1.
    protocol.OnWebsocketConnectionClose(first);
    EXPECT_EQ(client->GetStatus(), -1);
    Command(first, Msg("[CLIENT] join", "{\"id\":\"x\",\"password\":\"y\"}"));  // has no effect
    EXPECT_EQ(client->GetStatus(), -1);
}

}  // namespace

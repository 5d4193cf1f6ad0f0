// Configuration state (new-binary decision on the network tick) and the status bar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostedFixture.h"
#include "FakeConfigHooks.h"
#include "OV5configSettings.h"
#include "jsValues.h"

namespace {

// Fixture for the state tests. The fake device count and fake image are declared before the two
// hook members that take their addresses, so they are built first and destroyed last.
class StateTest : public HostedConfigFixture {
protected:
    OV5configState& State() { return *config->State(); }
    int NewBinary() { return State().NewBinary()->Get(); }

    FakeDevices devices;
    FakeImage image;
    ScopedConfigHook<OV5deviceHooks> devicesHook{config->Hooks(), &devices};
    ScopedConfigHook<OV5imageHooks> imageHook{config->Hooks(), &image};
};

// Each case sets the fake device count and the sent and current images, then runs one update
// check. newBinary is expected to be 1 only when there is at least one device, an image was sent,
// and the current image differs from it. "longer" shows that a different length counts as a
// difference, even with a trailing zero.
TEST_F(StateTest, NewBinaryIsDueOnlyWithDevicesAndAnImageThatDiffersFromTheOneSent) {
    struct Case {
        const char* name;
        int devices;
        bool hasSent;
        std::vector<unsigned char> sent;
        std::vector<unsigned char> current;
        int newBinary;
    };
    const Case cases[] = {
        {"differs", 1, true, {1, 2, 3}, {1, 2, 4}, 1}, {"longer", 2, true, {1, 2, 3}, {1, 2, 3, 0}, 1},
        {"equal", 1, true, {1, 2, 3}, {1, 2, 3}, 0},   {"no devices", 0, true, {1, 2, 3}, {9}, 0},
        {"nothing sent yet", 1, false, {}, {9}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a cleared configuration, so a newBinary of 1 from an earlier case
        // is not what gets read.
        config->Clear();
        devices.devices = c.devices;
        image.hasSent = c.hasSent;
        image.sent = c.sent;
        image.current = c.current;
        State().CheckForUpdate();
        EXPECT_EQ(NewBinary(), c.newBinary);
    }
}

TEST_F(StateTest, SettleCountdownChecksTenSecondsAfterTheLastChange) {
    image.hasSent = true;
    image.sent = {1};
    image.current = {2};

    // Without devices the periodic check on the way finds nothing to do.
    State().StartSettleCountdown();
    // The first countdown runs 6000 ms with no devices, so nothing is compiled.
    State().HandleTimer(6000);
    // A new change restarts the wait.
    State().StartSettleCountdown();
    State().HandleTimer(3000);
    State().HandleTimer(3900);
    // After the restart, 3000 + 3900 = 6900 ms have passed, which leaves 10000 - 6900 = 3100 of
    // the settle wait.
    EXPECT_EQ(State().SettleCountdown(), 3100);
    EXPECT_EQ(State().CheckCountdown(), 10000);
    EXPECT_EQ(image.compiles, 0);

    // With one device, 3099 ms leaves 1 ms. The final 1 ms ends the wait, so the image is compiled
    // once, newBinary becomes 1 and the settle countdown stops at 0.
    devices.devices = 1;
    State().HandleTimer(3099);
    EXPECT_EQ(image.compiles, 0);
    State().HandleTimer(1);
    EXPECT_EQ(image.compiles, 1);
    EXPECT_EQ(NewBinary(), 1);
    EXPECT_EQ(State().SettleCountdown(), 0);

    // Once due, nothing is compiled again until the image was sent.
    State().StartSettleCountdown();
    State().HandleTimer(10000);
    EXPECT_EQ(image.compiles, 1);
    EXPECT_TRUE(State().BinaryUpdateAvailable());
}

// sent equals current, so each check compiles but newBinary stays 0. Trace of the countdown: 100
// leaves 9900, 4900 leaves 5000, 4900 leaves 100, 99 leaves 1, and 1 fires the check and resets it
// to 10000. A 10000 tick fires once. A 25000 tick also fires only once and resets to 10000, so the
// overshoot is not carried over.
TEST_F(StateTest, PeriodicCheckRunsEveryTenSecondsWithoutAnyChange) {
    devices.devices = 1;
    image.hasSent = true;
    image.sent = {1};
    image.current = {1};
    const int ticks[] = {100, 4900, 4900, 99, 1, 10000, 25000};
    const int compilesAfter[] = {0, 0, 0, 0, 1, 2, 3};
    const int countdownAfter[] = {9900, 5000, 100, 1, 10000, 10000, 10000};
    for (size_t i = 0; i < std::size(ticks); ++i) {
        State().HandleTimer(ticks[i]);
        EXPECT_EQ(image.compiles, compilesAfter[i]) << i;
        EXPECT_EQ(State().CheckCountdown(), countdownAfter[i]) << i;
    }
    EXPECT_EQ(NewBinary(), 0);
    State().HandleTimer(-50);  // a clock step back counts as no time
    EXPECT_EQ(State().CheckCountdown(), 10000);
}

// configChanged is copied from the file-changed flag on each tick, whichever way the flag moves.
TEST_F(StateTest, ConfigChangedMirrorsTheFileChangedFlagOnEveryTick) {
    for (bool changed : {true, false, true}) {
        config->SetFileChanged(changed);
        State().HandleTimer(1);
        EXPECT_EQ(State().ConfigChanged()->Get(), changed ? 1 : 0);
    }
}

// Of the three State values, only newBinary can be set through JSON; configChanged and following
// stay 0.
TEST_F(StateTest, JsonChangesOnlyNewBinary) {
    Update(R"({"State":{"newBinary":1,"configChanged":1,"following":1}})");
    EXPECT_EQ(NewBinary(), 1);
    EXPECT_EQ(State().ConfigChanged()->Get(), 0);
    EXPECT_EQ(State().Following()->Get(), 0);
    Update(R"({"State":{"newBinary":0}})");
    EXPECT_EQ(NewBinary(), 0);
}

// ---------------------------------------------------------------------------
// Status bar

class FakeCounters : public OV5networkHooks, public OV5usbHooks, public OV5wirelessHooks {
public:
    // This is the three-count form, called for the network list. It returns the fixed values 5, 1
    // and 2.
    void GetCount(OV5config&, int& total, int& lost, int& notAdopted) override {
        total = 5;
        lost = 1;
        notAdopted = 2;
    }
    // USB and wireless both use this two-count form. lost returns the running call count, so a
    // test can tell which reports queried it and how often.
    void GetCount(OV5config&, int& total, int& lost) override {
        total = 3;
        lost = ++calls;
    }
    int calls = 0;
};

class StatusbarTest : public HostedConfigFixture {
protected:
    FakeCounters counters;
    ScopedConfigHook<OV5networkHooks> networkHook{config->Hooks(), &counters};
    ScopedConfigHook<OV5usbHooks> usbHook{config->Hooks(), &counters};
    ScopedConfigHook<OV5wirelessHooks> wirelessHook{config->Hooks(), &counters};
};

// The footer text is "Config: " plus the name, followed by " - " and the watermark when the
// watermark is not empty. The stored value is escaped, so it is compared against the escaped text.
// The third case tries quotes and a backslash.
TEST_F(StatusbarTest, ConfigTextFollowsTheNameAndTheWatermark) {
    struct Case {
        const char* watermark;
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"", "Show", "Config: Show"},
        {"Licensed to X", "Show", "Config: Show - Licensed to X"},
        {"", "Stage \"A\" \\ B", "Config: Stage \"A\" \\ B"},
    };
    for (const Case& c : cases) {
        config->SetWatermark(c.watermark);
        config->CreateNew(c.name, 0, "", "");
        auto* text = static_cast<jsString*>(Node("Footer/Config/text"));
        EXPECT_EQ(text->Value(), jsString::Escape(c.text)) << c.name;
        // A rename alone refreshes it.
        Update(R"({"Settings":{"Name":"Renamed"}})");
        EXPECT_EQ(
            text->Value(),
            jsString::Escape(
                (std::string("Config: Renamed") + (*c.watermark ? std::string(" - ") + c.watermark : "")).c_str()));
    }
}

TEST_F(StatusbarTest, CountersFollowTheDeviceLists) {
    // A list reports a change the way every node does.
    auto report = [this](const char* list) { Node(list)->Changed(Node(list), 0); };
    report("Network");
    EXPECT_EQ(Int("Footer/Network/total"), 5);
    EXPECT_EQ(Int("Footer/Network/lost"), 1);
    EXPECT_EQ(Int("Footer/Network/notAdopted"), 2);
    // A network report uses only the three-count form; calls stays 0.
    EXPECT_EQ(counters.calls, 0);

    report("UsbDevices");
    EXPECT_EQ(Int("Footer/Usb/total"), 3);
    EXPECT_EQ(Int("Footer/Usb/lost"), 1);
    for (const char* list : {"WirelessAccessPoints", "WirelessClients", "WirelessPools"}) {
        const int before = counters.calls;
        report(list);
        EXPECT_EQ(Int("Footer/Wireless/total"), 3) << list;
        EXPECT_EQ(Int("Footer/Wireless/lost"), before + 1) << list;
    }
    // The wireless reports did not refresh the USB footer; its lost count is still the 1 from its
    // own report.
    EXPECT_EQ(Int("Footer/Usb/lost"), 1);
}

TEST_F(StatusbarTest, ComputedCountersRefuseJsonAndTheBarSurvivesAClear) {
    // total 7 is accepted from JSON; notAdopted and both lost values are not.
    Update(R"({"Footer":{"Network":{"total":7,"notAdopted":9},"Usb":{"lost":4},"Wireless":{"lost":4}}})");
    EXPECT_EQ(Int("Footer/Network/total"), 7);
    EXPECT_EQ(Int("Footer/Network/notAdopted"), 0);
    EXPECT_EQ(Int("Footer/Usb/lost"), 0);
    EXPECT_EQ(Int("Footer/Wireless/lost"), 0);
    EXPECT_EQ(ChildKeys("Footer"), (std::vector<std::string>{"Config", "Network", "Wireless", "Usb"}));

    // The references of a bar outlive the nodes they point at, and a new bar follows the new ones.
    config->CreateNew("One", 0, "", "");
    config->ClearOnlyConfig();
    Update(R"({"Settings":{"Name":"Two"}})");
    EXPECT_EQ(Text("Footer/Config/text"), "Config: Two");
}

}  // namespace

// The console's names for numbers, its reading of a firmware update's
// progress and its message list under Node's own test runner.
import { test } from "node:test";
import assert from "node:assert/strict";

import { MessageLog, kOutcomeShownMs, kUpdateStartMs, messageTopic, updateProgress } from "../../console/feedback.mjs";
import { colourLabel, deviceTypeName, footerText, settingLabel } from "../../console/names.mjs";
import { typeName } from "../../console/network.mjs";

test("colours, device types and settings read as names with their numbers", () => {
    const colours = [
        [0, "0 none", "transparent"],
        [1, "1 white", "#ffffff"],
        [2, "2 red", "#d62728"],
        ["7", "7 yellow", "#e6c200"],
        [9, "9 dark grey", "#4a4a4a"],
        [12, "12", ""],
        [-1, "-1", ""],
    ];
    for (const [value, text, swatch] of colours) {
        const label = colourLabel(value);
        assert.equal(label.text, text, String(value));
        assert.equal(label.swatch, swatch, String(value));
    }
    const types = [
        [898, "Antenna"],
        ["321", "Wireless beltpack Z"],
        [4353, "Twin console"],
        [9093, "Remote 2-wire port"],
        [517, "Unknown type 517"],
        [0, "No type told"],
        [undefined, "–"],
    ];
    for (const [type, name] of types) assert.equal(deviceTypeName(type), name, String(type));
    // A network item of a type no device in the configuration carries.
    assert.equal(typeName(898, { Devices: {} }), "Antenna");
    const settings = [
        ["DectRegion", -1, "not set (-1)"],
        ["DectRegion", 2, "region 2 (2)"],
        ["ConnectionMode", 3, "cloud, by cloud identifier (3)"],
        ["ConnectionMode", 1, "direct, by address and UDP port (1)"],
        ["DnsName", "relay", null],
        ["DectRegion", undefined, null],
    ];
    for (const [setting, value, text] of settings) assert.equal(settingLabel(setting, value), text, `${setting} ${value}`);
});

test("the status bar names its groups and counters", () => {
    const cases = [
        ["Network", { badge: 1, total: 3, lost: 1, notAdopted: 2 }, "Network: 3 total, 1 lost, 2 not adopted"],
        ["Usb", { badge: 0, total: 1, lost: 0 }, "USB: 1 total, 0 lost"],
        ["Config", { badge: 0, text: "Config: Stage" }, "Config: Stage"],
        ["Other", { someCounter: 4 }, "Other: 4 some counter"],
        ["Network", null, ""],
    ];
    for (const [group, values, text] of cases) assert.equal(footerText(group, values), text, group);
});

test("a firmware update's bar follows the state the server keeps, to a clear end", () => {
    const now = 1_800_000_000_000;
    const asked = { at: now - 5000, sawRunning: false };
    const ran = { at: now - 60000, sawRunning: true };
    const seconds = (ms) => Math.floor(ms / 1000);
    const cases = [
        ["running: connecting", { status: 20, firmwareName: "Connecting" }, asked, "running", 0, "Connecting"],
        ["running: writing", { status: 20, firmwareName: "Writing: 40%" }, ran, "running", 40, "Writing 40%"],
        ["running, not asked here", { status: 20, firmwareName: "Erasing" }, undefined, "running", 0, "Erasing"],
        ["running: disconnecting", { status: 20, firmwareName: "Disconnecting" }, ran, "running", 100, "Finishing"],
        ["ended done", { status: 0, lastUpdate: { result: "done", time: seconds(now - 2000) } }, ran, "done", 100, "Update done"],
        ["failed with its reason", { status: -1, lastUpdate: { result: "failed", reason: "no answer", time: seconds(now) } }, ran,
            "failed", null, "Update failed: no answer"],
        ["a short update passed between pushes", { status: 0, lastUpdate: { result: "done", time: seconds(now - 1000) } }, asked,
            "done", 100, "Update done"],
        ["an older outcome does not answer a new request", { status: 12, lastUpdate: { result: "done", time: seconds(now - 90000) } },
            asked, "waiting", null, "Waiting for the device"],
        ["asked, never started", { status: 12, lastUpdate: { result: "", time: 0 } }, { at: now - kUpdateStartMs - 1, sawRunning: false },
            "not-started", null, "Not started: the device took no update"],
        ["refused by the server", { status: 21, lastUpdate: { result: "" } }, { ...asked, refused: "Platform is 0" },
            "not-started", null, "Not started: Platform is 0"],
        ["a beltpack restarting after its last block", { status: -6, lastUpdate: { result: "" } }, ran, "running", 100, "Restarting"],
        ["an outcome of lately, not asked here", { status: 12, lastUpdate: { result: "done", time: seconds(now - 60000) } }, undefined,
            "done", 100, "Update done"],
    ];
    for (const [name, device, request, state, percent, text] of cases) {
        assert.deepEqual(updateProgress(device, request, now), { state, percent, text }, name);
    }
    const quiet = [
        ["nothing asked, nothing ran", { status: 12, lastUpdate: { result: "", time: 0 } }],
        ["an old outcome is no bar", { status: 12, lastUpdate: { result: "done", time: seconds(now - kOutcomeShownMs - 1000) } }],
        ["no device", undefined],
    ];
    for (const [name, device] of quiet) assert.equal(updateProgress(device, undefined, now), null, name);
});

test("the message list keeps the newest, folds repeats, retires what no longer holds and clears", () => {
    const log = new MessageLog(3);
    log.add("Encryption does not match", "keys", 1);
    log.add("Platform is 0", "Network/AA", 2);
    log.add("Saved", "", 3);
    log.add("Encryption does not match", "keys", 4);
    assert.deepEqual(log.entries.map((entry) => entry.text), ["Encryption does not match", "Saved", "Platform is 0"]);
    log.add("Fourth", "", 5);
    assert.equal(log.entries.length, 3);
    assert.equal(log.retire((topic) => topic !== "keys"), true);
    assert.deepEqual(log.entries.map((entry) => entry.text), ["Fourth", "Saved"]);
    assert.equal(log.retire(() => false), false, "messages without a topic stay");
    log.clear();
    assert.deepEqual(log.entries, []);
    assert.equal(messageTopic({ errorCode: 1003 }, null), "keys");
    assert.equal(messageTopic({ errorCode: 8 }, { collection: "Network", key: "AA" }), "Network/AA");
    assert.equal(messageTopic({ errorCode: 2 }, null), "");
});

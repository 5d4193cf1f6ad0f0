// The console's reading of firmware, USB beltpacks and wireless pools under
// Node's own test runner.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
    canFlash,
    errorTarget,
    firmwareFile,
    firmwareTargets,
    isOffline,
    lastUpdateText,
    platforms,
    poolMembers,
    poolsOf,
    usbStatus,
    wirelessStatus,
} from "../../console/hardware.mjs";

test("every status of a USB device has a word and a tone; only connected and boot mode flash", () => {
    const cases = [
        [12, "Connected", "good", true, false],
        [20, "Updating", "busy", false, false],
        [21, "Boot mode", "warn", true, false],
        [-1, "Disconnected", "bad", false, true],
        [-6, "Restarting", "busy", false, false],
        ["12", "Connected", "good", true, false],
        [7, "Status 7", "idle", false, false],
        [undefined, "Status ?", "idle", false, false],
    ];
    for (const [status, word, tone, flash, offline] of cases) {
        assert.deepEqual(usbStatus(status), { word, tone }, String(status));
        assert.equal(canFlash(status), flash, String(status));
        assert.equal(isOffline(status), offline, String(status));
    }
});

test("the wireless statuses read per collection", () => {
    const cases = [
        ["WirelessPools", { connectionStatus: 5, poolStatus: 1 }, "Connected", "Warnings"],
        ["WirelessPools", { connectionStatus: -1, poolStatus: 0 }, "Member not connected", "In order"],
        ["WirelessPools", { connectionStatus: 0 }, "No members", "Status ?"],
        ["WirelessAccessPoints", { connectionStatus: 4, poolStatus: 10 }, "Connected", "Reading"],
        ["WirelessAccessPoints", { connectionStatus: -1, poolStatus: 7 }, "Not connected", "Radio busy"],
        ["WirelessAccessPoints", { connectionStatus: 4, poolStatus: 6 }, "Connected", "Programming"],
        ["WirelessClients", { connectionStatus: 3, poolStatus: 7 }, "Radio and USB", "Programming"],
        ["WirelessClients", { connectionStatus: 1, poolStatus: -1 }, "USB", "In no pool"],
        ["WirelessClients", null, "Status ?", "Status ?"],
    ];
    for (const [collection, object, connection, pool] of cases) {
        const status = wirelessStatus(collection, object);
        assert.deepEqual([status.connection.word, status.pool.word], [connection, pool], `${collection} ${JSON.stringify(object)}`);
    }
    assert.equal(wirelessStatus("Users", {}), null);
});

test("an error names the member of a collection its path starts with", () => {
    const cases = [
        ["Network.00-1A-2B-3C-4D-5E", { collection: "Network", key: "00-1A-2B-3C-4D-5E" }],
        ["UsbDevices.0005A141.Name", { collection: "UsbDevices", key: "0005A141" }],
        ["WirelessPools.1000000008.WirelessAccessPointsArray", { collection: "WirelessPools", key: "1000000008" }],
        ["Network/00-1A-2B-3C-4D-5E/Name", { collection: "Network", key: "00-1A-2B-3C-4D-5E" }],
        ["UsbHardwareDevices", null],
        ["WirelessPools.keys", null],
        ["", null],
    ];
    for (const [path, target] of cases) assert.deepEqual(errorTarget({ errorCode: 8, path }), target, path);
    assert.equal(errorTarget({ errorCode: 8 }), null);
    assert.equal(errorTarget("Network.x"), null);
});

test("a firmware file goes to the chosen item, or to the items of a platform the server flashes", () => {
    const network = {
        keys: ["A", "B", "C", "D", "E"],
        A: { myId: "A", status: 12, firmwarePlatform: 8207 },
        B: { myId: "B", status: 21, firmwarePlatform: 8207 },
        C: { myId: "C", status: -1, firmwarePlatform: 8207 },
        D: { myId: "D", status: -2, firmwarePlatform: 8213 },
        E: { myId: "E", status: 12, firmwarePlatform: 0 },
    };
    assert.deepEqual(firmwareTargets(network, { selected: "C" }), ["C"]);
    assert.deepEqual(firmwareTargets(network, { selected: null }), []);
    assert.deepEqual(firmwareTargets(network, { selected: "C", platform: "8207" }), ["A", "B"]);
    assert.deepEqual(firmwareTargets(network, { platform: 8213 }), ["D"]);
    assert.deepEqual(platforms(network), [[8207, 3], [8213, 1]]);
});

test("the last update's outcome of an item and of a beltpack reads alike, with its time and reason, not while none ended", () => {
    const at = (seconds) => `T${seconds}`;
    const reason = "The device did not answer the connect";
    const done = { short: "update done", full: "Update done at T1704067275", tone: "good" };
    const cases = [
        [{ result: "done", reason: "", time: 1704067275 }, done],
        [{ result: "failed", reason, time: 1704067305 }, { short: "update failed", full: `Update failed at T1704067305: ${reason}`, tone: "bad" }],
        [{ result: "failed", reason: "", time: 0 }, { short: "update failed", full: "Update failed", tone: "bad" }],
        // A time that is no number of seconds is left out, not shown as a wrong date.
        [{ result: "done", reason: "", time: "2026-03-14T09:26:53Z" }, { ...done, full: "Update done" }],
        [{ result: "", reason: "", time: 0 }, null],
        [{ result: "running" }, null],
        [undefined, null],
        ["done", null],
    ];
    for (const [lastUpdate, expected] of cases) assert.deepEqual(lastUpdateText(lastUpdate, at), expected, JSON.stringify(lastUpdate));
    // Without a formatter: the local date and time of those seconds.
    assert.equal(lastUpdateText({ result: "done", time: 1704067275 }).full, `Update done at ${new Date(1704067275000).toLocaleString()}`);
});

test("a firmware file travels as Base64 behind the data prefix, large files too", () => {
    assert.equal(firmwareFile(new Uint8Array([0x55, 0xaa, 0x00, 0xff])), "data:;base64,VaoA/w==");
    const large = new Uint8Array(300000).map((_, i) => i & 0xff);
    const decoded = Buffer.from(firmwareFile(large).slice("data:;base64,".length), "base64");
    assert.deepEqual(new Uint8Array(decoded), large);
});

test("the pools an access point or a client belongs to", () => {
    const root = {
        WirelessPools: {
            keys: ["1000000008", "2000000008"],
            1000000008: { myId: "1000000008", WirelessAccessPointsArray: { keys: ["AP1"], AP1: { id: "AP1", status: 0 } }, WirelessClientsArray: {} },
            2000000008: { myId: "2000000008", WirelessAccessPointsArray: { AP1: { id: "AP1" } }, WirelessClientsArray: { C1: { id: "C1" } } },
        },
    };
    assert.deepEqual(poolsOf("WirelessAccessPoints", "AP1", root), ["1000000008", "2000000008"]);
    assert.deepEqual(poolsOf("WirelessClients", "C1", root), ["2000000008"]);
    assert.deepEqual(poolsOf("WirelessClients", "AP1", root), []);
    assert.deepEqual(poolsOf("WirelessClients", "C1", {}), []);
    const pools = root.WirelessPools;
    assert.deepEqual(poolMembers(pools["1000000008"].WirelessAccessPointsArray), ["AP1"]);
    assert.deepEqual(poolMembers(pools["2000000008"].WirelessClientsArray), ["C1"]);
    assert.deepEqual(poolMembers({ keys: ["X"], Y: {} }), []);
    assert.deepEqual(poolMembers(undefined), []);
});

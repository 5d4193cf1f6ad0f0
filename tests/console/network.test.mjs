// The console's reading of the device network under Node's own test runner:
// status words, key states, configurations, carried devices and the network
// settings form's checks.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
    configurationOf,
    countByStatus,
    describeDevice,
    devicesByItem,
    devicesWithoutKey,
    encryptionState,
    itemStatus,
    keysDisagree,
    networkSettings,
    typeName,
} from "../../console/network.mjs";

test("every status the server gives an item has a word and a tone; adoption only of foreign items", () => {
    const cases = [
        [-5, "Loaded, not heard", "idle"],
        [-3, "Lost", "bad"],
        [-2, "Foreign", "warn"],
        [-1, "Offline", "bad"],
        [0, "Verifying", "busy"],
        [4, "Adopting", "busy"],
        [11, "Connecting", "busy"],
        [12, "Linked", "good"],
        [20, "Updating", "busy"],
        [21, "Boot loader", "warn"],
        [7, "Status 7", "idle"],
    ];
    for (const [status, word, tone] of cases) {
        assert.deepEqual([itemStatus(status).word, itemStatus(status).tone], [word, tone], `status ${status}`);
        assert.equal(Boolean(itemStatus(status).adoptable), status === -2, `adoptable in ${status}`);
    }
});

test("the key state follows encryptionStatus and keeps the key's stamp", () => {
    assert.deepEqual(encryptionState({ encryptionStatus: 1, encryptionTimestamp: "13-12-2026 10:00:00" }), {
        word: "Key",
        tone: "good",
        stamp: "13-12-2026 10:00:00",
    });
    assert.equal(encryptionState({ encryptionStatus: -1, encryptionTimestamp: "x" }).word, "Key differs");
    assert.equal(encryptionState({ encryptionStatus: 0 }).word, "No key");
    assert.equal(keysDisagree({ keys: ["A", "B"], A: { myId: "A", encryptionStatus: 1 }, B: { myId: "B", encryptionStatus: -1 } }), true);
    assert.equal(keysDisagree({ keys: ["A"], A: { myId: "A", encryptionStatus: 1 } }), false);
});

test("the devices without a key are named when others hold one: foreign items count, offline ones and beltpacks that take none do not", () => {
    const item = (Name, status, encryptionStatus) => ({ Name, status, encryptionStatus });
    const network = {
        keys: ["A", "B", "C", "D"],
        A: item("Desk", 12, -1),
        B: item("Spare", -2, 0),
        C: item("Gone", -1, 0),
        D: item("", 10, 0),
    };
    const usb = { keys: ["5", "6"], 5: { Name: "Pack Z", status: 12, encryptionStatus: 0, deviceType: 321 }, 6: { Name: "Pack N", status: 12, encryptionStatus: -1, deviceType: 325 } };
    const takesKey = (device) => device.deviceType !== 321;
    assert.deepEqual(devicesWithoutKey(network, usb, takesKey), ["Spare (Foreign)", "D (Connecting)"]);
    usb[6].encryptionStatus = 0;
    assert.deepEqual(devicesWithoutKey(network, usb, takesKey), ["Spare (Foreign)", "D (Connecting)", "Pack N"]);
    // Nobody holds a key: nothing is missing; keys that differ between holders name nobody.
    network.A.encryptionStatus = 0;
    assert.deepEqual(devicesWithoutKey(network, usb, takesKey), []);
    assert.deepEqual(devicesWithoutKey({ keys: ["A"], A: item("Desk", 12, -1) }, {}), []);
    assert.deepEqual(devicesWithoutKey({}, undefined), []);
});

test("the configuration an item runs: this one, another heard on the network, its own name, or none", () => {
    const root = {
        Settings: { configId: "568867d7-05ea4439", Name: "Main" },
        OtherConfigs: { keys: ["0BADC0DE-00000002"], "0BADC0DE-00000002": { myId: "x", Name: "Rehearsal" } },
    };
    const cases = [
        [{ configId: "568867D7-05EA4439", configName: "Old name" }, "This configuration (Main)"],
        [{ configId: "0badc0de-00000002", configName: "Stale" }, "Rehearsal (0badc0de-00000002)"],
        [{ configId: "0badc0de-00000001", configName: "Elsewhere" }, "Elsewhere (0badc0de-00000001)"],
        [{ configId: "00000000-00000000", configName: "" }, "None"],
    ];
    for (const [item, text] of cases) assert.equal(configurationOf(item, root), text);
});

test("devices are grouped under the item that carries them, with their users and ports", () => {
    const root = {
        Users: { keys: ["3"], 3: { myId: "3", Name: "Stage" } },
        Devices: {
            keys: ["00000010", "00000011", "00010010", "00000020", "00000030"],
            "00000010": {
                myId: "00000010", Name: "Rack", typeName: "Rack Z", deviceType: 300, badge: 0, networkItem: "AA",
                UserId: { Type: 0, Id: 0 }, children: { 2: { id: "00000011" }, 1: { id: "00010010" } },
            },
            "00000011": { myId: "00000011", Name: "Rack 2", networkItem: "AA", UserId: { Type: 1, Id: 3 }, badge: 0 },
            "00010010": { myId: "00010010", Name: "Rack 1", networkItem: "AA", UserId: { Type: 0, Id: 0 }, badge: 0 },
            "00000020": {
                myId: "00000020", Name: "Bridge", typeName: "Bridge Z", deviceType: 774, badge: 1, networkItem: "BB",
                BridgePorts: { keys: ["1", "2"], 1: { myId: "1", deviceId: 0x30 }, 2: { myId: "2", deviceId: 0 } },
            },
            "00000030": { myId: "00000030", Name: "Far pack", networkItem: "", UserId: { Type: 1, Id: 3 }, badge: 0 },
        },
    };
    assert.deepEqual(Object.fromEntries(devicesByItem(root)), {
        AA: ["00000010", "00000011", "00010010"],
        BB: ["00000020"],
    });
    const rack = describeDevice("00000010", root);
    assert.deepEqual(rack.ports, [
        { number: "1", name: "Rack 1", user: "no user" },
        { number: "2", name: "Rack 2", user: "User 3: Stage" },
    ]);
    assert.equal(rack.user, "no user");
    const bridge = describeDevice("00000020", root);
    assert.deepEqual(bridge.ports, [
        { number: "1", name: "Far pack", user: "User 3: Stage" },
        { number: "2", name: "free", user: "" },
    ]);
    assert.equal(bridge.present, false);
    assert.equal(typeName(774, root, ["00000020"]), "Bridge Z");
    assert.equal(typeName(999, root), "Unknown type 999");
    assert.equal(describeDevice("missing", root), null);
    assert.deepEqual(
        [...countByStatus({ keys: ["A", "B", "C"], A: { myId: "A", status: 12 }, B: { myId: "B", status: 12 }, C: { myId: "C", status: -2 } })],
        [["Linked", 2], ["Foreign", 1]],
    );
});

test("network settings: automatic alone, or three checked IPv4 addresses", () => {
    assert.deepEqual(networkSettings({ automatic: true, address: "junk" }), { settings: { Dynamic: 1 } });
    assert.deepEqual(networkSettings({ automatic: false, address: " 10.0.0.5 ", netmask: "255.255.255.0", gateway: "10.0.0.1" }), {
        settings: { Dynamic: 0, IpAddress: "10.0.0.5", Netmask: "255.255.255.0", Gateway: "10.0.0.1" },
    });
    const refused = [
        [{ address: "10.0.0.256", netmask: "255.0.0.0", gateway: "10.0.0.1" }, "IpAddress"],
        [{ address: "10.0.0.5", netmask: "255.0.0", gateway: "10.0.0.1" }, "Netmask"],
        [{ address: "10.0.0.5", netmask: "255.0.0.0", gateway: "10.0.0.1; rm" }, "Gateway"],
        [{ address: "", netmask: "255.0.0.0", gateway: "10.0.0.1" }, "IpAddress"],
    ];
    for (const [form, field] of refused) assert.equal(networkSettings({ automatic: false, ...form }).field, field, JSON.stringify(form));
});

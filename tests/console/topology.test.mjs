// The picture of the installation and the search over it, under Node's own
// test runner: the graph built from the tree, its grouping when large, what
// a change redraws, and what the search finds.
import { test } from "node:test";
import assert from "node:assert/strict";

import { diffElements, groupItems, kTopologyLimits, topologyElements, worstTone } from "../../console/topology.mjs";
import { searchInstallation } from "../../console/search.mjs";

const MAC = "00-1A-2B-3C-4D-5E";

// A small installation: one item carrying a desk station with a user and a
// two-wire interface with one port, an antenna with a pool and a beltpack,
// a beltpack on USB and another configuration on the network.
function installation() {
    return {
        Settings: { Name: "Main stage", configId: "0BADC0DE-00000001" },
        Users: { keys: [3, 12], 3: { myId: 3, Name: "Director" }, 12: { myId: 12, Name: "Lights" } },
        Groups: { keys: [1], 1: { myId: 1, Name: "Stage crew" } },
        Rooms: { keys: [2], 2: { myId: 2, Name: "Green room" } },
        Network: {
            keys: [MAC, "00-1A-2B-3C-4D-60"],
            [MAC]: { myId: MAC, Name: "Desk left", status: 12, IpAddress: "10.77.0.2", macAddress: MAC, deviceType: 513 },
            "00-1A-2B-3C-4D-60": { myId: "00-1A-2B-3C-4D-60", Name: "Antenna mast", status: -1, IpAddress: "10.77.0.3", deviceType: 898 },
        },
        Devices: {
            keys: ["00D50000", "00D50001", "00E00000", "00D50002"],
            "00D50000": { myId: "00D50000", Name: "Desk left", typeName: "Polystation desk-station 8", deviceType: 513, badge: 0, networkItem: MAC, UserId: { Type: 1, Id: 3 } },
            "00D50001": { myId: "00D50001", Name: "Two wire", typeName: "Legacy 2 wire interface", deviceType: 770, badge: 1, networkItem: MAC, children: { 1: { id: "00E00000" } } },
            "00E00000": { myId: "00E00000", Name: "Line", typeName: "Legacy 2 wire interface", deviceType: 131842, badge: 1, networkItem: MAC, UserId: { Type: 1, Id: 12 } },
            "00D50002": { myId: "00D50002", Name: "Antenna", typeName: "Antenna", deviceType: 898, badge: 1, networkItem: "00-1A-2B-3C-4D-60" },
        },
        WirelessAccessPoints: { keys: ["00D50002"], "00D50002": { myId: "00D50002", Name: "Antenna", connectionStatus: -1, poolStatus: 0 } },
        WirelessPools: {
            keys: ["1000000008"],
            1000000008: {
                myId: "1000000008",
                Name: "Stage",
                pari: "10-00-00-00-08",
                connectionStatus: -1,
                poolStatus: 0,
                WirelessAccessPointsArray: { keys: ["00D50002"], "00D50002": { id: "00D50002", status: 0 } },
                WirelessClientsArray: { keys: ["0005A141"], "0005A141": { id: "0005A141", status: 0 } },
            },
        },
        WirelessClients: { keys: ["0005A141"], "0005A141": { myId: "0005A141", Name: "Pack five", connectionStatus: 1, poolStatus: 0 } },
        UsbDevices: { keys: ["0005A141"], "0005A141": { myId: "0005A141", Name: "Pack five", status: 12, serialNumber: "5" } },
        OtherConfigs: { "0BADC0DE-00000002": { myId: "0BADC0DE-00000002", Name: "Rehearsal room" } },
    };
}

function byId(graph) {
    return new Map(graph.nodes.map((node) => [node.data.id, node.data]));
}
const edgeSet = (graph) => new Set(graph.edges.map((edge) => `${edge.data.source} > ${edge.data.target}`));

test("a small installation is drawn as people think of it, every node coloured and named by its status", () => {
    const graph = topologyElements(installation());
    const nodes = byId(graph);
    assert.equal(graph.grouped, false);
    assert.equal(graph.detailed, true);
    const cases = [
        // id, kind, tone, words in the label, collection and key clicked through to
        ["server", "server", "good", "Main stage", undefined, undefined],
        [`item:${MAC}`, "item", "good", "Desk left\nLinked", "Network", MAC],
        ["item:00-1A-2B-3C-4D-60", "item", "bad", "Offline", "Network", "00-1A-2B-3C-4D-60"],
        ["device:00D50000", "device", "good", "Polystation desk-station 8", "Devices", "00D50000"],
        ["device:00D50001", "device", "bad", "Two wire", "Devices", "00D50001"],
        ["device:00E00000", "port", "bad", "Port 1: Line", "Devices", "00E00000"],
        ["user:3", "user", "idle", "User 3: Director", "Users", "3"],
        ["user:12", "user", "idle", "User 12: Lights", "Users", "12"],
        ["antenna:00D50002", "antenna", "bad", "Not connected", "WirelessAccessPoints", "00D50002"],
        ["pool:1000000008", "pool", "bad", "Pool Stage", "WirelessPools", "1000000008"],
        ["client:0005A141", "client", "good", "USB", "WirelessClients", "0005A141"],
        ["usb:0005A141", "usb", "good", "USB, Connected", "UsbDevices", "0005A141"],
        ["other:0BADC0DE-00000002", "other", "idle", "Rehearsal room", "OtherConfigs", "0BADC0DE-00000002"],
    ];
    for (const [id, kind, tone, words, collection, key] of cases) {
        const node = nodes.get(id);
        assert.ok(node, `node ${id} drawn`);
        assert.deepEqual([node.kind, node.tone, node.collection, node.key], [kind, tone, collection, key], id);
        assert.ok(node.label.includes(words), `${id}: ${JSON.stringify(node.label)} holds ${JSON.stringify(words)}`);
    }
    // The antenna's device is drawn as a device too, under its item.
    assert.equal(nodes.size, cases.length + 1);
    const edges = edgeSet(graph);
    for (const edge of [
        `server > item:${MAC}`,
        `item:${MAC} > device:00D50000`,
        `item:${MAC} > device:00D50001`,
        "device:00D50001 > device:00E00000",
        "device:00D50000 > user:3",
        "device:00E00000 > user:12",
        "item:00-1A-2B-3C-4D-60 > device:00D50002",
        "device:00D50002 > antenna:00D50002",
        "antenna:00D50002 > pool:1000000008",
        "pool:1000000008 > client:0005A141",
        "server > usb:0005A141",
        "server > other:0BADC0DE-00000002",
    ])
        assert.ok(edges.has(edge), `edge ${edge} in ${[...edges].join(", ")}`);
    // A port hangs from its device only, not from the item as well.
    assert.ok(!edges.has(`item:${MAC} > device:00E00000`));
    // Every edge joins drawn nodes; every id is unique.
    for (const edge of graph.edges) assert.ok(nodes.has(edge.data.source) && nodes.has(edge.data.target), edge.data.id);
    assert.equal(new Set(graph.edges.map((e) => e.data.id)).size, graph.edges.length);
});

test("odd trees draw what they can: nothing, dangling references, a device that is its own port", () => {
    assert.deepEqual(topologyElements(undefined).nodes.map((n) => n.data.id), ["server"]);
    const root = installation();
    root.Devices["00D50000"].networkItem = "00-00-00-00-00-00"; // an item that is gone
    root.Devices["00D50001"].children = { 1: { id: "00D50001" }, 2: { id: "FFFFFFFF" } };
    root.WirelessClients["0005A141"].antenna = "0BAD0BAD";
    root.WirelessPools["1000000008"].WirelessClientsArray = {};
    root.Devices["00D50000"].BridgePorts = { keys: [1], 1: { myId: 1, deviceId: 0xdeadbeef } };
    const graph = topologyElements(root);
    const nodes = byId(graph);
    assert.ok(!nodes.has("device:00D50000"), "a device of no drawn item is left out");
    for (const edge of graph.edges) assert.ok(nodes.has(edge.data.source) && nodes.has(edge.data.target), edge.data.id);
    assert.ok(edgeSet(graph).has("server > client:0005A141"), "a beltpack in no pool and at no known antenna hangs from the server");
});

test("an antenna whose device the server keeps to itself hangs below the one antenna item of its name", () => {
    const root = installation();
    delete root.Devices["00D50002"];
    root.Devices.keys.pop();
    root.Network["00-1A-2B-3C-4D-60"].deviceName = "Antenna";
    const parent = (graph) => graph.edges.find((e) => e.data.target === "antenna:00D50002").data.source;
    assert.equal(parent(topologyElements(root)), "item:00-1A-2B-3C-4D-60");
    // Two antenna items of that name: which one is unknown, so it hangs from the server.
    root.Network["00-1A-2B-3C-4D-61"] = { myId: "00-1A-2B-3C-4D-61", deviceName: "Antenna", status: 12, deviceType: 898 };
    root.Network.keys.push("00-1A-2B-3C-4D-61");
    assert.equal(parent(topologyElements(root)), "server");
});

test("a large installation is folded: devices left out past the detail limit, items grouped by type past the group limit", () => {
    const limits = { detail: 3, group: 6, groupSize: 4 };
    const build = (count, types = [258]) => {
        const root = { Network: {}, Devices: {} };
        for (let i = 0; i < count; ++i) {
            const key = `00-00-00-00-00-${i.toString(16).padStart(2, "0").toUpperCase()}`;
            const type = types[i % types.length];
            root.Network[key] = { myId: key, status: i % 5 === 0 ? -1 : 12, deviceType: type };
            const id = (0xd50000 + i).toString(16).toUpperCase().padStart(8, "0");
            root.Devices[id] = { myId: id, deviceType: type, typeName: type === 258 ? "Beltpack Z" : "Wallpanel Z", badge: 0, networkItem: key };
        }
        return root;
    };
    const kinds = (graph) => graph.nodes.map((n) => n.data.kind).sort().join(",");
    assert.equal(kinds(topologyElements(build(3), { limits })), "device,device,device,item,item,item,server");
    assert.equal(kinds(topologyElements(build(5), { limits })), "item,item,item,item,item,server");

    const root = build(11, [258, 388]);
    const groups = groupItems(root, 4);
    assert.deepEqual(groups.map((g) => [g.type, g.part, g.parts, g.keys.length]), [
        ["Beltpack Z", 1, 2, 4],
        ["Beltpack Z", 2, 2, 2],
        ["Wallpanel Z", 1, 2, 4],
        ["Wallpanel Z", 2, 2, 1],
    ]);
    assert.equal(new Set(groups.flatMap((g) => g.keys)).size, 11, "every item in one group");
    const folded = topologyElements(root, { limits });
    assert.equal(folded.grouped, true);
    assert.equal(kinds(folded), "group,group,group,group,server");
    const first = byId(folded).get(groups[0].id);
    // Item 0 of the first Beltpack Z group is offline: the group shows it.
    assert.equal(first.tone, "bad");
    assert.match(first.label, /^Beltpack Z, part 1 of 2\n4 items: 1 Offline, 3 Linked$/);
    const opened = topologyElements(root, { limits, expanded: new Set([groups[0].id]) });
    assert.equal(kinds(opened), "group,group,group,group,item,item,item,item,server");
    assert.ok(edgeSet(opened).has(`${groups[0].id} > item:${groups[0].keys[0]}`));

    // The real limits keep a thousand items to a few dozen nodes.
    const big = topologyElements(build(1000));
    assert.ok(big.grouped && big.nodes.length <= 1 + Math.ceil(1000 / kTopologyLimits.groupSize), String(big.nodes.length));
});

test("a status change redraws data in place; only new or gone nodes ask for a new layout", () => {
    const root = installation();
    const graph = topologyElements(root);
    const drawn = new Map([...graph.nodes, ...graph.edges].map((e) => [e.data.id, e.data]));
    assert.deepEqual(diffElements(drawn, topologyElements(root)), { add: [], remove: [], update: [] });
    root.Network[MAC].status = -1;
    let diff = diffElements(drawn, topologyElements(root));
    assert.deepEqual([diff.add.length, diff.remove.length], [0, 0]);
    assert.deepEqual(diff.update.map((e) => [e.data.id, e.data.tone, e.data.status]), [[`item:${MAC}`, "bad", "Offline"]]);
    delete root.UsbDevices["0005A141"];
    root.UsbDevices.keys = [];
    diff = diffElements(drawn, topologyElements(root));
    assert.deepEqual(diff.remove.sort(), ["server>usb:0005A141", "usb:0005A141"]);
});

test("the worst tone of a group leads", () => {
    assert.equal(worstTone(["good", "busy", "idle"]), "busy");
    assert.equal(worstTone(["good", "bad", "warn"]), "bad");
    assert.equal(worstTone([]), "good");
});

test("the search finds users, groups, rooms, devices, items and more by name, number, key or address", () => {
    const root = installation();
    const found = (query) => searchInstallation(root, query).results.map((r) => `${r.collection}/${r.key}`);
    const cases = [
        ["director", ["Users/3"]],
        ["LIGHTS", ["Users/12"]],
        ["12", ["Users/12"]],
        ["stage", ["Groups/1", "WirelessPools/1000000008"]],
        ["green", ["Rooms/2"]],
        ["desk left", ["Network/" + MAC, "Devices/00D50000"]],
        ["10.77.0.3", ["Network/00-1A-2B-3C-4D-60"]],
        ["001a2b3c4d5e", ["Network/" + MAC]],
        ["1a:2b:3c:4d:5e", ["Network/" + MAC]],
        ["00e00000", ["Devices/00E00000"]],
        ["pack five", ["UsbDevices/0005A141", "WirelessClients/0005A141"]],
        ["rehearsal", ["OtherConfigs/0BADC0DE-00000002"]],
        ["   ", []],
        ["nobody", []],
    ];
    for (const [query, expected] of cases) assert.deepEqual(found(query).sort(), expected.sort(), query);
    // Names rank before keys and addresses; whole names before parts of them.
    root.Users[1500] = { myId: 1500, Name: "Desk 12" };
    root.Users.keys.push(1500);
    assert.deepEqual(found("12").slice(0, 2), ["Users/12", "Users/1500"]);
    assert.equal(searchInstallation(root, "Director").results[0].label, "User 3: Director");
    assert.equal(searchInstallation(root, "10.77.0.2").results[0].detail, "10.77.0.2");
});

test("the search answers within a limit, with the count of all it found", () => {
    const root = { Users: {} };
    for (let i = 1; i <= 3000; ++i) root.Users[i] = { myId: i, Name: `Crew ${i}` };
    const { results, total } = searchInstallation(root, "crew", 20);
    assert.equal(total, 3000);
    assert.equal(results.length, 20);
    assert.deepEqual(results.slice(0, 2).map((r) => r.key), ["1", "2"]);
    assert.deepEqual(searchInstallation(null, "x"), { results: [], total: 0 });
});

// The installation as a picture, free of the page: the graph's nodes and
// edges built from the configuration as the server describes it. This
// server at the top; below it the network items with the devices they carry,
// the ports of those devices and the users on them; the antennas with their
// pools and the wireless beltpacks in them; the beltpacks on this server's
// USB ports; and the other configurations heard on the network. Large
// installations are drawn coarser: past a number of items their devices are
// left out, and past another the items are folded into groups of one type
// that open when asked.
import { describeId, memberKeys } from "./protocol.mjs";
import { usbStatus, wirelessStatus, poolMembers } from "./hardware.mjs";
import { devicesByItem, itemStatus } from "./network.mjs";

function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Up to this many network items the picture shows each item's devices,
// ports and users; past `group` items, the items are folded into groups of
// at most `groupSize` items of one type.
export const kTopologyLimits = Object.freeze({ detail: 40, group: 200, groupSize: 50 });

// Device types of antennas and radio interfaces (access points).
const kAntennaTypes = new Set([898, 899]);

// Tones from the most to the least pressing: a group takes its worst member's.
const kToneRank = ["bad", "warn", "busy", "idle", "good"];

export function worstTone(tones) {
    let best = kToneRank.length - 1;
    for (const tone of tones) {
        const rank = kToneRank.indexOf(tone);
        if (rank >= 0 && rank < best) best = rank;
    }
    return kToneRank[best];
}

// Node identifiers: the kind, a colon and the object's key in its collection.
export const nodeId = (kind, key) => `${kind}:${key}`;

// A device is present while its badge reads 0.
function deviceState(device) {
    return Number(device.badge) === 0 ? { word: "Present", tone: "good" } : { word: "Not heard", tone: "bad" };
}

function wirelessTone(collection, object) {
    const status = wirelessStatus(collection, object);
    return { word: status.connection.word, tone: worstTone([status.connection.tone, status.pool.tone]) };
}

// The items' type names, in one pass over the devices (network.mjs's typeName
// searches all devices per call, too slow for a thousand items).
function itemTypeNames(root, carried) {
    const devices = (root && root.Devices) || {};
    const byNumber = new Map();
    for (const key of memberKeys(devices)) {
        const device = devices[key];
        if (device.typeName && !byNumber.has(device.deviceType)) byNumber.set(device.deviceType, String(device.typeName));
    }
    return (itemKey, item) => {
        for (const key of carried.get(itemKey) || []) {
            const device = devices[key];
            if (isObject(device) && device.deviceType === item.deviceType && device.typeName) return String(device.typeName);
        }
        if (byNumber.has(item.deviceType)) return byNumber.get(item.deviceType);
        return item.deviceType === undefined || item.deviceType === null ? "Unknown type" : `Type ${item.deviceType}`;
    };
}

// The network items in groups of one type, at most `size` each, in key
// order so that a group keeps its members as statuses change:
// [{ id, type, part, parts, keys }].
export function groupItems(root, size = kTopologyLimits.groupSize, carried = devicesByItem(root)) {
    const network = (root && root.Network) || {};
    const typeOf = itemTypeNames(root, carried);
    const byType = new Map();
    for (const key of memberKeys(network)) {
        const type = typeOf(key, network[key]);
        if (!byType.has(type)) byType.set(type, []);
        byType.get(type).push(key);
    }
    const groups = [];
    for (const type of [...byType.keys()].sort()) {
        const keys = byType.get(type);
        const parts = Math.ceil(keys.length / size);
        for (let part = 0; part < parts; ++part) {
            groups.push({ id: nodeId("group", `${type}#${part + 1}`), type, part: part + 1, parts, keys: keys.slice(part * size, (part + 1) * size) });
        }
    }
    return groups;
}

function countWords(words) {
    const counts = new Map();
    for (const word of words) counts.set(word, (counts.get(word) || 0) + 1);
    return [...counts.entries()].map(([word, count]) => `${count} ${word}`).join(", ");
}

// The graph of the installation: { nodes, edges, grouped, detailed }, each
// node { data: { id, label, kind, tone, status, collection, key } } (a group
// has "members" instead of a collection), each edge { data: { id, source,
// target, kind } }. `expanded` holds the ids of the groups opened.
export function topologyElements(root, { expanded = new Set(), limits = kTopologyLimits } = {}) {
    root = isObject(root) ? root : {};
    const nodes = [];
    const edges = [];
    const drawn = new Set();
    const addNode = (data) => {
        if (drawn.has(data.id)) return false;
        drawn.add(data.id);
        nodes.push({ data });
        return true;
    };
    const addEdge = (source, target, kind = "link") => {
        if (!drawn.has(source) || !drawn.has(target)) return;
        edges.push({ data: { id: `${source}>${target}`, source, target, kind } });
    };

    const server = "server";
    const name = root.Settings && root.Settings.Name ? String(root.Settings.Name) : "";
    addNode({ id: server, kind: "server", tone: "good", status: "This server", label: name ? `This server\n${name}` : "This server" });

    const network = isObject(root.Network) ? root.Network : {};
    const devices = isObject(root.Devices) ? root.Devices : {};
    const itemKeys = memberKeys(network);
    const carried = devicesByItem(root);
    const grouped = itemKeys.length > limits.group;
    const detailed = itemKeys.length <= limits.detail;

    const addItem = (key, parent) => {
        const item = network[key];
        const { word, tone } = itemStatus(item.status);
        const label = String(item.Name || item.deviceName || key);
        addNode({ id: nodeId("item", key), kind: "item", tone, status: word, label: `${label}\n${word}`, collection: "Network", key });
        addEdge(parent, nodeId("item", key));
    };

    if (grouped) {
        for (const group of groupItems(root, limits.groupSize, carried)) {
            const statuses = group.keys.map((key) => itemStatus(network[key].status));
            const open = expanded.has(group.id);
            const part = group.parts > 1 ? `, part ${group.part} of ${group.parts}` : "";
            addNode({
                id: group.id,
                kind: "group",
                tone: worstTone(statuses.map((s) => s.tone)),
                status: countWords(statuses.map((s) => s.word)),
                label: `${group.type}${part}\n${group.keys.length} items: ${countWords(statuses.map((s) => s.word))}`,
                members: group.keys,
                open,
            });
            addEdge(server, group.id);
            if (open) for (const key of group.keys) addItem(key, group.id);
        }
    } else {
        for (const key of itemKeys) addItem(key, server);
    }

    // Devices, their ports and their users, below their items.
    if (detailed) {
        const portOf = new Map();
        for (const key of memberKeys(devices)) {
            const children = devices[key].children;
            if (!isObject(children)) continue;
            for (const number of Object.keys(children)) {
                const id = isObject(children[number]) ? String(children[number].id ?? "") : "";
                if (id) portOf.set(id, { parent: key, number });
            }
        }
        const addDevice = (key, parent) => {
            const device = devices[key];
            if (!isObject(device)) return;
            const { word, tone } = deviceState(device);
            const port = portOf.get(key);
            const kind = port ? "port" : "device";
            const type = String(device.typeName || `Type ${device.deviceType}`);
            const label = port ? `Port ${port.number}: ${device.Name ?? key}` : `${device.Name ?? key}\n${type}`;
            if (!addNode({ id: nodeId("device", key), kind, tone, status: word, label, collection: "Devices", key })) return;
            addEdge(parent, nodeId("device", key));
            const user = device.UserId;
            if (isObject(user) && Number(user.Type) === 1 && user.Id) {
                const id = nodeId("user", user.Id);
                addNode({ id, kind: "user", tone: "idle", status: "", label: describeId(user, root), collection: "Users", key: String(user.Id) });
                addEdge(nodeId("device", key), id, "user");
            }
        };
        for (const itemKey of itemKeys) {
            const keys = carried.get(itemKey) || [];
            // Main devices first, so that ports hang from them.
            for (const key of keys) if (!portOf.has(key) || !keys.includes(portOf.get(key).parent)) addDevice(key, nodeId("item", itemKey));
            for (const key of keys) if (portOf.has(key) && keys.includes(portOf.get(key).parent)) addDevice(key, nodeId("device", portOf.get(key).parent));
        }
        // Devices reached through a bridge's port.
        for (const key of memberKeys(devices)) {
            const ports = devices[key].BridgePorts;
            if (!isObject(ports)) continue;
            for (const number of memberKeys(ports)) {
                const connected = Number(ports[number].deviceId) || 0;
                if (connected) addEdge(nodeId("device", key), nodeId("device", connected.toString(16).toUpperCase().padStart(8, "0")), "bridge");
            }
        }
    }

    // Antennas (access points) under the item that carries them, pools
    // below them, wireless beltpacks below their pools.
    const points = isObject(root.WirelessAccessPoints) ? root.WirelessAccessPoints : {};
    const pools = isObject(root.WirelessPools) ? root.WirelessPools : {};
    const clients = isObject(root.WirelessClients) ? root.WirelessClients : {};
    // The server sends no antenna devices to front ends: an access point is
    // found under its item through its device when there is one, else by the
    // name it took from it, when one antenna item has that name.
    const antennaItems = new Map();
    for (const key of itemKeys) {
        const item = network[key];
        if (!kAntennaTypes.has(Number(item.deviceType))) continue;
        for (const name of new Set([item.deviceName, item.Name])) {
            if (!name) continue;
            antennaItems.set(String(name), antennaItems.has(String(name)) ? null : key);
        }
    }
    const pointNode = new Map();
    for (const key of memberKeys(points)) {
        const point = points[key];
        const { word, tone } = wirelessTone("WirelessAccessPoints", point);
        const id = nodeId("antenna", key);
        pointNode.set(key, id);
        addNode({ id, kind: "antenna", tone, status: word, label: `${point.Name || key}\n${word}`, collection: "WirelessAccessPoints", key });
        const device = devices[key];
        const byName = antennaItems.get(String(point.Name ?? ""));
        const item = isObject(device) && typeof device.networkItem === "string" ? nodeId("item", device.networkItem) : byName ? nodeId("item", byName) : "";
        const parent = drawn.has(nodeId("device", key)) ? nodeId("device", key) : drawn.has(item) ? item : server;
        addEdge(parent, id);
    }
    const poolsOfClient = new Map();
    for (const key of memberKeys(pools)) {
        const pool = pools[key];
        const { word, tone } = wirelessTone("WirelessPools", pool);
        const id = nodeId("pool", key);
        addNode({ id, kind: "pool", tone, status: word, label: `Pool ${pool.Name || key}\n${word}`, collection: "WirelessPools", key });
        const members = poolMembers(pool.WirelessAccessPointsArray).filter((member) => pointNode.has(member));
        for (const member of members) addEdge(pointNode.get(member), id);
        if (members.length === 0) addEdge(server, id);
        for (const member of poolMembers(pool.WirelessClientsArray)) {
            if (!poolsOfClient.has(member)) poolsOfClient.set(member, []);
            poolsOfClient.get(member).push(id);
        }
    }
    for (const key of memberKeys(clients)) {
        const client = clients[key];
        const { word, tone } = wirelessTone("WirelessClients", client);
        const id = nodeId("client", key);
        addNode({ id, kind: "client", tone, status: word, label: `${client.Name || key}\n${word}`, collection: "WirelessClients", key });
        const parents = (poolsOfClient.get(key) || []).filter((pool) => drawn.has(pool));
        if (parents.length) for (const pool of parents) addEdge(pool, id);
        else if (client.antenna && pointNode.has(String(client.antenna))) addEdge(pointNode.get(String(client.antenna)), id);
        else addEdge(server, id);
    }

    // Beltpacks on this server's USB ports.
    const usb = isObject(root.UsbDevices) ? root.UsbDevices : {};
    for (const key of memberKeys(usb)) {
        const device = usb[key];
        const { word, tone } = usbStatus(device.status);
        const id = nodeId("usb", key);
        addNode({ id, kind: "usb", tone, status: word, label: `${device.Name || device.deviceName || key}\nUSB, ${word}`, collection: "UsbDevices", key });
        addEdge(server, id, "usb");
    }

    // Other configurations heard on the network.
    const others = isObject(root.OtherConfigs) ? root.OtherConfigs : {};
    for (const key of memberKeys(others)) {
        const id = nodeId("other", key);
        addNode({ id, kind: "other", tone: "idle", status: "Other configuration", label: `${others[key].Name || key}\nOther configuration`, collection: "OtherConfigs", key });
        addEdge(server, id, "other");
    }

    return { nodes, edges, grouped, detailed };
}

// What to change in a drawn graph to show `next`: { add, remove, update }
// with `drawn` a Map of the drawn elements' ids to their data. Only a
// change of the ids asks for a new layout; changed data is drawn in place.
export function diffElements(drawn, next) {
    const wanted = new Map();
    for (const element of [...next.nodes, ...next.edges]) wanted.set(element.data.id, element);
    const remove = [...drawn.keys()].filter((id) => !wanted.has(id));
    const add = [];
    const update = [];
    for (const [id, element] of wanted) {
        const old = drawn.get(id);
        if (!old) add.push(element);
        else if (!sameData(old, element.data)) update.push(element);
    }
    return { add, remove, update };
}

function sameData(a, b) {
    for (const name of ["label", "tone", "status", "open"]) if (a[name] !== b[name]) return false;
    return true;
}

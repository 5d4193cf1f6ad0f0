// One search over the whole installation, free of the page: users, groups,
// rooms, devices, network items, USB beltpacks, wireless pools, antennas and
// beltpacks and other configurations, found by name, by key or number, or by
// an address (IP, hardware address, serial number, PARI).
import { memberKeys } from "./protocol.mjs";

function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
}

// What is searched in each collection: its word, and its member's name and
// the other texts it is known by.
const kSearched = [
    ["Users", "User", (m) => [m.Name], (key) => [key]],
    ["Groups", "Group", (m) => [m.Name], (key) => [key]],
    ["Rooms", "Room", (m) => [m.Name], (key) => [key]],
    ["Network", "Network item", (m) => [m.Name, m.deviceName], (key, m) => [key, m.macAddress, m.IpAddress, m.serialNumber]],
    ["Devices", "Device", (m) => [m.Name, m.typeName], (key, m) => [key, m.myId]],
    ["UsbDevices", "USB device", (m) => [m.Name, m.deviceName], (key, m) => [key, m.serialNumber]],
    ["WirelessPools", "Pool", (m) => [m.Name], (key, m) => [key, m.pari]],
    ["WirelessAccessPoints", "Antenna", (m) => [m.Name, m.typeName], (key) => [key]],
    ["WirelessClients", "Wireless beltpack", (m) => [m.Name, m.typeName], (key) => [key]],
    ["OtherConfigs", "Other configuration", (m) => [m.Name], (key) => [key]],
];

// Texts compared without case, and addresses also without their separators
// ("00-1a-2b" finds "001A2B", "10.0.0.5" only itself).
const fold = (text) => String(text ?? "").toLowerCase();
const bare = (text) => fold(text).replace(/[-:\s]/g, "");

// How well `text` answers `query`: 0 the whole text, 1 its start, 2 a word's
// start, 3 somewhere inside; -1 not at all.
function rank(text, query) {
    if (!text || !query) return -1;
    if (text === query) return 0;
    const at = text.indexOf(query);
    if (at < 0) return -1;
    if (at === 0) return 1;
    return /[\s\-_.:(/]/.test(text[at - 1]) ? 2 : 3;
}

// Matches of `query`, best first (a name before a key or an address, then
// the order of the collections, then the key): { results: [{ collection,
// key, kind, label, detail }], total }. At most `limit` results are
// returned; `total` counts them all.
export function searchInstallation(root, query, limit = 20) {
    const wanted = fold(query).trim();
    if (!wanted || !isObject(root)) return { results: [], total: 0 };
    const wantedBare = bare(wanted);
    const found = [];
    kSearched.forEach(([collection, kind, names, keys], order) => {
        const members = root[collection];
        if (!isObject(members)) return;
        for (const key of memberKeys(members)) {
            const member = members[key];
            let best = -1;
            for (const name of names(member)) {
                const r = rank(fold(name), wanted);
                if (r >= 0 && (best < 0 || r < best)) best = r;
            }
            let detail = "";
            for (const other of keys(key, member)) {
                if (other === undefined || other === null || other === "") continue;
                const r = rank(fold(other), wanted);
                const rb = wantedBare ? rank(bare(other), wantedBare) : -1;
                const hit = r >= 0 ? r : rb;
                // A whole key, number or address names its member as well as
                // its whole name does; a part of one ranks after every name.
                const score = hit === 0 ? 0 : hit + 4;
                if (hit >= 0 && (best < 0 || score < best)) {
                    best = score;
                    detail = String(other);
                }
            }
            if (best < 0) continue;
            const name = String(member.Name ?? member.deviceName ?? "");
            found.push({ collection, key, kind, order, rank: best, label: name ? `${kind} ${key}: ${name}` : `${kind} ${key}`, detail });
        }
    });
    found.sort((a, b) => a.rank - b.rank || a.order - b.order || Number(a.key) - Number(b.key) || a.key.localeCompare(b.key));
    const results = found.slice(0, limit).map(({ collection, key, kind, label, detail }) => ({ collection, key, kind, label, detail }));
    return { results, total: found.length };
}

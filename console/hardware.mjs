// What the console shows of firmware, USB beltpacks and the wireless pools,
// free of the page: status words and tones, which object an error names, the
// items a firmware file goes to, and files as the server takes them.
import { encodeBytes, memberKeys } from "./protocol.mjs";

function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
}

function lookup(table, value) {
    const number = Number(value);
    return table[String(number)] || { word: `Status ${value ?? "?"}`, tone: "idle" };
}

// A beltpack on USB: its status in words and a tone for its colour.
const kUsbStatuses = {
    12: { word: "Connected", tone: "good" },
    20: { word: "Updating", tone: "busy" },
    21: { word: "Boot mode", tone: "warn" },
    "-1": { word: "Disconnected", tone: "bad" },
    "-6": { word: "Restarting", tone: "busy" },
};

export function usbStatus(status) {
    return lookup(kUsbStatuses, status);
}

// Statuses in which a firmware update or recovery may start.
export function canFlash(status) {
    return [12, 21].includes(Number(status));
}

// Whether a beltpack on USB takes a network key: the DECT beltpacks Z (and
// their field variant) have none and refuse one.
export function takesKey(device) {
    return isObject(device) && ![321, 322].includes(Number(device.deviceType));
}

// Statuses "[USBDEVICES] remove offline" deletes.
export function isOffline(status) {
    return Number(status) === -1;
}

const kPoolConnection = {
    0: { word: "No members", tone: "idle" },
    5: { word: "Connected", tone: "good" },
    "-1": { word: "Member not connected", tone: "bad" },
};
const kPoolState = {
    0: { word: "In order", tone: "good" },
    1: { word: "Warnings", tone: "warn" },
};
const kAccessPointConnection = {
    4: { word: "Connected", tone: "good" },
    "-1": { word: "Not connected", tone: "bad" },
};
const kClientConnection = {
    1: { word: "USB", tone: "good" },
    2: { word: "Radio", tone: "good" },
    3: { word: "Radio and USB", tone: "good" },
    "-1": { word: "Not connected", tone: "bad" },
};
const kMemberState = {
    0: { word: "In order", tone: "good" },
    1: { word: "Warning", tone: "warn" },
    6: { word: "Programming", tone: "busy" },
    7: { word: "Programming", tone: "busy" },
    10: { word: "Reading", tone: "busy" },
    "-1": { word: "In no pool", tone: "idle" },
};
// An access point's pool status 7 means its radio reports a state of its own.
const kAccessPointState = { ...kMemberState, 7: { word: "Radio busy", tone: "warn" } };

// Words for the statuses of "WirelessPools", "WirelessAccessPoints" and
// "WirelessClients": { connection, pool }, each { word, tone }.
export function wirelessStatus(collection, object) {
    const item = isObject(object) ? object : {};
    const tables = {
        WirelessPools: [kPoolConnection, kPoolState],
        WirelessAccessPoints: [kAccessPointConnection, kAccessPointState],
        WirelessClients: [kClientConnection, kMemberState],
    }[collection];
    if (!tables) return null;
    return { connection: lookup(tables[0], item.connectionStatus), pool: lookup(tables[1], item.poolStatus) };
}

// The members of a pool's member list: its "keys" when it has them, else
// every object in it (members carry "id", not "myId").
export function poolMembers(list) {
    if (!isObject(list)) return [];
    if (Array.isArray(list.keys)) return list.keys.map(String).filter((key) => isObject(list[key]));
    return Object.keys(list).filter((key) => isObject(list[key]));
}

// The pools an access point or client belongs to, by their member lists.
export function poolsOf(collection, key, root) {
    const member = collection === "WirelessClients" ? "WirelessClientsArray" : "WirelessAccessPointsArray";
    const pools = (root && root.WirelessPools) || {};
    return memberKeys(pools).filter((pool) => poolMembers(pools[pool][member]).includes(key));
}

// The object an error record names: { collection, key } for a member of a
// collection ("Network.AA-BB-..", "UsbDevices.0005A141.Name"), else null.
export function errorTarget(error) {
    if (!isObject(error) || typeof error.path !== "string") return null;
    const parts = error.path.split(/[./]/).filter(Boolean);
    if (parts.length < 2 || parts[1] === "keys") return null;
    return { collection: parts[0], key: parts[1] };
}

// Network items a firmware file goes to: the chosen one, or every item of
// one platform in a state the server flashes from (linked, foreign, boot loader).
export function firmwareTargets(network, { selected, platform }) {
    if (platform === undefined || platform === null || platform === "") return selected ? [selected] : [];
    return memberKeys(network).filter(
        (key) => String(network[key].firmwarePlatform) === String(platform) && [12, -2, 21].includes(Number(network[key].status)),
    );
}

// The platforms of the network items, with how many items each: [[platform, count]].
export function platforms(network) {
    const counts = new Map();
    for (const key of memberKeys(network)) {
        const platform = Number(network[key].firmwarePlatform);
        if (!platform) continue;
        counts.set(platform, (counts.get(platform) || 0) + 1);
    }
    return [...counts.entries()].sort((a, b) => a[0] - b[0]);
}

// When an update ended, as the views show it: seconds since 1970 as local
// date and time (an outcome is kept for days).
export function updateTime(seconds) {
    return new Date(seconds * 1000).toLocaleString();
}

// How the last firmware update of a network item or a USB beltpack ended,
// from its "lastUpdate" (result, reason, time in seconds since 1970; both
// kinds carry it alike): { short, full, tone } (short for a table cell, full
// with the time and reason), or null when none ended since the last one
// started. `formatTime` turns seconds since 1970 into the text shown.
export function lastUpdateText(lastUpdate, formatTime = updateTime) {
    if (!isObject(lastUpdate) || !["done", "failed"].includes(lastUpdate.result)) return null;
    const seconds = Number(lastUpdate.time);
    const when = Number.isFinite(seconds) && seconds > 0 ? ` at ${formatTime(seconds)}` : "";
    if (lastUpdate.result === "done") return { short: "update done", full: `Update done${when}`, tone: "good" };
    const reason = lastUpdate.reason ? `: ${lastUpdate.reason}` : "";
    return { short: "update failed", full: `Update failed${when}${reason}`, tone: "bad" };
}

// The firmware cell of a network item or a USB beltpack: its firmware name
// (or the progress while an update runs, status 20) and how the last update
// ended: { text, title, bad }.
export function firmwareWithOutcome(device, formatTime = updateTime) {
    const name = String(device.firmwareName ?? "");
    const outcome = Number(device.status) === 20 ? null : lastUpdateText(device.lastUpdate, formatTime);
    if (!outcome) return { text: name, title: name, bad: false };
    return { text: `${name} (${outcome.short})`, title: `${name}. ${outcome.full}`, bad: outcome.tone === "bad" };
}

// A file's bytes as the "files" of a firmware command take them.
export function firmwareFile(bytes) {
    return `data:;base64,${encodeBytes(bytes)}`;
}

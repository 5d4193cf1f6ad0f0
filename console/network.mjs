// What the console shows of the device network, free of the page: the words
// and colours of a network item's status, its encryption state, the
// configuration it runs, and the devices each item carries with their users
// and ports, all read from the configuration as the server describes it.
import { describeId, memberKeys } from "./protocol.mjs";
import { deviceTypeName } from "./names.mjs";

function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Status numbers of a network item: a word, a tone for its colour, and
// whether the item can be adopted or identified in it.
const kStatuses = {
    "-5": { word: "Loaded, not heard", tone: "idle" },
    "-4": { word: "This server", tone: "idle" },
    "-3": { word: "Lost", tone: "bad" },
    "-2": { word: "Foreign", tone: "warn", adoptable: true },
    "-1": { word: "Offline", tone: "bad" },
    0: { word: "Verifying", tone: "busy" },
    3: { word: "Verified", tone: "busy" },
    4: { word: "Adopting", tone: "busy" },
    10: { word: "Connecting", tone: "busy" },
    11: { word: "Connecting", tone: "busy" },
    12: { word: "Linked", tone: "good" },
    20: { word: "Updating", tone: "busy" },
    21: { word: "Boot loader", tone: "warn" },
};

export function itemStatus(status) {
    const number = Number(status);
    return kStatuses[String(number)] || { word: `Status ${status ?? "?"}`, tone: "idle" };
}

// Statuses "[NETWORK] remove offline" deletes: gone, or never linked.
export const kRemovableStatuses = new Set([-5, -4, -3, -1, 0, 3, 21]);

// The item's key as the devices hold it: { word, tone, stamp }.
export function encryptionState(item) {
    const stamp = isObject(item) && typeof item.encryptionTimestamp === "string" ? item.encryptionTimestamp : "";
    switch (Number(isObject(item) ? item.encryptionStatus : 0)) {
        case 1:
            return { word: "Key", tone: "good", stamp };
        case -1:
            return { word: "Key differs", tone: "bad", stamp };
        default:
            return { word: "No key", tone: "idle", stamp };
    }
}

// The configuration an item's device runs, in words.
export function configurationOf(item, root) {
    if (!isObject(item)) return "";
    const id = String(item.configId ?? "");
    const own = root && root.Settings ? String(root.Settings.configId ?? "") : "";
    if (id && own && id.toLowerCase() === own.toLowerCase()) return `This configuration (${root.Settings.Name ?? ""})`;
    if (!id || /^0+-0+$/.test(id)) return "None";
    const other = root && isObject(root.OtherConfigs) ? root.OtherConfigs[id.toUpperCase()] : undefined;
    const name = isObject(other) && other.Name ? other.Name : item.configName;
    return name ? `${name} (${id})` : id;
}

// Keys of the devices that name each network item as their carrier, in
// number order: Map of item key to device keys.
export function devicesByItem(root) {
    const carried = new Map();
    const devices = root && root.Devices;
    for (const key of memberKeys(devices)) {
        const item = devices[key].networkItem;
        if (typeof item !== "string" || item === "") continue;
        if (!carried.has(item)) carried.set(item, []);
        carried.get(item).push(key);
    }
    return carried;
}

// A device's type in words: its own type name, else that of a device of the
// same type number, else the name of its model.
export function typeName(deviceType, root, carriedKeys = []) {
    const devices = (root && root.Devices) || {};
    for (const key of carriedKeys) {
        const device = devices[key];
        if (isObject(device) && device.deviceType === deviceType && device.typeName) return device.typeName;
    }
    for (const key of memberKeys(devices)) {
        const device = devices[key];
        if (device.deviceType === deviceType && device.typeName) return device.typeName;
    }
    return deviceTypeName(deviceType);
}

function userOf(device, root) {
    return isObject(device) && isObject(device.UserId) && device.UserId.Type ? describeId(device.UserId, root) : "no user";
}

// One carried device for the page: name, type, user and ports. Ports are
// the devices of a multi-port device ("children") or the ports of a bridge
// with the device connected through each.
export function describeDevice(key, root) {
    const devices = (root && root.Devices) || {};
    const device = devices[key];
    if (!isObject(device)) return null;
    const user = userOf(device, root);
    const ports = [];
    if (isObject(device.children)) {
        const numbers = Object.keys(device.children).filter((n) => isObject(device.children[n]));
        for (const number of numbers.sort((a, b) => Number(a) - Number(b))) {
            const id = String(device.children[number].id ?? "");
            ports.push({ number, name: isObject(devices[id]) ? String(devices[id].Name ?? id) : id, user: userOf(devices[id], root) });
        }
    }
    if (isObject(device.BridgePorts)) {
        for (const number of memberKeys(device.BridgePorts)) {
            const connected = Number(device.BridgePorts[number].deviceId) || 0;
            const id = connected.toString(16).toUpperCase().padStart(8, "0");
            const name = !connected ? "free" : isObject(devices[id]) ? String(devices[id].Name ?? id) : id;
            ports.push({ number, name, user: connected ? userOf(devices[id], root) : "" });
        }
    }
    return {
        key,
        name: String(device.Name ?? key),
        type: String(device.typeName || deviceTypeName(device.deviceType)),
        user,
        ports,
        present: Number(device.badge) === 0,
    };
}

// Counts of the items by status word, for the summary line.
export function countByStatus(network) {
    const counts = new Map();
    for (const key of memberKeys(network)) {
        const { word } = itemStatus(network[key].status);
        counts.set(word, (counts.get(word) || 0) + 1);
    }
    return counts;
}

// True when some item's key differs from the others'.
export function keysDisagree(network) {
    return memberKeys(network).some((key) => Number(network[key].encryptionStatus) === -1);
}

// Statuses in which a device's key counts in the server's key comparison.
const kKeyCheckedStatuses = new Set([-2, 0, 10, 11, 12]);

// The devices whose missing key makes the keys disagree: network items and
// USB devices (those that take a key) counted in the comparison that hold
// none while another holds one. Each as its name, with the item's status
// word when it is not linked (a foreign item counts too): ["Spare (Foreign)"].
export function devicesWithoutKey(network, usbDevices, takesKey = () => true) {
    const counted = [
        ...memberKeys(network).map((key) => [network[key], itemStatus(network[key].status).word, key]),
        ...memberKeys(usbDevices).filter((key) => takesKey(usbDevices[key])).map((key) => [usbDevices[key], "", key]),
    ].filter(([device]) => kKeyCheckedStatuses.has(Number(device.status)));
    const holds = (device) => Number(device.encryptionStatus) !== 0;
    if (!counted.some(([device]) => holds(device))) return [];
    return counted
        .filter(([device]) => !holds(device))
        .map(([device, word, key]) => {
            const name = String(device.Name || key);
            return word && Number(device.status) !== 12 ? `${name} (${word})` : name;
        });
}

// Network settings from the form, checked: { Dynamic, IpAddress, Netmask, Gateway } or an error text.
export function networkSettings({ automatic, address, netmask, gateway }) {
    if (automatic) return { settings: { Dynamic: 1 } };
    const fields = [["IpAddress", "Address", address], ["Netmask", "Netmask", netmask], ["Gateway", "Gateway", gateway]];
    const settings = { Dynamic: 0 };
    for (const [name, word, value] of fields) {
        const text = String(value ?? "").trim();
        const parts = text.split(".");
        if (parts.length !== 4 || parts.some((part) => !/^\d{1,3}$/.test(part) || Number(part) > 255)) {
            return { error: `${word} is not an IPv4 address (four numbers 0-255 with dots)`, field: name };
        }
        settings[name] = parts.map(Number).join(".");
    }
    return { settings };
}

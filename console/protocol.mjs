// The console's side of the websocket protocol, free of the page: frames in
// and out, the challenge answer, the model of the configuration that every
// complete and update message is merged into, and the connection that logs
// in and comes back after the server restarts.
import { md5Hex } from "./md5.mjs";

// Client type the console declares at login: an ordinary front end.
export const kFrontEndClientType = 1;

// The server sends every text as an array of {type, payload}; a single
// message object is accepted too. Anything else yields no messages.
export function parseFrame(text) {
    let value;
    try {
        value = JSON.parse(text);
    } catch {
        return [];
    }
    const list = Array.isArray(value) ? value : [value];
    return list.filter(
        (message) =>
            message !== null && typeof message === "object" && typeof message.type === "string" && "payload" in message,
    );
}

export function encodeMessage(type, payload) {
    return JSON.stringify({ type, payload: payload === undefined ? {} : payload });
}

export function challengeAnswer(challenge, key, clientType = kFrontEndClientType) {
    return encodeMessage("[CHALLENGE] return", { md5: md5Hex(String(challenge) + key), type: clientType });
}

function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
}

// The set of paths ("Users/5/Name") an applied message touched. A complete
// message marks everything, and then single paths tell nothing more.
export class Changes {
    constructor(full = false) {
        this.full = full;
        this.paths = new Set();
    }
    add(path) {
        if (!this.full) this.paths.add(path);
    }
    // Takes in what a later message of the same frame changed.
    merge(other) {
        if (other.full) {
            this.full = true;
            this.paths.clear();
        }
        for (const path of other.paths) this.add(path);
    }
    get empty() {
        return !this.full && this.paths.size === 0;
    }
    // True when something at or below `prefix` changed.
    touches(prefix) {
        if (this.full) return true;
        for (const path of this.paths) {
            if (path === prefix || path.startsWith(prefix + "/") || prefix.startsWith(path + "/")) return true;
        }
        return false;
    }
    // Keys of the members of `collection` that changed (added, removed or edited).
    members(collection) {
        const found = new Set();
        const prefix = collection + "/";
        for (const path of this.paths) {
            if (!path.startsWith(prefix)) continue;
            const rest = path.slice(prefix.length);
            const slash = rest.indexOf("/");
            const key = slash < 0 ? rest : rest.slice(0, slash);
            if (key !== "keys" && key !== "badge") found.add(key);
        }
        return found;
    }
    // True when members of `collection` came or went.
    membership(collection) {
        if (this.full) return true;
        if (this.paths.has(collection + "/keys") || this.paths.has(collection)) return true;
        for (const path of this.paths) {
            if (!path.startsWith(collection + "/")) continue;
            const rest = path.slice(collection.length + 1);
            if (rest.indexOf("/") < 0 && rest !== "badge") return true;
        }
        return false;
    }
}

// Merges `patch` into `target`: objects member by member, null removes, any
// other value replaces. A collection's "keys" list is the truth about its
// members: members it no longer names were deleted at once by the server and
// arrive only as a shorter list.
export function mergeInto(target, patch, path, changes) {
    for (const [key, value] of Object.entries(patch)) {
        const childPath = path ? path + "/" + key : key;
        if (value === null) {
            if (key in target) {
                delete target[key];
                changes.add(childPath);
            }
            continue;
        }
        if (isObject(value) && isObject(target[key])) {
            mergeInto(target[key], value, childPath, changes);
        } else {
            target[key] = value;
            changes.add(childPath);
        }
        if (key === "keys" && Array.isArray(value)) {
            const kept = new Set(value.map(String));
            for (const [memberKey, member] of Object.entries(target)) {
                if (isObject(member) && "myId" in member && !kept.has(memberKey)) {
                    delete target[memberKey];
                    changes.add(path ? path + "/" + memberKey : memberKey);
                }
            }
        }
    }
}

// Member keys of a collection in number order.
export function memberKeys(collection) {
    if (!isObject(collection)) return [];
    const keys = Array.isArray(collection.keys)
        ? collection.keys.map(String).filter((key) => isObject(collection[key]))
        : Object.keys(collection).filter((key) => isObject(collection[key]) && "myId" in collection[key]);
    return keys.sort((a, b) => Number(a) - Number(b) || a.localeCompare(b));
}

// The configuration as the server last described it, with the connection's
// access level and the errors reported to it.
export class ConfigModel {
    constructor() {
        this.root = {};
        this.access = { AdminAccess: 0, ConfigAccess: 0 };
        this.loaded = false;
    }

    // Applies one message; returns what changed, or null for messages that
    // carry no state (the caller handles those).
    apply(message) {
        const { type, payload } = message;
        switch (type) {
            case "[CONFIG] complete":
                this.root = isObject(payload) ? payload : {};
                this.loaded = true;
                return new Changes(true);
            case "[TREE] complete": {
                const changes = new Changes(true);
                if (isObject(payload)) mergeInto(this.root, payload, "", changes);
                return changes;
            }
            case "[CONFIG] update":
            case "[TREE] update":
            case "[LEVEL] update": {
                const changes = new Changes(false);
                if (isObject(payload)) mergeInto(this.root, payload, "", changes);
                return changes;
            }
            case "[CONNECTION] complete":
            case "[CONNECTION] update": {
                const changes = new Changes(false);
                if (isObject(payload) && isObject(payload.AccessLevel)) {
                    this.access = { ...this.access, ...payload.AccessLevel };
                    changes.add("AccessLevel");
                }
                return changes;
            }
            default:
                return null;
        }
    }

    get(path) {
        let node = this.root;
        for (const key of path.split("/")) {
            if (!isObject(node) || !(key in node)) return undefined;
            node = node[key];
        }
        return node;
    }
}

// Identifier values ({"Type":t,"Id":n}): 1 user, 2 group, 3 room, 4 reserved.
export const IdType = Object.freeze({ None: 0, User: 1, Group: 2, Room: 3 });

export function describeId(value, root) {
    if (!isObject(value) || !value.Type || !value.Id) return "none";
    const collection = { 1: "Users", 2: "Groups", 3: "Rooms" }[value.Type];
    const word = { 1: "User", 2: "Group", 3: "Room" }[value.Type] || "Reserved";
    const member = collection && root && isObject(root[collection]) ? root[collection][String(value.Id)] : undefined;
    const name = isObject(member) && typeof member.Name === "string" ? member.Name : "";
    return name ? `${word} ${value.Id}: ${name}` : `${word} ${value.Id}`;
}

// A value node written with its range ({"Value":v,"min":m,"max":M}) or plain.
export function levelValue(level) {
    return isObject(level) ? level.Value : level;
}

const kErrorTexts = {
    1: "The server did not accept the request",
    2: "Wrong password",
    5: "The device profile has no audio profile",
    6: "Login or join failed",
    7: "Number above the limit (users 3000, groups 400, rooms 100, scripts 1000)",
    8: "Firmware update impossible",
    9: "Please re-connect this device",
    13: "The device did not answer in time",
};

// A sentence for a "[CONNECTION] error" payload.
export function describeError(error) {
    if (!isObject(error)) return "Unknown error";
    const code = Number(error.errorCode);
    let text = kErrorTexts[code] || `Error ${code}`;
    if (error.msg) text += `: ${error.msg}`;
    if (error.path) text += ` (at ${error.path})`;
    return text;
}

// Script texts travel as Base64 of their UTF-8 bytes.
export function encodeText(text) {
    const bytes = new TextEncoder().encode(text);
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(binary);
}

export function decodeText(base64) {
    if (typeof base64 !== "string" || base64 === "") return "";
    try {
        const binary = atob(base64);
        const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
        return new TextDecoder().decode(bytes);
    } catch {
        return "";
    }
}

// One websocket to the server: answers the challenge, hands every other
// message to `onMessage` and calls `onFrame` when a text's messages are
// through (so that a page can draw once per text: the whole configuration
// comes as two messages), and opens a new socket after a drop, waiting a
// little longer after each failed try (up to `maxDelayMs`).
export class Connection {
    constructor({ url, key, WebSocketClass, onMessage, onFrame, onState, minDelayMs = 500, maxDelayMs = 5000, timers }) {
        this.url = url;
        this.key = key;
        this.WebSocketClass = WebSocketClass;
        this.onMessage = onMessage;
        this.onFrame = onFrame || (() => {});
        this.onState = onState || (() => {});
        this.minDelayMs = minDelayMs;
        this.maxDelayMs = maxDelayMs;
        this.timers = timers || { set: (f, ms) => setTimeout(f, ms), clear: (t) => clearTimeout(t) };
        this.socket = null;
        this.state = "closed";
        this.delayMs = minDelayMs;
        this.retry = null;
        this.stopped = false;
    }

    open() {
        this.stopped = false;
        this.setState("connecting");
        const socket = new this.WebSocketClass(this.url);
        this.socket = socket;
        socket.onmessage = (event) => {
            if (socket !== this.socket) return;
            for (const message of parseFrame(String(event.data))) this.receive(message);
            if (socket === this.socket) this.onFrame();
        };
        socket.onclose = () => {
            if (socket !== this.socket) return;
            this.socket = null;
            if (this.stopped) {
                this.setState("closed");
                return;
            }
            this.setState("waiting");
            this.retry = this.timers.set(() => this.open(), this.delayMs);
            this.delayMs = Math.min(this.delayMs * 2, this.maxDelayMs);
        };
        socket.onerror = () => {};
    }

    close() {
        this.stopped = true;
        if (this.retry !== null) this.timers.clear(this.retry);
        this.retry = null;
        if (this.socket) this.socket.close();
    }

    receive(message) {
        if (message.type === "[CHALLENGE] value") {
            this.setState("login");
            this.socket.send(challengeAnswer(message.payload, this.key));
            return;
        }
        if (message.type === "[CHALLENGE] complete") {
            this.delayMs = this.minDelayMs;
            this.setState("online");
            return;
        }
        this.onMessage(message);
    }

    // False when there is no logged-in socket to send on.
    send(type, payload) {
        if (!this.socket || this.state !== "online") return false;
        this.socket.send(encodeMessage(type, payload));
        return true;
    }

    setState(state) {
        this.state = state;
        this.onState(state);
    }
}

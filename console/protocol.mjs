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

// Whether what the page sends (passwords among it) can be read on its way: a
// page over plain HTTP from another machine; on this machine it never leaves it.
export function crossesTheNetworkInClear(where) {
    const host = where.hostname;
    const local = host === "localhost" || /^127\./.test(host) || host === "[::1]";
    return where.protocol === "http:" && !local;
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

// The save file could not be written: "path" names it, "msg" says why.
export const kFileNotWritten = 1005;

const kErrorTexts = {
    1: "The server did not accept the request",
    2: "Wrong password",
    4: "A device did not take the key (network items take keys while linked, USB devices while connected)",
    5: "The device profile has no audio profile",
    6: "Login or join failed",
    7: "Number above the limit (users 3000, groups 400, rooms 100, scripts 1000)",
    8: "Firmware update impossible",
    9: "Please re-connect this device",
    13: "The device did not answer in time",
    1003: "Encryption does not match on all devices in the network",
    [kFileNotWritten]: "Not saved",
};

// A sentence for a "[CONNECTION] error" payload.
export function describeError(error) {
    if (!isObject(error)) return "Unknown error";
    const code = Number(error.errorCode);
    let text = kErrorTexts[code] || `Error ${code}`;
    if (error.msg && error.msg !== text) text += `: ${error.msg}`;
    if (error.path) text += ` (at ${error.path})`;
    return text;
}

// Script texts travel as Base64 of their UTF-8 bytes.
export function encodeText(text) {
    return encodeBytes(new TextEncoder().encode(text));
}

// Bytes (a Uint8Array) as Base64, in slices small enough for the argument list.
export function encodeBytes(bytes) {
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

// Reads a long JSON text a slice at a time, so that a page stays responsive
// while a whole configuration of tens of megabytes is taken in, and can show
// its first part before the rest is read. The containers near the top (the
// frame's array, each message, its payload and the payload's sections) are
// built as they are read and can be used while they fill; every value below
// them (a member of a section, such as one user) is handed to JSON.parse
// whole. A text that is not JSON throws (the commas between values are taken
// as they come, not checked).
export class GradualReader {
    // Containers this deep and deeper are parsed whole.
    static kWholeDepth = 4;

    constructor(text) {
        this.text = text;
        this.at = 0;
        this.value = undefined;
        this.stack = []; // { value, isArray, key, section }
        this.closedAtTop = 0; // elements of the top array read to their end
        this.sections = new Set();
        this.done = false;
    }

    // Reads on for at least `budget` characters (a whole value below the
    // containers counts at once); true when the text has been read.
    step(budget) {
        const { text } = this;
        const end = Math.min(text.length, this.at + budget);
        while (!this.done && this.at < end) {
            const c = text.charCodeAt(this.at);
            if (c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09 || c === 0x2c /* , */) {
                ++this.at;
                continue;
            }
            const top = this.stack[this.stack.length - 1];
            if (c === 0x7d /* } */ || c === 0x5d /* ] */) {
                if (!top || top.isArray !== (c === 0x5d)) this.fail();
                ++this.at;
                this.close();
                continue;
            }
            if (top && !top.isArray && top.key === undefined) {
                this.readKey(top);
                continue;
            }
            this.readValue(top, c);
        }
        if (this.done ? /\S/.test(text.slice(this.at)) : this.at >= text.length) this.fail();
        return this.done;
    }

    // The keys of the payload sections (a message payload's members) that
    // got values since the last call.
    takeSections() {
        const sections = this.sections;
        this.sections = new Set();
        return sections;
    }

    readKey(top) {
        const { text } = this;
        if (text.charCodeAt(this.at) !== 0x22) this.fail();
        const close = this.stringEnd(this.at);
        const raw = text.slice(this.at + 1, close);
        top.key = raw.includes("\\") ? JSON.parse(text.slice(this.at, close + 1)) : raw;
        this.at = close + 1;
        while (this.at < text.length && text.charCodeAt(this.at) !== 0x3a /* : */) {
            if (!/\s/.test(text[this.at])) this.fail();
            ++this.at;
        }
        ++this.at;
    }

    readValue(top, c) {
        const container = c === 0x7b /* { */ || c === 0x5b; /* [ */
        if (container && this.stack.length < GradualReader.kWholeDepth) {
            const value = c === 0x7b ? {} : [];
            this.attach(top, value);
            this.stack.push({ value, isArray: c === 0x5b, key: undefined, section: this.sectionOf(top) });
            ++this.at;
            return;
        }
        const start = this.at;
        this.at = container ? this.containerEnd(start) : this.scalarEnd(start);
        this.attach(top, JSON.parse(this.text.slice(start, this.at)));
    }

    // The section a value that goes into `top` belongs to: the payload's
    // member it lies in (the stack: frame, message, payload, section).
    sectionOf(top) {
        if (this.stack.length === 3) return top.key;
        return top ? top.section : undefined;
    }

    attach(top, value) {
        if (!top) {
            this.value = value;
            if (typeof value !== "object" || value === null) this.done = true;
            return;
        }
        const section = this.sectionOf(top);
        if (section !== undefined) this.sections.add(section);
        if (top.isArray) {
            top.value.push(value);
            return;
        }
        // A page may have merged an update into a container that is still
        // being read; what it merged is newer than this text.
        const earlier = top.value[top.key];
        if (isObject(earlier) && isObject(value) && this.stack.length >= 3) mergeInto(value, earlier, "", new Changes(true));
        top.value[top.key] = value;
        top.key = undefined;
    }

    close() {
        this.stack.pop();
        const parent = this.stack[this.stack.length - 1];
        if (!parent) {
            this.done = true;
            return;
        }
        if (this.stack.length === 1 && parent.isArray) ++this.closedAtTop;
        if (!parent.isArray) parent.key = undefined;
    }

    // Position of the quotation mark that closes the string opening at `at`.
    stringEnd(at) {
        const { text } = this;
        let close = text.indexOf('"', at + 1);
        while (close > 0) {
            let backslashes = 0;
            while (text.charCodeAt(close - 1 - backslashes) === 0x5c) ++backslashes;
            if (backslashes % 2 === 0) return close;
            close = text.indexOf('"', close + 1);
        }
        return this.fail();
    }

    // Position just past the object or array opening at `at`.
    containerEnd(at) {
        const { text } = this;
        let depth = 0;
        for (let i = at; i < text.length; ++i) {
            const c = text.charCodeAt(i);
            if (c === 0x22) i = this.stringEnd(i);
            else if (c === 0x7b || c === 0x5b) ++depth;
            else if ((c === 0x7d || c === 0x5d) && --depth === 0) return i + 1;
        }
        return this.fail();
    }

    // Position just past the string, number or literal starting at `at`.
    scalarEnd(at) {
        const { text } = this;
        if (text.charCodeAt(at) === 0x22) return this.stringEnd(at) + 1;
        let i = at;
        while (i < text.length && !/[\s,}\]]/.test(text[i])) ++i;
        return i;
    }

    fail() {
        throw new SyntaxError(`Not a JSON text (at character ${this.at})`);
    }
}

// Texts at least this long are read with a GradualReader, a slice at a time.
export const kGradualTextChars = 1 << 20;
// Characters one slice reads: a few milliseconds of work.
export const kSliceChars = 1 << 19;

// Messages that merge into the configuration: taken in again once a long
// text that was being read when they came is through.
const kReplayedTypes = new Set(["[CONFIG] update", "[TREE] update", "[LEVEL] update"]);

function isMessage(message) {
    return message !== null && typeof message === "object" && typeof message.type === "string" && "payload" in message;
}

// Runs `work` as a task of its own soon, after the events already waiting.
// Where the browser has a task scheduler, the task has background priority,
// so that messages and input go first; else a message channel (timers nested
// this deep would wait 4 ms each), made on first use.
function nextTask() {
    if (typeof scheduler !== "undefined" && typeof scheduler.postTask === "function") {
        return (work) => scheduler.postTask(work, { priority: "background" });
    }
    if (typeof MessageChannel === "undefined") return (work) => setTimeout(work, 0);
    let channel = null;
    const waiting = [];
    return (work) => {
        if (!channel) {
            channel = new MessageChannel();
            channel.port1.onmessage = () => waiting.shift()();
        }
        waiting.push(work);
        channel.port2.postMessage(null);
    };
}

// One websocket to the server: answers the challenge, hands every other
// message to `onMessage` and calls `onFrame` when a text's messages are
// through (so that a page can draw once per text: the whole configuration
// comes as two messages), and opens a new socket after a drop, waiting a
// little longer after each failed try (up to `maxDelayMs`).
//
// A long text (a whole configuration) is read a slice per task. Its
// "[CONFIG] complete" goes to `onMessage` as soon as its payload starts, with
// the payload filling while the page works on; after each slice
// `onProgress(sections, fraction)` names the payload's sections that grew.
// Updates that arrive meanwhile are handed on at once and once more after the
// long text's last message, so that what they changed wins over it; another
// long text waits its turn.
export class Connection {
    constructor({
        url, key, WebSocketClass, onMessage, onFrame, onState, onProgress,
        minDelayMs = 500, maxDelayMs = 5000, timers,
        gradualChars = kGradualTextChars, sliceChars = kSliceChars,
    }) {
        this.url = url;
        this.key = key;
        this.WebSocketClass = WebSocketClass;
        this.onMessage = onMessage;
        this.onFrame = onFrame || (() => {});
        this.onState = onState || (() => {});
        this.onProgress = onProgress || (() => {});
        this.minDelayMs = minDelayMs;
        this.maxDelayMs = maxDelayMs;
        this.timers = timers || { set: (f, ms) => setTimeout(f, ms), clear: (t) => clearTimeout(t) };
        this.next = this.timers.next || nextTask();
        this.gradualChars = gradualChars;
        this.sliceChars = sliceChars;
        this.socket = null;
        this.state = "closed";
        this.delayMs = minDelayMs;
        this.retry = null;
        this.stopped = false;
        // The long text being read: { socket, reader, handed, early, after },
        // `after` what came since, in order: updates to hand on again and
        // long texts to read next.
        this.reading = null;
    }

    open() {
        this.stopped = false;
        this.setState("connecting");
        const socket = new this.WebSocketClass(this.url);
        this.socket = socket;
        this.reading = null;
        socket.onmessage = (event) => {
            if (socket !== this.socket) return;
            const text = String(event.data);
            if (text.length >= this.gradualChars) {
                if (this.reading) this.reading.after.push({ text });
                else this.readGradually(socket, text, []);
                return;
            }
            for (const message of parseFrame(text)) {
                if (this.reading && kReplayedTypes.has(message.type)) this.reading.after.push({ message });
                this.receive(message);
            }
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

    readGradually(socket, text, after) {
        this.reading = { socket, reader: new GradualReader(text), handed: 0, early: null, after };
        this.readSlice(this.reading);
    }

    readSlice(reading) {
        if (reading !== this.reading) return;
        if (reading.socket !== this.socket) {
            this.reading = null;
            return;
        }
        const { reader } = reading;
        let done;
        try {
            done = reader.step(this.sliceChars);
        } catch {
            // Not JSON: like a short text of that kind, it carries nothing.
            this.readNext(reading);
            return;
        }
        const list = Array.isArray(reader.value) ? reader.value : [reader.value];
        const through = done ? list.length : reader.closedAtTop;
        for (; reading.handed < through; ++reading.handed) {
            const message = list[reading.handed];
            if (message !== reading.early && isMessage(message)) this.receive(message);
        }
        const first = list[reading.handed];
        if (!done && reading.early === null && isMessage(first) && first.type === "[CONFIG] complete" && isObject(first.payload)) {
            reading.early = first;
            this.receive(first);
        }
        if (reading.socket !== this.socket) return;
        if (!done) {
            this.onProgress(reader.takeSections(), reader.at / reader.text.length);
            this.onFrame();
            this.next(() => this.readSlice(reading));
            return;
        }
        this.onProgress(reader.takeSections(), 1);
        this.readNext(reading);
    }

    // What came while `reading` was read, in order.
    readNext(reading) {
        this.reading = null;
        while (reading.after.length > 0 && reading.socket === this.socket) {
            const item = reading.after.shift();
            if (item.text !== undefined) {
                this.onFrame();
                this.readGradually(reading.socket, item.text, reading.after);
                return;
            }
            this.receive(item.message);
        }
        if (reading.socket === this.socket) this.onFrame();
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

// The operator console: one page that logs in over the websocket, shows the
// configuration as the server pushes it and sends edits back as commands.
import { challengeKey } from "./key.mjs";
import {
    Changes,
    ConfigModel,
    Connection,
    IdType,
    crossesTheNetworkInClear,
    decodeText,
    describeError,
    describeId,
    encodeText,
    kFileNotWritten,
    levelValue,
    memberKeys,
} from "./protocol.mjs";
import { VirtualList } from "./virtual-list.mjs";
import { createHistoryView } from "./history-view.mjs";
import { createDevicesView } from "./devices.mjs";
import { assignmentCheck } from "./assign.mjs";
import { createAssignView, createQuestion } from "./assign-view.mjs";
import { MessageLog, messageTopic } from "./feedback.mjs";
import { colourLabel, footerText } from "./names.mjs";
import { keysDisagree } from "./network.mjs";
import { errorTarget } from "./hardware.mjs";
import { createSearchBox } from "./search-box.mjs";
import { createTopologyView } from "./topology-view.mjs";

// How long after a command an error from the server is taken to be its answer.
const kErrorWindowMs = 3000;
// Colour numbers offered for users, groups and rooms (groups and rooms take 0..15).
const kColourChoices = 16;
// How long a configuration file sent to the server may take before the page
// stops waiting for the whole configuration it answers with.
const kLoadAnswerMs = 60000;
// User modes with the channel count each gives.
const kModes = [
    [-1, "Line in/out, 2 ch."],
    [0, "Normal, 32 ch."],
    ...Array.from({ length: 9 }, (_, i) => [i + 1, `Mode ${i + 1}, ${(i + 1) * 24 + 32} ch.`]),
    [10, "Mode 10, 32 ch."],
];
const kSystemSections = [
    "Devices", "Network", "UsbDevices", "RemoteConnection", "Clients", "OtherConfigs",
    "WirelessPools", "WirelessAccessPoints", "WirelessClients",
];

const $ = (id) => document.getElementById(id);

function el(tag, attributes = {}, ...children) {
    const element = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
        if (name === "text") element.textContent = value;
        else if (name === "dataset") Object.assign(element.dataset, value);
        else element.setAttribute(name, value);
    }
    element.append(...children);
    return element;
}

// Sets a control's value unless the user is typing into it right now. A
// control keeps the focus after Enter, and then shows what the server made
// of the edit (a clashing name comes back with the member's number added).
function show(control, value) {
    const text = value === undefined || value === null ? "" : String(value);
    if (document.activeElement === control && control.dataset.dirty) return;
    if (control.value !== text) control.value = text;
}
document.addEventListener("input", (event) => (event.target.dataset.dirty = "1"), true);
document.addEventListener("change", (event) => delete event.target.dataset.dirty, true);

const model = new ConfigModel();
let adminPassword = null; // kept in memory only, to log in again after a reconnect
let subscribedLevel = null;
let selectedUser = null;
let selectedScript = null;
let pending = null; // the command an error is taken to answer
let revealAfterAdd = null;
let reading = false; // a whole configuration is still being read

// ---- sending and errors ----

function clearError(origin) {
    if (origin.slot) origin.slot.textContent = "";
    if (origin.control) {
        origin.control.removeAttribute("aria-invalid");
        origin.control.removeAttribute("title");
    }
}

function showError(origin, text) {
    const line = origin.label ? `${origin.label}: ${text}` : text;
    if (origin.slot) origin.slot.textContent = line;
    else logError(line);
    if (origin.control) {
        origin.control.setAttribute("aria-invalid", "true");
        origin.control.title = line;
    }
}

// The messages from the server; those about a state that passed go by themselves.
const messages = new MessageLog(20);
function logError(text, topic = "") {
    messages.add(text, topic);
    renderMessages();
}

function renderMessages() {
    $("error-list").replaceChildren(
        ...messages.entries.map((entry) => el("li", { text: `${new Date(entry.time).toLocaleTimeString()} ${entry.text}` })),
    );
    $("errors-clear").hidden = messages.entries.length === 0;
}

// Whether what a message's topic names still holds.
function stillHolds(topic) {
    // Network items and USB beltpacks alike show a key that differs.
    if (topic === "keys") return keysDisagree(model.root.Network || {}) || keysDisagree(model.root.UsbDevices || {});
    return model.get(topic) !== undefined;
}

$("errors-clear").addEventListener("click", () => {
    messages.clear();
    renderMessages();
});

function send(type, payload, origin) {
    if (origin) {
        clearError(origin);
        pending = { ...origin, time: performance.now() };
    }
    if (connection.send(type, payload)) return true;
    if (origin) showError(origin, "Not connected to the server");
    return false;
}

function adminSend(type, payload, origin) {
    if (!model.access.AdminAccess) {
        if (origin) showError(origin, "Needs admin access: log in with the admin password first");
        return false;
    }
    return send(type, payload, origin);
}

const request = (changes, origin) => adminSend("[CONFIG] request", changes, origin);

function onServerError(payload) {
    if (historyView.onServerError(payload)) return;
    const text = describeError(payload);
    if (loadingFile) endLoading(`Not loaded: ${loadingFile.name}`);
    if (devicesView.onServerError(payload)) {
        logError(text, messageTopic(payload, errorTarget(payload)));
        return;
    }
    // The server answers a save it could not write with this error instead of
    // its acknowledgement, however long the writing took.
    if (payload && Number(payload.errorCode) === kFileNotWritten) {
        $("file-status").textContent = "Not saved";
        showError(fileOrigin($("file-save"), "Save"), text);
        return;
    }
    if (payload && payload.path === "AdminPassword") adminPassword = null;
    if (payload && payload.path === "Settings.AdminPassword") pendingAdminPassword = null;
    if (pending && performance.now() - pending.time < kErrorWindowMs) showError(pending, text);
    else logError(text);
}

// ---- connection and access ----

$("plain-http").hidden = !crossesTheNetworkInClear(location);

const connection = new Connection({
    url: `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/`,
    key: challengeKey,
    WebSocketClass: WebSocket,
    onMessage,
    onFrame,
    onState,
    onProgress,
});

function onState(state) {
    reading = false;
    const pill = $("connection");
    const texts = {
        connecting: "Connecting…",
        login: "Logging in…",
        online: `Connected to ${location.host}`,
        waiting: "Connection lost, trying again…",
        closed: "Disconnected",
    };
    pill.textContent = texts[state] || state;
    pill.classList.toggle("online", state === "online");
    pill.classList.toggle("offline", state === "waiting" || state === "closed");
    if (state === "waiting" || state === "closed") {
        // Access belongs to the connection; the next one starts from what the server grants.
        model.access = { AdminAccess: 0, ConfigAccess: 0 };
        renderAccess();
        // What waited for an answer on the lost connection gets none.
        if (loadingFile) endLoading(`Not loaded: ${loadingFile.name} (the connection was lost)`);
        if ($("file-status").textContent === "Saving…") $("file-status").textContent = "Not saved: the connection was lost";
    }
    historyView.onState(state);
    if (state !== "online") return;
    if (adminPassword !== null) send("[CONNECTION] login request", { AdminPassword: adminPassword });
    if (subscribedLevel) send("[LEVEL] subscribe", subscribedLevel);
}

function renderAccess() {
    const { AdminAccess, ConfigAccess } = model.access;
    const noPassword = model.get("Settings/AdminPasswordSet") === 0;
    let text = "Access: none";
    if (AdminAccess) text = noPassword ? "Access: admin (no admin password set)" : "Access: admin";
    else if (ConfigAccess) text = "Access: read only";
    $("access").textContent = text;
    $("read-only").hidden = Boolean(AdminAccess);
    $("logout").hidden = !AdminAccess || noPassword;
    document.body.classList.toggle("read-only", !AdminAccess);
    markReadOnly($("main"));
}

// Without admin access the fields that edit the configuration are read-only
// and its buttons unusable. Choosing, opening, filtering and the commands
// anybody may give (loading a file, a new configuration) stay.
const kTextual = new Set(["text", "number", "password", "search", "email", "url", "tel", ""]);
function editsConfiguration(control) {
    if (control.closest("[data-any-access]") || control.dataset.col === "open" || control.type === "search") return false;
    return control.matches("input, select, textarea, button");
}
function markReadOnly(root) {
    const readOnly = document.body.classList.contains("read-only");
    for (const control of root.querySelectorAll("input, select, textarea, button")) {
        if (!editsConfiguration(control)) continue;
        const textual = control.tagName === "TEXTAREA" || (control.tagName === "INPUT" && kTextual.has(control.getAttribute("type") || ""));
        if (readOnly && !control.dataset.readOnly) {
            control.dataset.readOnly = textual ? "text" : control.disabled ? "kept" : "set";
            if (textual) control.readOnly = true;
            else control.disabled = true;
        } else if (!readOnly && control.dataset.readOnly) {
            if (control.dataset.readOnly === "text") control.readOnly = false;
            else if (control.dataset.readOnly === "set") control.disabled = false;
            delete control.dataset.readOnly;
        }
    }
}
// Rows of the tables come and go as they scroll into view.
new MutationObserver((records) => {
    if (!document.body.classList.contains("read-only")) return;
    for (const record of records) for (const node of record.addedNodes) if (node.nodeType === 1) markReadOnly(node.parentElement || node);
}).observe($("main"), { childList: true, subtree: true });

function onMessage(message) {
    if (historyView.onMessage(message)) return;
    switch (message.type) {
        case "[CONNECTION] error":
            onServerError(message.payload);
            return;
        case "[CONNECTION] save ack":
            $("file-status").textContent = `Saved at ${new Date().toLocaleTimeString()}`;
            return;
        case "[FILE] complete":
            downloadConfiguration(message.payload);
            return;
        case "[CONFIG] complete":
            if (loadingFile) endLoading(`Loaded ${loadingFile.name}`);
            break;
        case "[CONFIG] loading":
            $("connection").textContent = `Receiving ${Math.round(Number(message.payload) / 1024)} KiB…`;
            return;
        default:
            if (devicesView.onMessage(message)) return;
            break;
    }
    const wasAdmin = model.access.AdminAccess;
    const changes = model.apply(message);
    if (!changes || changes.empty) return;
    if ((message.type === "[CONFIG] update" || message.type === "[CONFIG] complete") && !reading) {
        $("connection").textContent = `Connected to ${location.host}`;
    }
    if (unshown) unshown.merge(changes);
    else unshown = changes;
    if (!wasAdmin && model.access.AdminAccess) {
        $("login-error").textContent = "";
        $("admin-password").value = "";
    }
}

// A whole configuration is read a slice at a time: the tables show the
// members read so far, redrawn every so often (a draw per slice would cost
// as much as the reading).
const kProgressDrawMs = 100;
let progressDrawn = -Infinity;
const grownSections = new Set();
function onProgress(sections, fraction) {
    for (const section of sections) grownSections.add(section);
    reading = fraction < 1;
    if (reading && performance.now() - progressDrawn < kProgressDrawMs) return;
    progressDrawn = performance.now();
    const changes = new Changes(false);
    for (const section of grownSections) changes.add(section);
    grownSections.clear();
    if (unshown) unshown.merge(changes);
    else unshown = changes;
    $("connection").textContent = reading
        ? `Reading the configuration… ${Math.floor(fraction * 100)}%`
        : `Connected to ${location.host}`;
}

// What the messages of the text at hand changed, drawn once when the text is
// through: the whole configuration arrives as two messages, and drawing the
// tables twice for it cost as much again.
let unshown = null;
function onFrame() {
    if (!unshown) return;
    const changes = unshown;
    unshown = null;
    onChanges(changes);
}

$("login-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const password = $("admin-password").value;
    adminPassword = password;
    send("[CONNECTION] login request", { AdminPassword: password }, {
        slot: $("login-error"),
        control: $("admin-password"),
        label: "Login",
    });
});
$("logout").addEventListener("click", () => {
    adminPassword = null;
    send("[CONNECTION] logout request", {}, { slot: $("login-error") });
});

// ---- tabs ----

const tabs = [...document.querySelectorAll('[role="tab"]')];
function selectTab(tab, focus) {
    for (const other of tabs) {
        const selected = other === tab;
        other.setAttribute("aria-selected", String(selected));
        other.tabIndex = selected ? 0 : -1;
        $(other.getAttribute("aria-controls")).hidden = !selected;
    }
    if (focus) tab.focus();
    for (const view of Object.values(views)) view.list.render();
    channelList.render();
    historyView.render();
    devicesView.render();
    assignView.render();
    topologyView.render();
    if (tab.id === "tab-system") renderSystem(null);
}
for (const tab of tabs) {
    tab.addEventListener("click", () => selectTab(tab, false));
    tab.addEventListener("keydown", (event) => {
        const i = tabs.indexOf(tab);
        const next = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: tabs.length - 1 }[event.key];
        if (next === undefined) return;
        event.preventDefault();
        selectTab(tabs[(next + tabs.length) % tabs.length], true);
    });
}

// ---- users, groups, rooms, scripts as tables ----

function colourCell(collection, key, word) {
    const swatch = el("span", { class: "swatch", "aria-hidden": "true" });
    const select = el("select", { "aria-label": `Colour of ${word} ${key}`, dataset: { col: "colour" } });
    for (let i = 0; i < kColourChoices; ++i) select.append(el("option", { value: String(i), text: colourLabel(i).text }));
    select.addEventListener("change", () =>
        request({ [collection]: { [key]: { Color: Number(select.value) } } }, origin(collection, select, `Colour of ${word} ${key}`)),
    );
    const cell = el("span", { role: "cell", class: "colour" }, swatch, select);
    cell.update = (member) => {
        const colour = Number(member.Color) || 0;
        if (colour > 15 && !select.querySelector(`option[value="${colour}"]`))
            select.append(el("option", { value: String(colour), text: String(colour) }));
        show(select, colour);
        const { swatch: colourOfSwatch, name } = colourLabel(colour);
        swatch.style.background = colourOfSwatch || "";
        swatch.classList.toggle("unnamed", !colourOfSwatch);
        select.title = name ? `Colour ${colour}: ${name}` : `Colour ${colour} (no name)`;
    };
    return cell;
}

function origin(collection, control, label) {
    return { slot: $(`${collection.toLowerCase()}-error`), control, label };
}

// A delete button that asks for a second press before it acts.
function deleteButton(collection, key, word) {
    const button = el("button", { type: "button", dataset: { col: "delete" }, "aria-label": `Delete ${word} ${key}`, text: "Delete" });
    let armed = null;
    button.addEventListener("click", () => {
        if (!armed) {
            button.textContent = "Confirm";
            button.setAttribute("aria-label", `Confirm deleting ${word} ${key}`);
            armed = setTimeout(() => {
                armed = null;
                button.textContent = "Delete";
                button.setAttribute("aria-label", `Delete ${word} ${key}`);
            }, 4000);
            return;
        }
        clearTimeout(armed);
        armed = null;
        adminSend("[CONFIG] delete", { [collection]: [key] }, origin(collection, button, `Deleting ${word} ${key}`));
    });
    return button;
}

// The name of a member, edited in place; `where(control, label)` says where its errors show.
function nameCell(collection, key, word, where = (control, label) => origin(collection, control, label)) {
    const input = el("input", { type: "text", "aria-label": `Name of ${word} ${key}`, dataset: { col: "name" } });
    input.addEventListener("change", () =>
        request({ [collection]: { [key]: { Name: input.value } } }, where(input, `Name of ${word} ${key}`)),
    );
    input.addEventListener("keydown", (event) => {
        if (event.key === "Escape") {
            delete input.dataset.dirty;
            input.value = model.get(`${collection}/${key}/Name`) ?? "";
            input.blur();
        }
    });
    const cell = el("span", { role: "cell" }, input);
    cell.update = (member) => show(input, member.Name);
    return cell;
}

function modeCell(key) {
    const select = el("select", { "aria-label": `Mode of user ${key}`, dataset: { col: "mode" } });
    for (const [value, text] of kModes) select.append(el("option", { value: String(value), text }));
    select.addEventListener("change", () =>
        request({ Users: { [key]: { Mode: Number(select.value) } } }, origin("Users", select, `Mode of user ${key}`)),
    );
    const cell = el("span", { role: "cell" }, select);
    cell.update = (member) => show(select, member.Mode);
    return cell;
}

function assignedChannels(user) {
    const channels = user.Channels || {};
    let total = 0;
    let assigned = 0;
    for (const channel of Object.values(channels)) {
        if (!channel || typeof channel !== "object") continue;
        total += 1;
        if (channel.Assign && channel.Assign.Type) assigned += 1;
    }
    return `${assigned} / ${total}`;
}

const kViews = {
    Users: {
        word: "user",
        limit: 3000,
        cells: (key) => {
            const channels = el("span", { role: "cell" });
            channels.update = (member) => (channels.textContent = assignedChannels(member));
            const open = el("button", {
                type: "button",
                dataset: { col: "open" },
                "aria-label": `Channels of user ${key}`,
                text: "Channels",
            });
            open.addEventListener("click", () => selectUser(key));
            const actions = el("span", { role: "cell", class: "actions" }, open, deleteButton("Users", key, "user"));
            actions.update = () => {};
            return [nameCell("Users", key, "user"), colourCell("Users", key, "user"), modeCell(key), channels, actions];
        },
        filter: () => {
            const text = $("users-filter").value.trim().toLowerCase();
            if (!text) return null;
            return (key, member) => String(member.Name || "").toLowerCase().includes(text) || key === text;
        },
    },
    Groups: { word: "group", limit: 400, cells: (key) => groupCells("Groups", key, "group") },
    Rooms: { word: "room", limit: 100, cells: (key) => groupCells("Rooms", key, "room") },
    Scripts: {
        word: "script",
        limit: 1000,
        cells: (key) => {
            const state = el("span", { role: "cell" });
            state.update = (member) => {
                if (Number(member.errorLine) > 0) state.textContent = `error, line ${member.errorLine}`;
                else state.textContent = Number(member.compiled) ? "compiled" : "not compiled";
            };
            const edit = el("button", { type: "button", dataset: { col: "open" }, "aria-label": `Edit script ${key}`, text: "Edit" });
            edit.addEventListener("click", () => selectScript(key));
            const actions = el("span", { role: "cell", class: "actions" }, edit, deleteButton("Scripts", key, "script"));
            actions.update = () => {};
            return [nameCell("Scripts", key, "script"), state, actions];
        },
    },
};

function groupCells(collection, key, word) {
    const members = el("span", { role: "cell" });
    members.update = (member) => {
        const list = member.members;
        members.textContent = list && typeof list === "object" ? String(Object.keys(list).length) : "0";
    };
    const open = el("button", { type: "button", dataset: { col: "open" }, "aria-label": `Members of ${word} ${key}`, text: "Members" });
    open.addEventListener("click", () => assignView.openMembers(collection, key));
    const actions = el("span", { role: "cell", class: "actions" }, open, deleteButton(collection, key, word));
    actions.update = () => {};
    return [nameCell(collection, key, word), colourCell(collection, key, word), members, actions];
}

function makeView(collection, spec) {
    const table = $(`${collection.toLowerCase()}-table`);
    const list = new VirtualList({
        table,
        createRow: (key) => {
            const row = el("div");
            row.append(el("span", { role: "cell", text: key }), ...spec.cells(key));
            return row;
        },
        updateRow: (row, key) => {
            const member = model.get(`${collection}/${key}`);
            if (!member) return;
            for (const cell of row.children) if (cell.update) cell.update(member);
            row.classList.toggle("selected", key === (collection === "Users" ? selectedUser : selectedScript));
        },
    });
    const keys = () => {
        const all = memberKeys(model.root[collection]);
        const matches = spec.filter && spec.filter();
        return matches ? all.filter((key) => matches(key, model.root[collection][key])) : all;
    };
    $(`${collection.toLowerCase()}-add`).addEventListener("submit", (event) => {
        event.preventDefault();
        const input = $(`${collection.toLowerCase()}-new`);
        const existing = new Set(memberKeys(model.root[collection]));
        let number = Number(input.value);
        if (!input.value) {
            number = 1;
            while (existing.has(String(number))) number += 1;
        }
        const where = origin(collection, input, `Adding ${spec.word} ${number}`);
        if (!Number.isInteger(number) || number < 1) {
            showError(where, "Give a whole number from 1");
            return;
        }
        if (existing.has(String(number))) {
            showError(where, `${spec.word} ${number} exists already`);
            return;
        }
        if (request({ [collection]: { [number]: {} } }, where)) {
            revealAfterAdd = { collection, key: String(number) };
            input.value = "";
        }
    });
    return { list, keys, collection };
}

const views = Object.fromEntries(Object.entries(kViews).map(([name, spec]) => [name, makeView(name, spec)]));
const historyView = createHistoryView({ model, $, el, send, adminSend, showError });
const devicesView = createDevicesView({ model, $, el, show, send, adminSend, request, showError, describeError, nameCell });
const assignView = createAssignView({ model, $, el, request, showError });
// Asked before a channel's assignment makes the server create a group.
const channelQuestion = createQuestion(el, $("channels-question"));
const topologyView = createTopologyView({ model, $, el, jumpTo });
const searchBox = createSearchBox({ model, $, el, jumpTo });

// Shows an object where the console keeps it: its tab, its row (its name
// field focused) and its details. Used by the search and the picture.
function jumpTo({ collection, key }) {
    if (model.get(`${collection}/${key}`) === undefined) {
        logError(`${collection} ${key} is not in the configuration (any more)`);
        return;
    }
    const tab = { Users: "tab-users", Groups: "tab-groups", Rooms: "tab-rooms", Scripts: "tab-scripts" }[collection] || "tab-devices";
    selectTab($(tab), false);
    let row;
    if (views[collection]) {
        if (collection === "Users" && $("users-filter").value) {
            $("users-filter").value = "";
            views.Users.list.setKeys(views.Users.keys());
        }
        row = views[collection].list.reveal(key);
        if (collection === "Users") selectUser(key);
        if (collection === "Scripts") selectScript(key);
    } else {
        row = devicesView.reveal(collection, key);
    }
    if (!row) return;
    row.scrollIntoView({ block: "nearest" });
    const field = row.querySelector('[data-col="name"]') || row.querySelector("input, button");
    if (field) field.focus({ preventScroll: true });
    row.classList.add("found");
    setTimeout(() => row.classList.remove("found"), 3000);
}
$("users-filter").addEventListener("input", () => views.Users.list.setKeys(views.Users.keys()));

// ---- a user's channels and level ----

const channelTable = $("channels-table");
const channelList = new VirtualList({
    table: channelTable,
    createRow: (key) => createChannelRow(key),
    updateRow: (row, key) => row.update(),
});

function channelPath(key) {
    return `Users/${selectedUser}/Channels/${key}`;
}

function createChannelRow(key) {
    const user = selectedUser;
    const label = `channel ${key} of user ${user}`;
    const where = (control, what) => ({ slot: $("channels-error"), control, label: `${what} of ${label}` });
    const kind = el("select", { "aria-label": `Assign ${label} to`, dataset: { col: "kind" } });
    for (const [value, text] of [[IdType.None, "nothing"], [IdType.Group, "group"], [IdType.User, "user"]])
        kind.append(el("option", { value: String(value), text }));
    const number = el("input", { type: "number", min: "1", "aria-label": `Group or user number for ${label}`, dataset: { col: "id" } });
    const assigned = el("span", { role: "cell" });
    const level = el("input", { type: "number", min: "-99", max: "12", "aria-label": `Level of ${label} in dB`, dataset: { col: "level" } });
    const sendAssign = () => {
        const type = Number(kind.value);
        const id = Number(number.value);
        if (type === IdType.None) return request({ Users: { [user]: { Channels: { [key]: { Assign: { Type: 0, Id: 0 } } } } } }, where(kind, "Assignment"));
        if (!Number.isInteger(id) || id < 1) return number.focus();
        const value = { Type: type, Id: id };
        const send = () => {
            delete kind.dataset.pending;
            return request({ Users: { [user]: { Channels: { [key]: { Assign: value } } } } }, where(number, "Assignment"));
        };
        const check = assignmentCheck(model.root, value);
        if (check.error) return showError(where(number, "Assignment"), check.error);
        if (!check.question) return send();
        // Typing on into a field that held a number makes a new one: the
        // server would create that group without a word.
        return channelQuestion.ask(`Channel ${key} of user ${user}: ${check.question}`, send, () => {
            delete kind.dataset.pending;
            delete number.dataset.dirty;
            number.value = "";
            row.update();
        });
    };
    kind.addEventListener("change", () => {
        number.setAttribute("list", Number(kind.value) === IdType.User ? "user-options" : "group-options");
        number.max = Number(kind.value) === IdType.User ? "3000" : "400";
        // The number belonged to the kind before: a new kind starts empty.
        delete number.dataset.dirty;
        number.value = "";
        // The kind chosen waits for its number; the server's view of the channel does not undo it meanwhile.
        if (Number(kind.value) === IdType.None) {
            delete kind.dataset.pending;
            sendAssign();
        } else {
            kind.dataset.pending = "1";
            number.focus();
        }
    });
    number.addEventListener("blur", () => {
        if (number.value || !kind.dataset.pending) return;
        delete kind.dataset.pending;
        row.update();
    });
    number.addEventListener("change", sendAssign);
    level.addEventListener("change", () =>
        request({ Users: { [user]: { Channels: { [key]: { Level: Number(level.value) } } } } }, where(level, "Level")),
    );
    const row = el(
        "div",
        {},
        el("span", { role: "cell", text: key }),
        el("span", { role: "cell" }, kind),
        el("span", { role: "cell" }, number),
        assigned,
        el("span", { role: "cell" }, level),
    );
    row.update = () => {
        const channel = model.get(channelPath(key));
        if (!channel) return;
        const assign = channel.Assign || { Type: 0, Id: 0 };
        const type = [IdType.Group, IdType.User].includes(assign.Type) ? assign.Type : IdType.None;
        if (!kind.dataset.pending) {
            show(kind, type);
            number.setAttribute("list", type === IdType.User ? "user-options" : "group-options");
            if (type !== IdType.None) show(number, assign.Id);
            else if (document.activeElement !== number && document.activeElement !== kind) number.value = "";
        }
        assigned.textContent = describeId(assign, model.root);
        show(level, levelValue(channel.Level));
    };
    return row;
}

function selectUser(key) {
    const previous = selectedUser;
    selectedUser = key;
    views.Users.list.refresh(previous);
    views.Users.list.refresh(key);
    $("channels-error").textContent = "";
    channelList.setKeys([]);
    renderUserDetail();
    const path = `Users/${key}`;
    if (subscribedLevel && subscribedLevel !== path) send("[LEVEL] unsubscribe", subscribedLevel);
    subscribedLevel = path;
    send("[LEVEL] subscribe", path);
    renderLevel();
}

function renderUserDetail() {
    const user = selectedUser && model.get(`Users/${selectedUser}`);
    $("user-detail-body").hidden = !user;
    $("user-detail-hint").hidden = Boolean(user);
    if (!user) {
        $("user-detail-title").textContent = "No user selected";
        channelList.setKeys([]);
        return;
    }
    $("user-detail-title").textContent = `Channels of user ${selectedUser}: ${user.Name}`;
    channelList.setKeys(memberKeys(user.Channels));
}

function renderLevel() {
    const level = selectedUser && model.get(`Users/${selectedUser}/audioLevel`);
    const [value, peak] = Array.isArray(level) ? level : [-80, -80];
    $("user-level").value = Math.max(-80, Math.min(0, Number(value)));
    $("user-level-text").textContent = Array.isArray(level) ? `${value} dB (peak ${peak} dB)` : "–";
}

// Lists offered when a channel is assigned by number.
let optionsTimer = 0;
function scheduleOptions() {
    if (optionsTimer) return;
    optionsTimer = setTimeout(() => {
        optionsTimer = 0;
        for (const [collection, id] of [["Groups", "group-options"], ["Users", "user-options"]]) {
            let list = $(id);
            if (!list) document.body.append((list = el("datalist", { id })));
            const collectionNode = model.root[collection] || {};
            list.replaceChildren(
                ...memberKeys(collectionNode).map((key) => el("option", { value: key, label: String(collectionNode[key].Name ?? "") })),
            );
        }
    }, 300);
}

// ---- scripts ----

let scriptDirty = false;
let compileRequested = false;
let compileTimer = 0;
// How long a compilation may take before the script's state is shown as it stands.
const kCompileAnswerMs = 10000;

function selectScript(key) {
    const previous = selectedScript;
    selectedScript = key;
    scriptDirty = false;
    views.Scripts.list.refresh(previous);
    views.Scripts.list.refresh(key);
    $("script-error").textContent = "";
    renderScript(true);
}

function renderGutter(text, badLine) {
    const count = Math.max(1, text.split("\n").length);
    const gutter = $("script-gutter");
    gutter.replaceChildren();
    for (let line = 1; line <= count; ++line) {
        gutter.append(line === badLine ? el("span", { class: "bad", text: String(line) }) : String(line), "\n");
    }
}

function renderScript(reloadText) {
    const script = selectedScript && model.get(`Scripts/${selectedScript}`);
    $("script-form").hidden = !script;
    if (!script) {
        $("script-title").textContent = "No script selected";
        return;
    }
    $("script-title").textContent = `Script ${selectedScript}: ${script.Name}`;
    const textarea = $("script-text");
    if (reloadText || !scriptDirty) textarea.value = decodeText(script.Text);
    if (reloadText) scriptDirty = false;
    const badLine = Number(script.errorLine) || 0;
    renderGutter(textarea.value, badLine);
    const status = $("script-status");
    if (badLine > 0) {
        status.textContent = `Error on line ${badLine}: ${script.error || "syntax error"}`;
        if (compileRequested) {
            compileRequested = false;
            selectLine(textarea, badLine);
        }
    } else {
        status.textContent = Number(script.compiled) ? "Compiled" : "Not compiled";
        compileRequested = false;
    }
}

function selectLine(textarea, line) {
    const lines = textarea.value.split("\n");
    const start = lines.slice(0, line - 1).reduce((sum, text) => sum + text.length + 1, 0);
    textarea.focus();
    textarea.setSelectionRange(start, start + (lines[line - 1] || "").length);
}

$("script-text").addEventListener("input", () => {
    scriptDirty = true;
    renderGutter($("script-text").value, 0);
});
$("script-text").addEventListener("scroll", () => ($("script-gutter").scrollTop = $("script-text").scrollTop));
$("script-save").addEventListener("click", () => {
    if (request({ Scripts: { [selectedScript]: { Text: encodeText($("script-text").value) } } }, scriptOrigin()))
        scriptDirty = false;
});
$("script-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const text = encodeText($("script-text").value);
    if (request({ Scripts: { [selectedScript]: { Text: text, Compile: 1 } } }, scriptOrigin())) {
        scriptDirty = false;
        compileRequested = true;
        $("script-status").textContent = "Compiling…";
        // A text compiled as before changes nothing the server would push:
        // the script's state then stands as it is.
        clearTimeout(compileTimer);
        compileTimer = setTimeout(() => {
            if (!compileRequested) return;
            compileRequested = false;
            renderScript(false);
        }, kCompileAnswerMs);
    }
});
function scriptOrigin() {
    return { slot: $("script-error"), control: $("script-text"), label: `Script ${selectedScript}` };
}

// ---- files ----

function fileOrigin(control, label) {
    return { slot: $("file-error"), control, label };
}

$("file-save").addEventListener("click", () => {
    if (adminSend("[FILE] save", {}, fileOrigin($("file-save"), "Save"))) $("file-status").textContent = "Saving…";
});
$("file-download").addEventListener("click", () => adminSend("[FILE] download", {}, fileOrigin($("file-download"), "Download")));
$("file-load").addEventListener("change", async () => {
    const input = $("file-load");
    const file = input.files && input.files[0];
    if (!file) return;
    const where = fileOrigin(input, `Loading ${file.name}`);
    let configuration;
    try {
        configuration = JSON.parse(await file.text());
    } catch {
        showError(where, "The file is not a configuration (no valid JSON)");
        return;
    }
    if (!configuration || typeof configuration !== "object" || Array.isArray(configuration)) {
        showError(where, "The file is not a configuration (no JSON object)");
        return;
    }
    if (send("[FILE] load", configuration, where)) startLoading(file.name);
    input.value = "";
});

// A configuration sent to the server is loaded when the whole of it comes
// back; an error, or no answer in time, ends the wait too.
let loadingFile = null;
function startLoading(name) {
    endLoading(`Loading ${name}…`);
    loadingFile = { name, timer: setTimeout(() => endLoading(`No answer from the server to loading ${name}`), kLoadAnswerMs) };
}
function endLoading(text) {
    if (loadingFile) clearTimeout(loadingFile.timer);
    loadingFile = null;
    $("file-status").textContent = text;
}

// The configuration's name, shown to every device and in the status bar.
$("config-rename").addEventListener("submit", (event) => {
    event.preventDefault();
    const name = $("config-name").value.trim();
    const where = fileOrigin($("config-name"), "Rename");
    if (!name) {
        showError(where, "A configuration needs a name");
        return;
    }
    if (request({ Settings: { Name: name } }, where)) $("file-status").textContent = `Renamed to ${name}`;
});
$("file-new").addEventListener("submit", (event) => {
    event.preventDefault();
    const payload = {
        ConfigName: $("new-name").value,
        SampleRate: Number($("new-rate").value),
        ConfigPassword: $("new-config-password").value,
        AdminPassword: $("new-admin-password").value,
    };
    if (send("[FILE] new", payload, fileOrigin($("new-name"), "New configuration"))) {
        adminPassword = payload.AdminPassword;
        $("new-config-password").value = "";
        $("new-admin-password").value = "";
        $("file-status").textContent = "New configuration created";
    }
});

// A new admin password is used for logging in again once the server took it.
let pendingAdminPassword = null;
$("passwords").addEventListener("submit", (event) => {
    event.preventDefault();
    const admin = $("pw-kind").value === "admin";
    const payload = { oldPassword: $("pw-old").value, newPassword: $("pw-new").value };
    const type = admin ? "[CONFIG] change admin password" : "[CONFIG] change config password";
    $("pw-status").textContent = "";
    if (adminSend(type, payload, { slot: $("pw-error"), control: $("pw-old"), label: "Password change" })) {
        pendingAdminPassword = admin ? payload.newPassword : null;
        $("pw-old").value = "";
        $("pw-new").value = "";
    }
});

function onPasswordChanged(changes) {
    for (const [node, word] of [["AdminPassword", "Admin"], ["ConfigPassword", "Configuration"]]) {
        if (!changes.touches(`Settings/${node}`) || changes.full) continue;
        if (node === "AdminPassword" && pendingAdminPassword !== null) {
            adminPassword = pendingAdminPassword;
            pendingAdminPassword = null;
        }
        $("pw-status").textContent = `${word} password changed`;
    }
}

function downloadConfiguration(payload) {
    const name = String(model.get("Settings/Name") || "configuration").replace(/[^\w.-]+/g, "_");
    const blob = new Blob([JSON.stringify(payload, null, 1)], { type: "application/json" });
    const link = el("a", { href: URL.createObjectURL(blob), download: `${name}.json` });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    $("file-status").textContent = `Downloaded ${name}.json`;
}

function renderFacts() {
    show($("config-name"), model.get("Settings/Name"));
    const facts = [
        ["Name", model.get("Settings/Name")],
        ["Identifier", model.get("Settings/configId")],
        ["Sample rate", model.get("Settings/SampleRate")],
        ["Created", model.get("Settings/createdAtTimestamp")],
        ["Saved", model.get("Settings/savedAtTimestamp")],
        ["Unsaved changes", model.get("State/configChanged") ? "yes" : "no"],
        ["New image for the devices", model.get("State/newBinary") ? "due" : "no"],
        ["Server version", model.get("VersionInfo/Version")],
    ];
    $("config-facts").replaceChildren(
        ...facts.flatMap(([term, value]) => [el("dt", { text: term }), el("dd", { text: value ?? "–" })]),
    );
}

// ---- status bar and generic sections ----

function renderFooter() {
    const footer = model.root.Footer || {};
    const parts = [];
    for (const [group, values] of Object.entries(footer)) {
        if (!values || typeof values !== "object") continue;
        // A group with a text says what it is itself; counters get their group's name.
        const details = footerText(group, values);
        const badge = Number(values.badge) || 0;
        const part = el("span", { class: `badge-${Math.min(badge, 2)}`, text: details });
        if (badge) part.setAttribute("aria-label", `${group} needs attention: ${details}`);
        parts.push(part);
    }
    $("footer").replaceChildren(...parts);
}

// The sections as JSON are written only while their tab shows: the devices
// alone are megabytes of text, too much to write again for every change.
const systemBlocks = new Map();
const staleSystemSections = new Set(kSystemSections);
function renderSystem(changes) {
    for (const section of kSystemSections) if (changes && (changes.full || changes.touches(section))) staleSystemSections.add(section);
    if ($("panel-system").hidden) return;
    for (const section of kSystemSections) {
        if (!staleSystemSections.delete(section)) continue;
        let block = systemBlocks.get(section);
        if (!block) {
            const pre = el("pre", { tabindex: "0", "aria-label": `${section} as JSON` });
            const details = el("details", {}, el("summary", { text: section }), pre);
            $("system-sections").append(details);
            block = { pre, details };
            systemBlocks.set(section, block);
        }
        const value = model.root[section];
        block.pre.textContent = value === undefined ? "(nothing)" : JSON.stringify(value, null, 2);
    }
}

// ---- applying what the server sent ----

function onChanges(changes) {
    if (changes.touches("AccessLevel") || changes.touches("Settings/AdminPasswordSet")) renderAccess();
    for (const view of Object.values(views)) {
        const { collection, list } = view;
        if (!changes.touches(collection)) continue;
        if (changes.membership(collection)) list.setKeys(view.keys());
        if (changes.full) list.refreshAll();
        else for (const key of changes.members(collection)) list.refresh(key);
    }
    if (revealAfterAdd && model.get(`${revealAfterAdd.collection}/${revealAfterAdd.key}`)) {
        const { collection, key } = revealAfterAdd;
        revealAfterAdd = null;
        const row = views[collection].list.reveal(key);
        const input = row && row.querySelector('[data-col="name"]');
        if (input) input.focus();
    }
    if (changes.membership("Groups") || changes.membership("Users") || changes.full || namesChanged(changes)) scheduleOptions();
    if (selectedUser) {
        const path = `Users/${selectedUser}`;
        if (!model.get(path)) {
            selectedUser = null;
            renderUserDetail();
        } else if (changes.touches(`${path}/Channels`) && changes.membership(`${path}/Channels`)) {
            renderUserDetail();
        } else {
            if (changes.touches(`${path}/Name`)) renderUserDetail();
            for (const key of changes.members(`${path}/Channels`)) channelList.refresh(key);
            if (namesChanged(changes)) channelList.refreshAll();
        }
        if (changes.touches(`${path}/audioLevel`)) renderLevel();
    }
    if (selectedScript && changes.touches(`Scripts/${selectedScript}`)) {
        if (!model.get(`Scripts/${selectedScript}`)) selectedScript = null;
        renderScript(false);
    }
    if (changes.touches("Settings") || changes.touches("State") || changes.touches("VersionInfo")) renderFacts();
    onPasswordChanged(changes);
    if (changes.touches("Footer")) renderFooter();
    historyView.onChanges(changes);
    devicesView.onChanges(changes);
    assignView.onChanges(changes);
    topologyView.onChanges(changes);
    searchBox.onChanges(changes);
    renderSystem(changes);
    if (messages.retire(stillHolds)) renderMessages();
}

function namesChanged(changes) {
    for (const path of changes.paths) {
        if ((path.startsWith("Groups/") || path.startsWith("Users/")) && path.endsWith("/Name")) return true;
    }
    return false;
}

renderAccess();
renderFacts();
connection.open();

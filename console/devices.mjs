// The Devices view: the network items the server sees, the devices each
// carries, their actions (adopt, identify, rename, network settings, remove
// offline items, scan, firmware), the encryption key of the network and of
// the USB devices, and the other configurations on the network; the USB
// beltpacks and the wireless pools are parts of their own. Every command is
// one the server takes as written here; what it changes comes back through
// its pushes.
import { memberKeys } from "./protocol.mjs";
import { errorTarget, firmwareFile, firmwareTargets, firmwareWithOutcome, lastUpdateText, platforms, takesKey } from "./hardware.mjs";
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
} from "./network.mjs";
import { kUpdateStartMs, updateProgress } from "./feedback.mjs";
import { kRemovableStatuses } from "./network.mjs";
import { createUsbView } from "./usb.mjs";
import { VirtualList } from "./virtual-list.mjs";
import { createWirelessView } from "./wireless.mjs";

// The error code of a key disagreement between devices.
const kKeyMismatchCode = 1003;
// The error code of a firmware update a device cannot take.
const kFirmwareRefusedCode = 8;

// How long a question "press again" waits for its answer.
const kConfirmMs = 4000;
// How often rows of updates asked for are looked at while no push comes.
const kUpdateTickMs = 1000;

// A button whose action asks first: `ask()` gives the question the button
// shows until it is pressed again, or null when there is nothing to do
// (then `nothing()` says so).
export function confirmFirst(button, ask, act, nothing = () => {}) {
    const text = button.textContent;
    let armed = null;
    const reset = () => {
        clearTimeout(armed);
        armed = null;
        button.textContent = text;
        delete button.dataset.armed;
    };
    button.addEventListener("click", () => {
        if (armed) {
            reset();
            act();
            return;
        }
        const question = ask();
        if (question === null) {
            nothing();
            return;
        }
        button.textContent = question;
        button.dataset.armed = "1";
        armed = setTimeout(reset, kConfirmMs);
    });
}

// The firmware cell of a network item or a USB beltpack: the firmware name
// and how the last update ended, or a bar while an update runs, after one
// asked for here (to its end: done, failed or never started) and for a
// while after one ended. `requests` maps keys to the updates asked for here.
function updateCell(el, requests, key, label) {
    const bar = el("progress", { max: "100", "aria-label": label });
    const words = el("span", { class: "update-text" });
    const box = el("span", { class: "update" }, words, bar);
    const cell = el("span", { role: "cell" });
    cell.update = (device) => {
        const request = requests.get(key);
        if (request && Number(device.status) === 20) request.sawRunning = true;
        const progress = updateProgress(device, request, Date.now());
        if (request) request.state = progress ? progress.state : "";
        const plain = firmwareWithOutcome(device);
        if (!progress) {
            if (cell.firstChild === box || cell.textContent !== plain.text) cell.textContent = plain.text;
            cell.title = plain.title;
            cell.className = plain.bad ? "tone-text-bad" : "";
            return;
        }
        if (cell.firstChild !== box) cell.replaceChildren(box);
        // Waiting has no measure yet; an end fills the bar, in its colour.
        if (progress.state === "waiting") bar.removeAttribute("value");
        else bar.value = progress.percent === null ? 100 : progress.percent;
        box.dataset.state = progress.state;
        if (words.textContent !== progress.text) words.textContent = progress.text;
        const outcome = lastUpdateText(device.lastUpdate);
        cell.title = [String(device.firmwareName ?? ""), progress.text, outcome && progress.state !== "running" ? outcome.full : ""]
            .filter(Boolean)
            .join(". ");
        cell.className = "";
    };
    return cell;
}

// A firmware file chosen in `input`: its bytes as the commands take them, or
// why it is none; the reason stays until another file is chosen.
function firmwareChooser({ input, status, origin, showError }) {
    let chosen = null; // { name, file } or { name, reason }
    input.addEventListener("change", async () => {
        const file = input.files && input.files[0];
        chosen = null;
        status.textContent = "";
        const where = origin(input, file ? `Reading ${file.name}` : "Firmware file");
        if (where.slot) where.slot.textContent = "";
        if (!file) return;
        const bytes = new Uint8Array(await file.arrayBuffer());
        // Shorter than an image header: the server would refuse it without a word.
        if (bytes.length < 40) {
            chosen = { name: file.name, reason: `${file.name} is not a firmware image (${bytes.length} bytes)` };
            showError(where, chosen.reason);
            return;
        }
        chosen = { name: file.name, file: firmwareFile(bytes) };
        status.textContent = `${file.name}, ${bytes.length} bytes`;
    });
    return {
        // The chosen file as the commands' "files", or null (told where) without one.
        files(where) {
            if (chosen && chosen.file) return [chosen.file];
            showError(where, chosen ? `${chosen.reason}; choose a firmware file` : "Choose a firmware file first");
            return null;
        },
        // The names let the server's error name a file that is no image.
        names: () => (chosen && chosen.file ? [chosen.name] : []),
        name: () => (chosen ? chosen.name : ""),
    };
}

// Collections whose objects show the errors raised against them in their rows.
const kRowCollections = ["Network", "UsbDevices", "WirelessPools", "WirelessAccessPoints", "WirelessClients"];

// The last error the server raised against each object of the device
// collections, shown in that object's row until the next command for it.
function createRowErrors(el, refresh) {
    const errors = new Map();
    const id = (collection, key) => `${collection}/${key}`;
    return {
        slot: (collection, key) => el("output", { class: "error row-error", role: "alert", dataset: { error: id(collection, key) } }),
        // Sets an error slot from the errors kept, the whole text as its title.
        fill(slot, collection, key) {
            const text = errors.get(id(collection, key)) || "";
            if (slot.textContent !== text) slot.textContent = slot.title = text;
        },
        set(collection, key, text) {
            errors.set(id(collection, key), text);
            refresh(collection, key);
        },
        clear(collection, key) {
            if (errors.delete(id(collection, key))) refresh(collection, key);
        },
    };
}

export function createDevicesView({ model, $, el, show, send, adminSend, request, showError, describeError, nameCell }) {
    let selected = null;
    let carried = new Map();
    let mismatchText = "";
    let keyFileUrl = null;
    // A key made for the whole installation reaches the USB devices as the
    // key file the server returns, opened with the same password.
    let usbAfterKey = null;
    // Firmware updates asked for here, by item key: { at, sawRunning, state }.
    const updateRequests = new Map();

    const rowErrors = createRowErrors(el, (collection, key) => {
        if (collection === "Network") list.refresh(key);
        else if (collection === "UsbDevices") usb.refresh(key);
        else wireless.refresh(collection, key);
    });

    const networkOrigin = (control, label) => ({ slot: $("network-error"), control, label });
    const network = () => model.root.Network || {};

    // ---- the table of network items ----

    function textCell(fill) {
        const cell = el("span", { role: "cell" });
        cell.update = (item) => {
            const text = fill(item);
            if (cell.textContent !== text) cell.textContent = text;
            cell.title = text;
        };
        return cell;
    }

    // The model's name, its type number in the tooltip for whoever needs it.
    function typeCell(key) {
        const cell = textCell((item) => typeName(item.deviceType, model.root, carried.get(key)));
        const fill = cell.update;
        cell.update = (item) => {
            fill(item);
            if (item.deviceType !== undefined && item.deviceType !== null) cell.title = `${cell.textContent} (type ${item.deviceType})`;
        };
        return cell;
    }

    function statusCell() {
        const cell = el("span", { role: "cell" });
        const pill = el("span", { class: "status" });
        cell.append(pill);
        cell.update = (item) => {
            const { word, tone } = itemStatus(item.status);
            if (pill.textContent !== word) pill.textContent = word;
            pill.className = `status tone-${tone}`;
        };
        return cell;
    }


    function encryptionCell() {
        const cell = el("span", { role: "cell" });
        cell.update = (item) => {
            const { word, tone, stamp } = encryptionState(item);
            const text = stamp ? `${word} (${stamp})` : word;
            if (cell.textContent !== text) cell.textContent = text;
            cell.className = `tone-text-${tone}`;
            cell.title = text;
        };
        return cell;
    }

    function actionsCell(key) {
        const adopt = el("button", { type: "button", dataset: { col: "adopt" }, "aria-label": `Adopt item ${key}`, text: "Adopt" });
        adopt.addEventListener("click", () => adminSend("[NETWORK] adopt", key, networkOrigin(adopt, `Adopting ${key}`)));
        const identify = el("button", {
            type: "button",
            dataset: { col: "identify" },
            "aria-label": `Identify item ${key}`,
            text: "Identify",
        });
        identify.addEventListener("click", () =>
            request({ Network: { [key]: { Identify: 1 } } }, networkOrigin(identify, `Identifying ${key}`)),
        );
        const details = el("button", { type: "button", dataset: { col: "open" }, "aria-label": `Details of item ${key}`, text: "Details" });
        details.addEventListener("click", () => select(key));
        const error = rowErrors.slot("Network", key);
        const cell = el("span", { role: "cell", class: "actions" }, adopt, identify, details, error);
        cell.update = (item) => {
            adopt.hidden = !itemStatus(item.status).adoptable;
            identify.textContent = Number(item.Identify) ? "Identifying…" : "Identify";
            rowErrors.fill(error, "Network", key);
        };
        return cell;
    }

    const table = $("network-table");
    const list = new VirtualList({
        table,
        createRow: (key) => {
            const row = el("div");
            row.append(
                nameCell("Network", key, "item", networkOrigin),
                statusCell(),
                typeCell(key),
                textCell((item) => String(item.IpAddress ?? "")),
                textCell((item) => String(item.macAddress || key)),
                updateCell(el, updateRequests, key, `Firmware update of item ${key}`),
                // The table names this configuration without its name; the details give it.
                textCell((item) => configurationOf(item, model.root).replace(/^This configuration \(.*\)$/s, "This configuration")),
                encryptionCell(),
                actionsCell(key),
            );
            return row;
        },
        updateRow: (row, key) => {
            const item = model.get(`Network/${key}`);
            if (!item) return;
            for (const cell of row.children) if (cell.update) cell.update(item);
            row.classList.toggle("selected", key === selected);
        },
    });

    // Items whose address is one of this server's own are hidden by the server itself.
    const itemKeys = () => memberKeys(network());

    function renderSummary() {
        const counts = countByStatus(network());
        const total = [...counts.values()].reduce((a, b) => a + b, 0);
        const parts = [...counts.entries()].map(([word, count]) => `${word} ${count}`);
        $("network-summary").textContent = total ? `${total} items: ${parts.join(", ")}` : "No network items heard yet";
        const disagree = keysDisagree(network());
        const warning = $("encryption-warning");
        warning.hidden = !disagree;
        if (disagree) warning.textContent = keyWarningText();
        else mismatchText = "";
    }

    // The server's words, and which devices hold no key (the usual reason:
    // a unit not adopted yet, a beltpack plugged in later).
    function keyWarningText() {
        const text = mismatchText || "Encryption does not match on all devices in the network";
        const without = devicesWithoutKey(network(), model.root.UsbDevices || {}, takesKey);
        return without.length ? `${text}. Without a key: ${without.join(", ")}` : text;
    }

    $("network-adopt-all").addEventListener("click", () =>
        adminSend("[NETWORK] adopt", "all", networkOrigin($("network-adopt-all"), "Adopt all")),
    );
    $("network-scan").addEventListener("click", () => adminSend("[NETWORK] scan", {}, networkOrigin($("network-scan"), "Scan")));
    const removable = () => itemKeys().filter((key) => kRemovableStatuses.has(Number(network()[key].status)));
    confirmFirst(
        $("network-remove-offline"),
        () => (removable().length ? `Remove ${removable().length} offline or unlinked item(s)? Press again` : null),
        () => adminSend("[NETWORK] remove offline", {}, networkOrigin($("network-remove-offline"), "Remove offline items")),
        () => showError(networkOrigin($("network-remove-offline"), "Remove offline items"), "No item is offline"),
    );

    // ---- one item: facts, devices carried, network settings ----

    function select(key) {
        const previous = selected;
        selected = key;
        list.refresh(previous);
        list.refresh(key);
        $("settings-error").textContent = "";
        $("settings-status").textContent = "";
        renderDetail(true);
    }

    function interfaceKeys(item) {
        return item && item.Interfaces ? memberKeys(item.Interfaces) : [];
    }

    function renderDetail(fillForm) {
        const item = selected && model.get(`Network/${selected}`);
        $("item-body").hidden = !item;
        $("item-hint").hidden = Boolean(item);
        if (!item) {
            $("item-title").textContent = "No network item selected";
            return;
        }
        $("item-title").textContent = `${item.Name || selected}: ${itemStatus(item.status).word}`;
        const { word, stamp } = encryptionState(item);
        const facts = [
            ["Hardware address", item.macAddress || selected],
            ["IP address", item.IpAddress],
            ["Serial number", item.serialNumber],
            ["Device name", item.deviceName],
            ["Firmware", item.firmwareName],
            ["Last update", (lastUpdateText(item.lastUpdate) || { full: "" }).full],
            ["Firmware platform", Number(item.firmwarePlatform) ? item.firmwarePlatform : "none told"],
            ["Configuration", configurationOf(item, model.root)],
            ["Encryption", stamp ? `${word}, made ${stamp}` : word],
        ];
        $("item-facts").replaceChildren(
            ...facts.flatMap(([term, value]) => [el("dt", { text: term }), el("dd", { text: value === undefined || value === "" ? "–" : String(value) })]),
        );
        const devices = (carried.get(selected) || []).map((key) => describeDevice(key, model.root)).filter(Boolean);
        $("item-devices").replaceChildren(
            ...(devices.length
                ? devices.map((device) =>
                      el(
                          "li",
                          { dataset: { device: device.key } },
                          `${device.name} (${device.type}, ${device.key})${device.present ? "" : ", not heard"}: ${device.user}`,
                          ...(device.ports.length
                              ? [el("ul", {}, ...device.ports.map((port) => el("li", { text: `Port ${port.number}: ${port.name}${port.user ? `, ${port.user}` : ""}` })))]
                              : []),
                      ),
                  )
                : [el("li", { text: "None linked" })]),
        );
        const choice = $("settings-interface");
        const keys = interfaceKeys(item);
        // Rebuilt only when the interfaces change, so that an open list stays open.
        if ([...choice.options].map((option) => option.value).join() !== keys.join()) {
            const current = choice.value;
            choice.replaceChildren(...keys.map((key) => el("option", { value: key, text: `Interface ${key}` })));
            if (keys.includes(current)) choice.value = current;
        }
        $("item-settings").querySelector("fieldset").disabled = keys.length === 0;
        $("item-settings-legend").textContent = keys.length
            ? "Network settings"
            : "Network settings (the device has not reported its interfaces yet)";
        if (fillForm || !$("item-settings").contains(document.activeElement)) fillSettings();
    }

    function fillSettings() {
        const settings = selected && model.get(`Network/${selected}/Interfaces/${$("settings-interface").value}`);
        const values = settings || {};
        $("settings-automatic").checked = Number(values.Dynamic) === 1;
        show($("settings-address"), values.IpAddress);
        show($("settings-netmask"), values.Netmask);
        show($("settings-gateway"), values.Gateway);
        for (const id of ["settings-address", "settings-netmask", "settings-gateway"]) $(id).disabled = $("settings-automatic").checked;
    }

    $("settings-interface").addEventListener("change", fillSettings);
    $("settings-automatic").addEventListener("change", () => {
        for (const id of ["settings-address", "settings-netmask", "settings-gateway"]) $(id).disabled = $("settings-automatic").checked;
    });
    $("item-settings").addEventListener("submit", (event) => {
        event.preventDefault();
        const number = $("settings-interface").value;
        const controls = { IpAddress: "settings-address", Netmask: "settings-netmask", Gateway: "settings-gateway" };
        const where = { slot: $("settings-error"), label: "Network settings" };
        const checked = networkSettings({
            automatic: $("settings-automatic").checked,
            address: $("settings-address").value,
            netmask: $("settings-netmask").value,
            gateway: $("settings-gateway").value,
        });
        if (checked.error) {
            showError({ ...where, control: $(controls[checked.field]) }, checked.error);
            return;
        }
        // The device takes its interfaces' settings from the item's next network packet.
        if (request({ Network: { [selected]: { Interfaces: { [number]: checked.settings } } } }, { ...where, control: $("settings-address") }))
            $("settings-status").textContent = `Sent to interface ${number}; the device reports back within a few seconds`;
    });

    // ---- encryption ----

    // The key commands go to network items, to USB devices, or to both: the
    // whole installation (linked items and connected beltpacks).
    function keyTargets() {
        const usbDevices = model.root.UsbDevices || {};
        const linked = () => itemKeys().filter((key) => Number(network()[key].status) === 12);
        // Beltpacks that take no key are left out: the server refuses them one.
        const connected = () => memberKeys(usbDevices).filter((key) => Number(usbDevices[key].status) === 12 && takesKey(usbDevices[key]));
        switch ($("key-targets").value) {
            case "selected":
                return { network: selected ? [selected] : [], usb: [] };
            case "usb-selected":
                return { network: [], usb: usb.selected() && takesKey(usbDevices[usb.selected()]) ? [usb.selected()] : [] };
            case "usb-all":
                return { network: [], usb: connected() };
            case "linked":
                return { network: linked(), usb: [] };
            default:
                return { network: linked(), usb: connected() };
        }
    }
    const keyOrigin = (control, label) => ({ slot: $("key-error"), control, label });

    // `action` is "create", "load" or "remove"; true when sent.
    function keyCommand(action, payload, control, label) {
        const where = keyOrigin(control, label);
        const { network: items, usb: packs } = keyTargets();
        const target = $("key-targets").value;
        if (items.length + packs.length === 0) {
            const why = {
                selected: "Choose an item first (Details)",
                "usb-selected": usb.selected() ? "The chosen USB device takes no key (a DECT beltpack Z has none)" : "Choose a USB device first (Details)",
                "usb-all": "No connected USB device that takes a key",
                linked: "No linked items",
            };
            showError(where, why[target] || "No linked items and no connected USB devices");
            return false;
        }
        $("key-status").textContent = "";
        usbAfterKey = null;
        const done = () => {
            const parts = [items.length ? `${items.length} network item(s)` : "", packs.length ? `${packs.length} USB device(s)` : ""];
            $("key-status").textContent = `Sent to ${parts.filter(Boolean).join(" and ")}…`;
            return true;
        };
        // A new key is made once: the USB devices take the file made for the network items.
        if (action === "create" && items.length && packs.length) {
            if (!adminSend("[NETWORK] encryption create", { ...payload, Addresses: items }, where)) return false;
            usbAfterKey = { password: payload.Password, addresses: packs, where };
            return done();
        }
        for (const [kind, addresses] of [["[NETWORK]", items], ["[USBDEVICES]", packs]]) {
            if (addresses.length && !adminSend(`${kind} encryption ${action}`, { ...payload, Addresses: addresses }, where)) return false;
        }
        return done();
    }

    $("encryption").addEventListener("submit", (event) => {
        event.preventDefault();
        const name = $("key-name").value.trim();
        const password = $("key-password").value;
        if (!name || !password) {
            showError(keyOrigin(name ? $("key-password") : $("key-name"), "Create key"), "A key needs a name and a password");
            return;
        }
        keyCommand("create", { keyName: name, Password: password }, $("key-create"), "Create key");
    });
    $("key-file").addEventListener("change", async () => {
        const input = $("key-file");
        const file = input.files && input.files[0];
        if (!file) return;
        const where = keyOrigin(input, `Loading ${file.name}`);
        const bytes = new Uint8Array(await file.arrayBuffer());
        input.value = "";
        if (bytes.length !== 128) {
            showError(where, `A key file holds 128 bytes; this one ${bytes.length}`);
            return;
        }
        if (!$("key-password").value) {
            showError(keyOrigin($("key-password"), `Loading ${file.name}`), "Enter the key's password first");
            return;
        }
        keyCommand("load", { Key: btoa(String.fromCharCode(...bytes)), Password: $("key-password").value }, input, `Loading ${file.name}`);
        // The next key file comes with its own password (typed into a
        // field still holding this one it would be refused).
        $("key-password").value = "";
    });
    confirmFirst(
        $("key-remove"),
        () => "Remove the key from the chosen devices? Press again",
        () => keyCommand("remove", {}, $("key-remove"), "Remove key"),
    );

    function offerKeyFile(base64) {
        let bytes;
        try {
            bytes = Uint8Array.from(atob(String(base64)), (c) => c.charCodeAt(0));
        } catch {
            return;
        }
        if (keyFileUrl) URL.revokeObjectURL(keyFileUrl);
        keyFileUrl = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
        const link = $("key-download");
        const name = ($("key-name").value.trim() || "network").replace(/[^\w.-]+/g, "_");
        link.href = keyFileUrl;
        link.download = `${name}.key`;
        link.hidden = false;
        link.textContent = `Download the key file ${name}.key (keep it with its password)`;
        $("key-password").value = "";
        if (usbAfterKey) {
            const { password, addresses, where } = usbAfterKey;
            usbAfterKey = null;
            adminSend("[USBDEVICES] encryption load", { Key: String(base64), Password: password, Addresses: addresses }, where);
        }
    }

    // ---- firmware ----

    const firmwareOrigin = (control, label) => ({ slot: $("firmware-error"), control, label });

    const firmware = firmwareChooser({ input: $("firmware-file"), status: $("firmware-status"), origin: firmwareOrigin, showError });

    function renderPlatforms() {
        const choice = $("firmware-targets");
        const options = [["selected", "The selected item"], ...platforms(network()).map(([platform, count]) => [String(platform), `All items of platform ${platform} (${count})`])];
        if ([...choice.options].map((option) => option.value).join() === options.map(([value]) => value).join()) return;
        const current = choice.value;
        choice.replaceChildren(...options.map(([value, text]) => el("option", { value, text })));
        if (options.some(([value]) => value === current)) choice.value = current;
    }

    $("firmware").addEventListener("submit", (event) => {
        event.preventDefault();
        const target = $("firmware-targets").value;
        const where = firmwareOrigin($("firmware-update"), "Firmware update");
        const addresses = firmwareTargets(network(), target === "selected" ? { selected } : { platform: target });
        if (addresses.length === 0) {
            showError(where, target === "selected" ? "Choose an item first (Details)" : "No item of that platform is linked, foreign or in its boot loader");
            return;
        }
        const files = firmware.files(where);
        if (!files) return;
        for (const key of addresses) rowErrors.clear("Network", key);
        if (adminSend("[NETWORK] update", { files, names: firmware.names(), addresses }, where)) {
            for (const key of addresses) {
                updateRequests.set(key, { at: Date.now(), sawRunning: false, state: "waiting" });
                list.refresh(key);
            }
            $("firmware-status").textContent = `${firmware.name()} sent to ${addresses.length} item(s); the progress and the outcome show in their rows`;
        }
    });

    const usbUpdateRequests = new Map();
    const usbFirmware = firmwareChooser({
        input: $("usb-firmware-file"),
        status: $("usb-firmware-status"),
        origin: (control, label) => ({ slot: $("usb-error"), control, label }),
        showError,
    });
    const usb = createUsbView({
        model, $, el, show, adminSend, request, showError, rowErrors, confirmFirst,
        firmware: usbFirmware,
        updateRequests: usbUpdateRequests,
        updateCell: (key) => updateCell(el, usbUpdateRequests, key, `Firmware update of USB device ${key}`),
    });

    // Updates asked for but not started have no push to end their wait: their rows are looked at now and then.
    setInterval(() => {
        for (const [key, request] of updateRequests) if (request.state === "waiting") list.refresh(key);
        for (const [key, request] of usbUpdateRequests) if (request.state === "waiting") usb.refresh(key);
    }, kUpdateTickMs);
    const wireless = createWirelessView({ model, $, el, show, request, rowErrors });

    // ---- other configurations ----

    const othersTable = $("others-table");
    const othersOrigin = (control, label) => ({ slot: $("others-error"), control, label });
    const others = new VirtualList({
        table: othersTable,
        createRow: (key) => {
            const name = el("span", { role: "cell" });
            const id = el("span", { role: "cell", text: key });
            const flags = el("span", { role: "cell" });
            const password = el("input", { type: "password", "aria-label": `Password to join ${key}`, dataset: { col: "password" }, autocomplete: "off" });
            const join = el("button", { type: "button", "aria-label": `Join configuration ${key}`, text: "Join", dataset: { col: "join" } });
            join.addEventListener("click", () => {
                const payload = { id: key, joinMode: 0 };
                if (password.value) payload.password = password.value;
                adminSend("[NETWORK] join", payload, othersOrigin(join, `Joining ${key}`));
                password.value = "";
            });
            const row = el("div", {}, name, id, flags, el("span", { role: "cell", class: "actions" }, password, join));
            row.fill = (other) => {
                name.textContent = String(other.Name ?? "");
                const locks = [Number(other.hasConfigPassword) ? "configuration" : "", Number(other.hasAdminPassword) ? "admin" : ""].filter(Boolean);
                flags.textContent = locks.length ? locks.join(", ") : "none";
            };
            return row;
        },
        updateRow: (row, key) => {
            const other = model.get(`OtherConfigs/${key}`);
            if (other) row.fill(other);
        },
    });

    // ---- what the server sent ----

    function render() {
        list.render();
        others.render();
        usb.render();
        wireless.render();
    }

    function onChanges(changes) {
        // A model read anew (after a reconnect: the server may have restarted
        // and forgotten how updates ended) ends the waits for updates asked
        // before; an update still running shows by itself.
        if (changes.full) {
            for (const [requests, collection] of [[updateRequests, "Network"], [usbUpdateRequests, "UsbDevices"]])
                for (const key of [...requests.keys()])
                    if (Number(model.get(`${collection}/${key}/status`)) !== 20) requests.delete(key);
        }
        const devicesMoved = changes.full || changes.membership("Devices") || [...changes.paths].some((path) => path.endsWith("/networkItem"));
        if (devicesMoved) carried = devicesByItem(model.root);
        if (changes.touches("Network")) {
            if (changes.membership("Network")) list.setKeys(itemKeys());
            if (changes.full || devicesMoved) list.refreshAll();
            else for (const key of changes.members("Network")) list.refresh(key);
            renderSummary();
            renderPlatforms();
        } else if (devicesMoved || changes.touches("OtherConfigs") || changes.touches("Settings/configId")) {
            list.refreshAll();
        }
        if (changes.touches("OtherConfigs")) {
            if (changes.membership("OtherConfigs")) others.setKeys(memberKeys(model.root.OtherConfigs));
            else for (const key of changes.members("OtherConfigs")) others.refresh(key);
            $("others-hint").hidden = memberKeys(model.root.OtherConfigs).length > 0;
        }
        usb.onChanges(changes);
        wireless.onChanges(changes);
        if (selected) {
            if (!model.get(`Network/${selected}`)) selected = null;
            if (!selected || changes.touches(`Network/${selected}`) || devicesMoved || (carried.get(selected) || []).some((key) => changes.touches(`Devices/${key}`)))
                renderDetail(false);
        }
    }

    // Messages only this view acts on; true when taken.
    function onMessage(message) {
        if (message.type === "[FILE] encryption key") {
            offerKeyFile(message.payload);
            return true;
        }
        if (message.type === "[NETWORK] encryption complete") {
            $("key-status").textContent = "The devices took the key command";
            return true;
        }
        return false;
    }

    // An error against a device object shows in that object's row. A key
    // disagreement concerns the whole network, not one command: it is shown
    // above the table for as long as an item reports it. True when taken.
    function onServerError(payload) {
        // A key the network items did not take is not passed on to the USB devices.
        if (payload && payload.path === "encryption") usbAfterKey = null;
        const target = errorTarget(payload);
        // An update asked for and refused ends its wait with the reason.
        const requests = target && { Network: updateRequests, UsbDevices: usbUpdateRequests }[target.collection];
        const waiting = requests && requests.get(target.key);
        if (waiting && !waiting.sawRunning && Number(payload.errorCode) === kFirmwareRefusedCode)
            waiting.refused = String(payload.msg || "refused");
        // A file refused as a whole (no image in it) is flashed to none of the
        // devices it went to: their bars end with the reason rather than wait.
        if (!target && Number(payload && payload.errorCode) === kFirmwareRefusedCode) refuseWaitingUpdates(payload);
        const inRow = target && kRowCollections.includes(target.collection) && model.get(`${target.collection}/${target.key}`) !== undefined;
        if (inRow && Number(payload.errorCode) !== kKeyMismatchCode) {
            rowErrors.set(target.collection, target.key, describeError(payload));
            return true;
        }
        if (!payload || Number(payload.errorCode) !== kKeyMismatchCode) return false;
        mismatchText = String(payload.msg || "Encryption does not match on all devices in the network");
        const warning = $("encryption-warning");
        warning.hidden = false;
        warning.textContent = keyWarningText();
        return true;
    }

    // Brings an object of this view into sight, its row and its details
    // (a device: the details of the item that carries it); the row, or null.
    function reveal(collection, key) {
        if (collection === "Devices") {
            const item = carrierOf(key);
            if (!item) return null;
            const row = reveal("Network", item);
            const entry = $("item-devices").querySelector(`li[data-device="${CSS.escape(key)}"]`);
            if (entry) {
                entry.classList.add("found");
                entry.scrollIntoView({ block: "nearest" });
                setTimeout(() => entry.classList.remove("found"), 4000);
            }
            return row;
        }
        const lists = { Network: list, OtherConfigs: others };
        if (collection === "UsbDevices") return usb.reveal(key);
        if (!lists[collection]) return wireless.reveal(collection, key);
        const row = lists[collection].reveal(key);
        if (collection === "Network") select(key);
        return row;
    }

    // The item whose details list a device: its own, else its parent's.
    function carrierOf(key, seen = new Set()) {
        const devices = model.root.Devices || {};
        const device = devices[key];
        if (!device || seen.has(key)) return null;
        seen.add(key);
        if (typeof device.networkItem === "string" && device.networkItem) return device.networkItem;
        for (const [parent, other] of Object.entries(devices)) {
            const children = other && other.children;
            if (children && typeof children === "object" && Object.values(children).some((child) => child && child.id === key))
                return typeof other.networkItem === "string" && other.networkItem ? other.networkItem : carrierOf(parent, seen);
        }
        return null;
    }

    function refuseWaitingUpdates(payload) {
        const views = { Network: [updateRequests, list, $("firmware-status")], UsbDevices: [usbUpdateRequests, usb, $("usb-firmware-status")] };
        const [requests, view, status] = views[String(payload.path)] || [];
        if (!requests) return;
        const reason = String(payload.msg || "refused");
        const now = Date.now();
        let refused = 0;
        for (const [key, waiting] of requests) {
            if (waiting.sawRunning || waiting.refused || now - waiting.at > kUpdateStartMs) continue;
            waiting.refused = reason;
            view.refresh(key);
            refused++;
        }
        if (refused) status.textContent = "Nothing was flashed";
    }

    renderSummary();
    renderPlatforms();
    return { render, onChanges, onMessage, onServerError, reveal };
}

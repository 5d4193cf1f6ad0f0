// The Devices view: the network items the server sees, the devices each
// carries, their actions (adopt, identify, rename, network settings, remove
// offline items, scan, firmware), the encryption key of the network and of
// the USB devices, and the other configurations on the network; the USB
// beltpacks and the wireless pools are parts of their own. Every command is
// one the server takes as written here; what it changes comes back through
// its pushes.
import { memberKeys } from "./protocol.mjs";
import { errorTarget, firmwareFile, firmwareTargets, firmwareWithOutcome, lastUpdateText, platforms } from "./hardware.mjs";
import {
    configurationOf,
    countByStatus,
    describeDevice,
    devicesByItem,
    encryptionState,
    itemStatus,
    keysDisagree,
    networkSettings,
    typeName,
} from "./network.mjs";
import { createUsbView } from "./usb.mjs";
import { VirtualList } from "./virtual-list.mjs";
import { createWirelessView } from "./wireless.mjs";

// The error code of a key disagreement between devices.
const kKeyMismatchCode = 1003;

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
    let firmware = null; // { name, file } of the chosen firmware file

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

    // The firmware name or the update's progress, and how the last update
    // ended: the progress text lasts only until the device is verified again.
    function firmwareCell() {
        const cell = el("span", { role: "cell" });
        cell.update = (item) => {
            const { text, title, bad } = firmwareWithOutcome(item);
            if (cell.textContent !== text) cell.textContent = text;
            cell.title = title;
            cell.className = bad ? "tone-text-bad" : "";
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
                textCell((item) => typeName(item.deviceType, model.root, carried.get(key))),
                textCell((item) => String(item.IpAddress ?? "")),
                textCell((item) => String(item.macAddress || key)),
                firmwareCell(),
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
        if (disagree) warning.textContent = mismatchText || "Encryption does not match on all devices in the network";
        else mismatchText = "";
    }

    $("network-adopt-all").addEventListener("click", () =>
        adminSend("[NETWORK] adopt", "all", networkOrigin($("network-adopt-all"), "Adopt all")),
    );
    $("network-scan").addEventListener("click", () => adminSend("[NETWORK] scan", {}, networkOrigin($("network-scan"), "Scan")));
    $("network-remove-offline").addEventListener("click", () =>
        adminSend("[NETWORK] remove offline", {}, networkOrigin($("network-remove-offline"), "Remove offline items")),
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

    // The key commands go to network items or, with the USB targets, to USB devices.
    function keyTargets() {
        const usbDevices = model.root.UsbDevices || {};
        switch ($("key-targets").value) {
            case "selected":
                return selected ? [selected] : [];
            case "usb-selected":
                return usb.selected() ? [usb.selected()] : [];
            case "usb-all":
                return memberKeys(usbDevices).filter((key) => Number(usbDevices[key].status) === 12);
            default:
                return itemKeys().filter((key) => Number(network()[key].status) === 12);
        }
    }
    const keyOrigin = (control, label) => ({ slot: $("key-error"), control, label });

    function keyCommand(type, payload, control, label) {
        const where = keyOrigin(control, label);
        const addresses = keyTargets();
        const target = $("key-targets").value;
        if (addresses.length === 0) {
            const why = { selected: "Choose an item first (Details)", "usb-selected": "Choose a USB device first (Details)", "usb-all": "No connected USB devices" };
            showError(where, why[target] || "No linked items");
            return;
        }
        $("key-status").textContent = "";
        const command = target.startsWith("usb") ? type.replace("[NETWORK]", "[USBDEVICES]") : type;
        if (adminSend(command, { ...payload, Addresses: addresses }, where)) $("key-status").textContent = `Sent to ${addresses.length} item(s)…`;
    }

    $("encryption").addEventListener("submit", (event) => {
        event.preventDefault();
        const name = $("key-name").value.trim();
        const password = $("key-password").value;
        if (!name || !password) {
            showError(keyOrigin(name ? $("key-password") : $("key-name"), "Create key"), "A key needs a name and a password");
            return;
        }
        keyCommand("[NETWORK] encryption create", { keyName: name, Password: password }, $("key-create"), "Create key");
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
        keyCommand("[NETWORK] encryption load", { Key: btoa(String.fromCharCode(...bytes)), Password: $("key-password").value }, input, `Loading ${file.name}`);
    });
    $("key-remove").addEventListener("click", () => keyCommand("[NETWORK] encryption remove", {}, $("key-remove"), "Remove key"));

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
    }

    // ---- firmware ----

    const firmwareOrigin = (control, label) => ({ slot: $("firmware-error"), control, label });

    // The chosen file as the commands' "files", or null (told where) without one.
    function firmwareFiles(where) {
        if (!firmware) {
            showError(where, "Choose a firmware file first (Firmware)");
            return null;
        }
        return [firmware.file];
    }

    $("firmware-file").addEventListener("change", async () => {
        const input = $("firmware-file");
        const file = input.files && input.files[0];
        firmware = null;
        $("firmware-status").textContent = "";
        $("firmware-error").textContent = "";
        if (!file) return;
        const bytes = new Uint8Array(await file.arrayBuffer());
        // Shorter than an image header: the server would refuse it without a word.
        if (bytes.length < 40) {
            showError(firmwareOrigin(input, `Reading ${file.name}`), `Not a firmware image (${bytes.length} bytes)`);
            return;
        }
        firmware = { name: file.name, file: firmwareFile(bytes) };
        $("firmware-status").textContent = `${file.name}, ${bytes.length} bytes`;
    });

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
        const files = firmwareFiles(where);
        if (!files) return;
        for (const key of addresses) rowErrors.clear("Network", key);
        // The names let the server's error name a file that is no image.
        if (adminSend("[NETWORK] update", { files, names: [firmware.name], addresses }, where))
            $("firmware-status").textContent = `${firmware.name} sent to ${addresses.length} item(s); the progress and the outcome show in their rows`;
    });

    const firmwareNames = () => (firmware ? [firmware.name] : []);
    const usb = createUsbView({ model, $, el, show, adminSend, request, showError, rowErrors, firmwareFiles, firmwareNames });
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
        const target = errorTarget(payload);
        const inRow = target && kRowCollections.includes(target.collection) && model.get(`${target.collection}/${target.key}`) !== undefined;
        if (inRow && Number(payload.errorCode) !== kKeyMismatchCode) {
            rowErrors.set(target.collection, target.key, describeError(payload));
            return true;
        }
        if (!payload || Number(payload.errorCode) !== kKeyMismatchCode) return false;
        mismatchText = String(payload.msg || "Encryption does not match on all devices in the network");
        const warning = $("encryption-warning");
        warning.hidden = false;
        warning.textContent = mismatchText;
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

    renderSummary();
    renderPlatforms();
    return { render, onChanges, onMessage, onServerError, reveal };
}

// The USB part of the Devices view: the beltpacks on this server's USB ports
// with their status, name, key and firmware, their update and recovery (and
// how the last update ended), and the radio settings of the one chosen (DECT
// region, or the CBRS cloud and port settings). Commands go as the server
// takes them; what they change comes back through its pushes.
import { memberKeys } from "./protocol.mjs";
import { canFlash, isOffline, takesKey, usbStatus } from "./hardware.mjs";
import { settingLabel } from "./names.mjs";
import { encryptionState } from "./network.mjs";
import { VirtualList } from "./virtual-list.mjs";

export function createUsbView({ model, $, el, show, adminSend, request, showError, rowErrors, confirmFirst, firmware, updateRequests, updateCell }) {
    let selected = null;
    const devices = () => model.root.UsbDevices || {};
    const origin = (control, label) => ({ slot: $("usb-error"), control, label });

    function firmwareCommand(type, addresses, control, label) {
        const where = origin(control, label);
        for (const key of addresses) rowErrors.clear("UsbDevices", key);
        let sent;
        if (type === "[USBDEVICES] recover") {
            sent = adminSend(type, { addresses }, where);
        } else {
            // The file chosen for the USB devices, never the network items' one.
            const files = firmware.files(where);
            if (!files) return false;
            // The server names a file that holds no image by its name.
            sent = adminSend(type, { files, names: firmware.names(), addresses }, where);
        }
        if (sent) {
            for (const key of addresses) {
                updateRequests.set(key, { at: Date.now(), sawRunning: false, state: "waiting" });
                list.refresh(key);
            }
        }
        return sent;
    }

    function createRow(key) {
        const name = el("input", { type: "text", "aria-label": `Name of USB device ${key}`, dataset: { col: "name" } });
        name.addEventListener("change", () => request({ UsbDevices: { [key]: { Name: name.value } } }, origin(name, `Name of ${key}`)));
        const pill = el("span", { class: "status" });
        const cells = [0, 1, 2, 3].map((i) => (i === 2 ? updateCell(key) : el("span", { role: "cell" })));
        const button = (label, text, col, act) => {
            const control = el("button", { type: "button", "aria-label": `${label} ${key}`, text, dataset: { col } });
            control.addEventListener("click", () => act(control));
            return control;
        };
        const update = button("Update firmware of USB device", "Update", "update", (c) =>
            firmwareCommand("[USBDEVICES] update", [key], c, `Updating ${key}`),
        );
        const recover = button("Recover USB device", "Recover", "recover", (c) =>
            firmwareCommand("[USBDEVICES] recover", [key], c, `Recovering ${key}`),
        );
        const details = button("Details of USB device", "Details", "open", () => select(key));
        const error = rowErrors.slot("UsbDevices", key);
        const row = el(
            "div",
            {},
            el("span", { role: "cell" }, name),
            el("span", { role: "cell" }, pill),
            ...cells,
            el("span", { role: "cell", class: "actions" }, update, recover, details, error),
        );
        row.fill = (device) => {
            show(name, device.Name);
            const { word, tone } = usbStatus(device.status);
            pill.textContent = word;
            pill.className = `status tone-${tone}`;
            const lock = encryptionState(device);
            const keyText = !takesKey(device) ? "Takes no key" : lock.stamp ? `${lock.word} (${lock.stamp})` : lock.word;
            const texts = [String(device.deviceName ?? ""), String(device.serialNumber ?? ""), null, keyText];
            texts.forEach((text, i) => {
                if (text === null) return;
                if (cells[i].textContent !== text) cells[i].textContent = text;
                cells[i].title = text;
            });
            // Read as a network item's: the progress while it runs, then how it ended.
            cells[2].update(device);
            cells[3].className = takesKey(device) ? `tone-text-${lock.tone}` : "tone-text-idle";
            update.disabled = recover.disabled = !canFlash(device.status);
            rowErrors.fill(error, "UsbDevices", key);
            row.classList.toggle("selected", key === selected);
        };
        return row;
    }

    const table = $("usb-table");
    const list = new VirtualList({
        table,
        createRow,
        updateRow: (row, key) => {
            const device = model.get(`UsbDevices/${key}`);
            if (device) row.fill(device);
        },
    });

    const offline = () => memberKeys(devices()).filter((key) => isOffline(devices()[key].status));
    confirmFirst(
        $("usb-remove-offline"),
        () => (offline().length ? `Remove ${offline().length} disconnected USB device(s)? Press again` : null),
        () => adminSend("[USBDEVICES] remove offline", {}, origin($("usb-remove-offline"), "Remove offline USB devices")),
        () => showError(origin($("usb-remove-offline"), "Remove offline USB devices"), "No USB device is disconnected"),
    );
    $("usb-update-all").addEventListener("click", () => {
        const keys = memberKeys(devices()).filter((key) => canFlash(devices()[key].status));
        if (keys.length === 0) showError(origin($("usb-update-all"), "Update all"), "No USB device is connected");
        else firmwareCommand("[USBDEVICES] update", keys, $("usb-update-all"), "Update all");
    });

    // ---- radio settings of the chosen device ----

    function select(key) {
        const previous = selected;
        selected = key;
        list.refresh(previous);
        list.refresh(key);
        $("usb-settings-error").textContent = "";
        renderDetail(true);
    }

    // The settings a beltpack's family holds, as [path, label, value]: the
    // DECT region, or the cloud settings and the settings of its port.
    function settingsOf(device) {
        const fields = [];
        const add = (path, node, labels) => {
            for (const [name, label] of labels) if (node && name in node) fields.push([[...path, name], label, node[name]]);
        };
        add(["DectSettings"], device.DectSettings, [["DectRegion", "DECT region"]]);
        add(["CloudSettings"], device.CloudSettings, [
            ["Mode", "Cloud mode"],
            ["DnsName", "Cloud DNS name"],
            ["Primary", "Primary server"],
            ["Secondary", "Secondary server"],
        ]);
        const port = device.Ports && device.Ports["1"];
        add(["Ports", "1"], port, [
            ["ConnectionMode", "Port connection mode"],
            ["IpAddress", "Port IP address"],
            ["UdpPort", "Port UDP port"],
            ["CloudId", "Port cloud identifier"],
        ]);
        return fields;
    }

    function renderDetail(rebuild) {
        const device = selected && model.get(`UsbDevices/${selected}`);
        $("usb-detail").hidden = !device;
        if (!device) return;
        $("usb-detail-title").textContent = `Radio settings of ${device.Name || device.deviceName || selected}`;
        const form = $("usb-settings-fields");
        const fields = settingsOf(device);
        const ids = fields.map(([path]) => `usb-setting-${path.join("-")}`);
        if (rebuild || [...form.querySelectorAll("input")].map((input) => input.id).join() !== ids.join()) {
            form.replaceChildren(
                ...fields.flatMap(([path, label, value], i) => {
                    const input = el("input", { id: ids[i], autocomplete: "off", dataset: { kind: typeof value } });
                    input.addEventListener("change", () => {
                        const text = input.value.trim();
                        const number = Number(text);
                        if (input.dataset.kind === "number" && (text === "" || !Number.isInteger(number))) {
                            showError({ slot: $("usb-settings-error"), control: input, label }, "Enter a whole number");
                            return;
                        }
                        const leaf = path.reduceRight((inner, name) => ({ [name]: inner }), input.dataset.kind === "number" ? number : text);
                        request({ UsbDevices: { [selected]: leaf } }, { slot: $("usb-settings-error"), control: input, label });
                    });
                    return [el("label", { for: ids[i] }, label, el("span", { class: "setting-name" })), input];
                }),
            );
            $("usb-settings-hint").hidden = fields.length > 0;
        }
        fields.forEach(([path, , value], i) => {
            show($(ids[i]), value);
            // The value's name beside its label, the number kept in the field.
            const named = settingLabel(path[path.length - 1], value);
            const slot = form.querySelector(`label[for="${ids[i]}"] .setting-name`);
            const text = named ? `: ${named}` : "";
            if (slot && slot.textContent !== text) slot.textContent = text;
        });
    }

    // Each field sends on change; Enter alone must not submit the form.
    $("usb-detail").addEventListener("submit", (event) => event.preventDefault());

    function onChanges(changes) {
        if (!changes.touches("UsbDevices")) return;
        if (changes.full || changes.membership("UsbDevices")) list.setKeys(memberKeys(devices()));
        if (changes.full) list.refreshAll();
        else for (const key of changes.members("UsbDevices")) list.refresh(key);
        const keys = memberKeys(devices());
        const offline = keys.filter((key) => isOffline(devices()[key].status)).length;
        $("usb-summary").textContent = keys.length ? `${keys.length} USB devices, ${offline} disconnected` : "No USB devices";
        if (selected && !model.get(`UsbDevices/${selected}`)) selected = null;
        renderDetail(false);
    }

    function reveal(key) {
        const row = list.reveal(key);
        if (row) select(key);
        return row;
    }

    return { render: () => list.render(), onChanges, refresh: (key) => list.refresh(key), selected: () => selected, reveal };
}

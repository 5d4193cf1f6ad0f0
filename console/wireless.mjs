// The wireless part of the Devices view: the pools of the radio system, the
// access points (antennas) with their radio part number and the PARI of the
// pool data they hold, and the wireless clients, each with its connection
// and pool state, its programming, and the warnings and errors the server
// raised against it.
import { memberKeys } from "./protocol.mjs";
import { poolMembers, poolsOf, wirelessStatus } from "./hardware.mjs";
import { VirtualList } from "./virtual-list.mjs";

function poolNames(collection, key, root) {
    const names = poolsOf(collection, key, root).map((pool) => String(root.WirelessPools[pool].Name || pool));
    return names.join(", ") || "–";
}

// The text of each column between the status and the actions.
const kColumns = {
    WirelessPools: [
        (pool) => String(pool.pari ?? pool.myId ?? ""),
        (pool) => `${poolMembers(pool.WirelessAccessPointsArray).length} access points, ${poolMembers(pool.WirelessClientsArray).length} clients`,
    ],
    WirelessAccessPoints: [
        (point) => String(point.typeName ?? point.deviceType ?? ""),
        (point) => (Number(point.RadioPartNumber) ? `RPN ${point.RadioPartNumber}` : "No RPN"),
        (point) => String((point.poolData && point.poolData.pari) ?? ""),
        (point, key, root) => poolNames("WirelessAccessPoints", key, root),
    ],
    WirelessClients: [
        (client) => String(client.typeName ?? client.deviceType ?? ""),
        (client) => (client.antenna ? `Antenna ${client.antenna}` : "No antenna"),
        (client) => String((client.poolData && client.poolData.pari) ?? ""),
        (client, key, root) => poolNames("WirelessClients", key, root),
    ],
};

const kNouns = { WirelessPools: "pool", WirelessAccessPoints: "access point", WirelessClients: "wireless client" };

export function createWirelessView({ model, $, el, show, request, rowErrors }) {
    const tables = new Map();

    function createTable(collection, tableId) {
        const noun = kNouns[collection];
        const origin = (control, label) => ({ slot: $("wireless-error"), control, label });
        const table = $(tableId);
        const list = new VirtualList({
            table,
            createRow: (key) => {
                const name = el("input", { type: "text", "aria-label": `Name of ${noun} ${key}`, dataset: { col: "name" } });
                name.addEventListener("change", () => {
                    rowErrors.clear(collection, key);
                    request({ [collection]: { [key]: { Name: name.value } } }, origin(name, `Name of ${noun} ${key}`));
                });
                const connection = el("span", { class: "status" });
                const pool = el("span", { class: "status" });
                const cells = kColumns[collection].map(() => el("span", { role: "cell" }));
                const program = el("button", { type: "button", "aria-label": `Program ${noun} ${key}`, text: "Program", dataset: { col: "program" } });
                program.addEventListener("click", () => {
                    rowErrors.clear(collection, key);
                    request({ [collection]: { [key]: { Program: 1 } } }, origin(program, `Programming ${noun} ${key}`));
                });
                const error = rowErrors.slot(collection, key);
                const row = el(
                    "div",
                    {},
                    el("span", { role: "cell" }, name),
                    el("span", { role: "cell" }, connection, " ", pool),
                    ...cells,
                    el("span", { role: "cell", class: "actions" }, program, error),
                );
                row.fill = (object) => {
                    show(name, object.Name);
                    const status = wirelessStatus(collection, object);
                    for (const [pill, { word, tone }] of [[connection, status.connection], [pool, status.pool]]) {
                        pill.textContent = word;
                        pill.className = `status tone-${tone}`;
                    }
                    kColumns[collection].forEach((fill, i) => {
                        const text = fill(object, key, model.root);
                        if (cells[i].textContent !== text) cells[i].textContent = text;
                        cells[i].title = text;
                    });
                    program.textContent = Number(object.Program) ? "Programming…" : "Program";
                    rowErrors.fill(error, collection, key);
                };
                return row;
            },
            updateRow: (row, key) => {
                const object = model.get(`${collection}/${key}`);
                if (object) row.fill(object);
            },
        });
        tables.set(collection, list);
    }

    createTable("WirelessPools", "pools-table");
    createTable("WirelessAccessPoints", "access-points-table");
    createTable("WirelessClients", "clients-table");

    function onChanges(changes) {
        if (![...tables.keys()].some((collection) => changes.touches(collection))) return;
        const poolsChanged = changes.touches("WirelessPools");
        for (const [collection, list] of tables) {
            if (!changes.touches(collection)) {
                // Pool membership shows in the access point and client rows.
                if (poolsChanged && collection !== "WirelessPools") list.refreshAll();
                continue;
            }
            if (changes.full || changes.membership(collection)) list.setKeys(memberKeys(model.root[collection]));
            if (changes.full || poolsChanged) list.refreshAll();
            else for (const key of changes.members(collection)) list.refresh(key);
        }
        const counts = [...tables.keys()].map((collection) => memberKeys(model.root[collection]).length);
        $("wireless-summary").textContent = counts.some(Boolean)
            ? `${counts[0]} pools, ${counts[1]} access points, ${counts[2]} clients`
            : "No wireless pools, access points or clients";
    }

    return {
        render: () => tables.forEach((list) => list.render()),
        onChanges,
        refresh: (collection, key) => tables.get(collection)?.refresh(key),
        reveal: (collection, key) => tables.get(collection)?.reveal(key) ?? null,
    };
}

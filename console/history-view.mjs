// The History view: the versions the server kept (who, when, comment), a
// save with a comment, the comparison of two versions, a restore after a
// confirmation, and the journal of changes with its filters, its pages and
// an undo on each entry. The server pushes none of this: the view asks again
// when the configuration changes while it shows, and when it comes into view.
import {
    compareRequest,
    compareResult,
    journalName,
    journalQuery,
    journalRow,
    kHistoryUnknown,
    kJournalPageSize,
    kMaxCommentBytes,
    kUndoRefused,
    boundedText,
    pageOf,
    undoRefusal,
    versionLabel,
    versionRows,
} from "./history.mjs";
import { kFileNotWritten } from "./protocol.mjs";
import { VirtualList } from "./virtual-list.mjs";

// Where the name the person gives is kept in the browser.
const kNameKey = "ov5console.journalName";
// How long an answer to a command of this view may take before an error is no longer its.
const kAnswerMs = 4000;
// A server without the compare command gives no answer at all.
const kCompareAnswerMs = 10000;
// Changes come in bursts: the journal is asked again once they rest this long.
const kRefreshRestMs = 400;
// How long the server may take to list the versions before the page says it keeps none.
const kSilenceMs = 5000;
// How soon the versions are asked again while one is still being written.
const kWrittenMs = 1500;
// Parts of the configuration that devices and the server change themselves;
// the journal holds nothing of them.
const kUnjournaled = [
    "AccessLevel", "Footer", "State", "VersionInfo", "Devices", "Network", "UsbDevices", "RemoteConnection",
    "Clients", "OtherConfigs", "WirelessPools", "WirelessAccessPoints", "WirelessClients",
];

// `storage` keeps the name (the browser's local storage unless given).
export function createHistoryView({ model, $, el, send, adminSend, showError, storage }) {
    let versions = [];
    let journal = { total: 0, offset: 0, entries: [] };
    let rows = new Map(); // journal entry id -> its row model
    let filters = { path: "", from: "", to: "", who: "" };
    let offset = 0;
    let stale = { versions: true, journal: true };
    let refreshTimer = 0;
    let writtenTimer = 0;
    const undoErrors = new Map(); // entry id -> why its undo was refused
    let pendingUndo = null; // { id, time }
    let pendingRestore = null; // { id, time }
    let pendingCompare = null; // { time, timer }
    let confirming = null; // the version a restore waits to be confirmed for
    let comparePaths = [];

    const panel = $("panel-history");
    const admin = () => Boolean(model.access.AdminAccess);
    const visible = () => !panel.hidden;

    // ---- the name in the journal ----

    // A browser that keeps nothing for pages throws at the mere mention of its storage.
    try {
        if (storage === undefined) storage = globalThis.localStorage;
    } catch {
        storage = null;
    }
    function storedName() {
        try {
            return storage ? storage.getItem(kNameKey) : null;
        } catch {
            return null;
        }
    }
    $("history-name").value = journalName(storedName());
    $("history-name-form").addEventListener("submit", (event) => {
        event.preventDefault();
        const name = journalName($("history-name").value);
        $("history-name").value = name;
        try {
            if (storage) storage.setItem(kNameKey, name);
        } catch {
            // A browser that keeps nothing still names this connection.
        }
        if (send("[CONNECTION] name", name, { slot: $("history-name-status"), control: $("history-name") }))
            $("history-name-status").textContent = `The journal names this console "${name}"`;
    });

    // ---- versions and the save with a comment ----

    const versionsOrigin = (control, label) => ({ slot: $("history-versions-error"), control, label });

    const versionList = new VirtualList({
        table: $("history-versions-table"),
        createRow: (key) => {
            const cells = ["id", "when", "who", "kind", "comment", "size"].map((name) => el("span", { role: "cell", dataset: { field: name } }));
            const restore = el("button", { type: "button", dataset: { col: "restore" }, "aria-label": `Restore version ${key}`, text: "Restore" });
            restore.addEventListener("click", () => askRestore(Number(key)));
            return el("div", {}, ...cells, el("span", { role: "cell", class: "actions" }, restore));
        },
        updateRow: (row, key) => {
            const version = versions.find((v) => String(v.id) === key);
            if (!version) return;
            for (const cell of row.querySelectorAll("[data-field]")) {
                const text = cell.dataset.field === "size" && !version.written ? "being written" : String(version[cell.dataset.field]);
                if (cell.textContent !== text) cell.textContent = cell.title = text;
            }
            row.querySelector('[data-col="restore"]').disabled = !admin();
        },
    });

    // A server that keeps no history (or knows none) leaves the question unanswered.
    let silence = 0;
    function loadVersions() {
        stale.versions = false;
        if (!admin() || !send("[HISTORY] versions", {})) return;
        if (!silence)
            silence = setTimeout(() => {
                $("history-versions-status").textContent = "No answer: this server keeps no history";
            }, kSilenceMs);
    }

    function renderVersions() {
        versionList.setKeys(versions.map((v) => String(v.id)));
        versionList.refreshAll();
        $("history-versions-summary").textContent = versions.length === 1 ? "1 version" : `${versions.length} versions`;
        for (const [select, withCurrent] of [[$("history-compare-from"), false], [$("history-compare-to"), true]]) {
            const chosen = select.value;
            const options = versions.map((v) => el("option", { value: String(v.id), text: versionLabel(v) }));
            if (withCurrent) options.unshift(el("option", { value: "current", text: "The configuration as it is now" }));
            select.replaceChildren(...options);
            if ([...select.options].some((option) => option.value === chosen)) select.value = chosen;
            else if (!withCurrent && versions.length > 1) select.value = String(versions[1].id);
        }
    }

    $("history-save").addEventListener("submit", (event) => {
        event.preventDefault();
        const comment = boundedText($("history-comment").value.trim(), kMaxCommentBytes);
        const where = versionsOrigin($("history-comment"), "Save");
        $("history-save-status").textContent = "";
        if (adminSend("[FILE] save", comment ? { comment } : {}, where)) $("history-save-status").textContent = "Saving…";
    });

    // A restore replaces the whole configuration: it waits for a second word.
    function askRestore(id) {
        const version = versions.find((v) => v.id === id);
        if (!version) return;
        confirming = id;
        $("history-restore-text").textContent =
            `Restore version ${versionLabel(version)}? It replaces the configuration as it is now (which is kept as a version first).`;
        $("history-restore-confirm").hidden = false;
        $("history-restore-yes").focus();
    }
    function endRestoreQuestion() {
        confirming = null;
        $("history-restore-confirm").hidden = true;
    }
    $("history-restore-yes").addEventListener("click", () => {
        const id = confirming;
        endRestoreQuestion();
        if (id === null) return;
        const where = versionsOrigin($("history-restore-yes"), `Restoring version ${id}`);
        if (adminSend("[HISTORY] restore", { id }, where)) {
            pendingRestore = { id, time: performance.now() };
            $("history-versions-status").textContent = `Restoring version ${id}…`;
        }
    });
    $("history-restore-no").addEventListener("click", endRestoreQuestion);

    // ---- comparing two versions ----

    const pathList = new VirtualList({
        table: $("history-paths-table"),
        createRow: () => el("div", {}, ...["path", "old", "new"].map((name) => el("span", { role: "cell", dataset: { field: name } }))),
        updateRow: (row, key) => {
            const change = comparePaths[Number(key)];
            if (!change) return;
            for (const cell of row.children) cell.textContent = cell.title = change[cell.dataset.field];
        },
    });

    // Everything about the comparison's answer is here, so that the command's
    // shape lives in one place: the request, the reply, an error and silence.
    function compare(answer) {
        const result = $("history-compare-result");
        const status = $("history-compare-status");
        if (answer === undefined) {
            const asked = compareRequest($("history-compare-from").value, $("history-compare-to").value);
            if (asked.error) {
                showError({ slot: $("history-compare-error"), control: $("history-compare-from"), label: "Compare" }, asked.error);
                return;
            }
            if (!adminSend("[HISTORY] compare", asked.payload, { slot: $("history-compare-error"), control: $("history-compare-go"), label: "Compare" }))
                return;
            if (pendingCompare) clearTimeout(pendingCompare.timer);
            pendingCompare = { time: performance.now(), timer: setTimeout(() => compare(null), kCompareAnswerMs) };
            status.textContent = "Comparing…";
            result.hidden = true;
            return;
        }
        if (pendingCompare) clearTimeout(pendingCompare.timer);
        pendingCompare = null;
        const shown = compareResult(answer);
        status.textContent = "";
        if (shown.unavailable || shown.error) {
            status.textContent = shown.unavailable || shown.error;
            result.hidden = true;
            return;
        }
        $("history-compare-summary").replaceChildren(...shown.summary.map((line) => el("li", { text: line })));
        comparePaths = shown.paths;
        $("history-paths-show").textContent = shown.pathsLabel;
        $("history-paths-show").hidden = shown.paths.length === 0;
        $("history-paths-table").hidden = true;
        result.hidden = false;
    }
    $("history-compare").addEventListener("submit", (event) => {
        event.preventDefault();
        compare();
    });
    $("history-paths-show").addEventListener("click", () => {
        $("history-paths-table").hidden = false;
        $("history-paths-show").hidden = true;
        pathList.setKeys(comparePaths.map((_, i) => String(i)));
        pathList.refreshAll();
    });

    // ---- the journal ----

    const journalOrigin = (control, label) => ({ slot: $("history-journal-error"), control, label });

    const journalList = new VirtualList({
        table: $("history-journal-table"),
        createRow: (key) => {
            const cells = ["id", "when", "who", "kind", "what"].map((name) => el("span", { role: "cell", dataset: { field: name } }));
            const undo = el("button", { type: "button", dataset: { col: "undo" }, "aria-label": `Undo entry ${key}`, text: "Undo" });
            undo.addEventListener("click", () => {
                undoErrors.delete(Number(key));
                journalList.refresh(key);
                if (adminSend("[HISTORY] undo", { id: Number(key) }, journalOrigin(undo, `Undo of entry ${key}`)))
                    pendingUndo = { id: Number(key), time: performance.now() };
            });
            const error = el("output", { class: "error row-error", role: "alert", dataset: { error: key } });
            return el("div", {}, ...cells, el("span", { role: "cell", class: "actions" }, undo), error);
        },
        updateRow: (row, key) => {
            const entry = rows.get(key);
            if (!entry) return;
            for (const cell of row.querySelectorAll("[data-field]")) {
                const text = String(entry[cell.dataset.field]);
                if (cell.textContent !== text) cell.textContent = text;
                cell.title = cell.dataset.field === "what" ? entry.details : text;
            }
            const undo = row.querySelector('[data-col="undo"]');
            undo.disabled = !admin() || !entry.undoable;
            const error = row.querySelector(".row-error");
            const text = undoErrors.get(entry.id) || "";
            if (error.textContent !== text) error.textContent = error.title = text;
        },
    });

    function readFilters() {
        return {
            path: $("history-filter-path").value,
            from: $("history-filter-from").value,
            to: $("history-filter-to").value,
            who: $("history-filter-who").value,
        };
    }

    function loadJournal() {
        stale.journal = false;
        if (!admin()) return;
        const query = journalQuery(filters, offset, kJournalPageSize);
        if (query.error) {
            showError(journalOrigin($(`history-filter-${query.field}`), "Filter"), query.error);
            return;
        }
        send("[HISTORY] journal", query.payload);
    }

    function renderJournal() {
        rows = new Map(journal.entries.map((record) => {
            const row = journalRow(record);
            return [String(row.id), row];
        }));
        const page = pageOf(journal.total, journal.offset, kJournalPageSize);
        $("history-page").textContent = page.text;
        $("history-newer").disabled = !admin() || page.previous === null;
        $("history-older").disabled = !admin() || page.next === null;
        journalList.setKeys([...rows.keys()]);
        journalList.refreshAll();
    }

    $("history-filter").addEventListener("submit", (event) => {
        event.preventDefault();
        const next = readFilters();
        const query = journalQuery(next, 0, kJournalPageSize);
        for (const field of ["path", "from", "to", "who"]) $(`history-filter-${field}`).removeAttribute("aria-invalid");
        $("history-journal-error").textContent = "";
        if (query.error) {
            showError(journalOrigin($(`history-filter-${query.field}`), "Filter"), query.error);
            return;
        }
        filters = next;
        offset = 0;
        loadJournal();
    });
    $("history-filter-clear").addEventListener("click", () => {
        for (const field of ["path", "from", "to", "who"]) {
            $(`history-filter-${field}`).value = "";
            $(`history-filter-${field}`).removeAttribute("aria-invalid");
        }
        $("history-journal-error").textContent = "";
        filters = readFilters();
        offset = 0;
        loadJournal();
    });
    $("history-newer").addEventListener("click", () => {
        const page = pageOf(journal.total, journal.offset, kJournalPageSize);
        if (page.previous === null) return;
        offset = page.previous;
        loadJournal();
    });
    $("history-older").addEventListener("click", () => {
        const page = pageOf(journal.total, journal.offset, kJournalPageSize);
        if (page.next === null) return;
        offset = page.next;
        loadJournal();
    });

    // ---- access, answers, errors ----

    const adminControls = () => [
        $("history-comment"), $("history-save-button"), $("history-compare-from"), $("history-compare-to"),
        $("history-compare-go"), $("history-filter-path"), $("history-filter-from"), $("history-filter-to"),
        $("history-filter-who"), $("history-filter-apply"), $("history-filter-clear"), $("history-restore-yes"),
    ];
    function renderAccess() {
        for (const control of adminControls()) control.disabled = !admin();
        $("history-needs-admin").hidden = admin();
        renderJournal();
        versionList.refreshAll();
        if (admin() && visible()) refresh();
        else if (admin()) stale = { versions: true, journal: true };
    }

    function refresh() {
        loadVersions();
        loadJournal();
    }

    function scheduleJournal() {
        if (!visible()) {
            stale.journal = true;
            return;
        }
        clearTimeout(refreshTimer);
        refreshTimer = setTimeout(loadJournal, kRefreshRestMs);
    }

    function onMessage(message) {
        const payload = message.payload;
        switch (message.type) {
            case "[HISTORY] versions":
                clearTimeout(silence);
                silence = 0;
                if ($("history-versions-status").textContent.startsWith("No answer")) $("history-versions-status").textContent = "";
                versions = versionRows(payload && payload.versions);
                renderVersions();
                // The file thread writes a kept version soon after: its size shows then.
                clearTimeout(writtenTimer);
                if (versions.some((version) => !version.written)) writtenTimer = setTimeout(() => visible() && loadVersions(), kWrittenMs);
                return true;
            case "[HISTORY] journal":
                if (!payload || typeof payload !== "object") return true;
                journal = {
                    total: Number(payload.total) || 0,
                    offset: Number(payload.offset) || 0,
                    entries: Array.isArray(payload.entries) ? payload.entries : [],
                };
                // A page past the end (entries went, or fewer match) shows the last one.
                if (journal.entries.length === 0 && journal.total > 0 && journal.offset >= journal.total) {
                    offset = pageOf(journal.total, journal.offset, kJournalPageSize).last;
                    loadJournal();
                }
                renderJournal();
                return true;
            case "[HISTORY] compare":
                compare(payload);
                return true;
            case "[HISTORY] restored":
                pendingRestore = null;
                $("history-versions-status").textContent = `Version ${payload && payload.id} restored`;
                refresh();
                return true;
            case "[HISTORY] undone":
                pendingUndo = null;
                if (payload) undoErrors.delete(Number(payload.id));
                $("history-journal-status").textContent = `Entry ${payload && payload.id} undone`;
                scheduleJournal();
                return true;
            case "[CONNECTION] save ack":
                // The page's own save answer shows too; a version was kept with it.
                if ($("history-save-status").textContent === "Saving…") {
                    $("history-save-status").textContent = `Saved at ${new Date().toLocaleTimeString()}`;
                    $("history-comment").value = "";
                }
                if (visible()) loadVersions();
                else stale.versions = true;
                return false;
            default:
                return false;
        }
    }

    // True when the error answers a command of this view (and is shown here).
    function onServerError(error) {
        const code = Number(error && error.errorCode);
        const now = performance.now();
        // A compare's refusal names no path of the configuration; the devices' errors
        // that come meanwhile do.
        const path = typeof error?.path === "string" ? error.path : "";
        if (pendingCompare && now - pendingCompare.time < kAnswerMs && (!path || path.startsWith("History"))) {
            compare({ error });
            return true;
        }
        if (pendingUndo && now - pendingUndo.time < kAnswerMs && (code === kUndoRefused || code === kHistoryUnknown)) {
            undoErrors.set(pendingUndo.id, undoRefusal(error));
            journalList.refresh(String(pendingUndo.id));
            pendingUndo = null;
            return true;
        }
        if (pendingRestore && now - pendingRestore.time < kAnswerMs && code === kHistoryUnknown) {
            $("history-versions-status").textContent = "";
            showError(versionsOrigin(null, `Restoring version ${pendingRestore.id}`), error.msg || "No such version");
            pendingRestore = null;
            return true;
        }
        if (code === kFileNotWritten && $("history-save-status").textContent === "Saving…")
            $("history-save-status").textContent = "Not saved";
        return false;
    }

    function onState(state) {
        if (state === "online") send("[CONNECTION] name", journalName(storedName() ?? $("history-name").value));
        else if (pendingCompare) {
            clearTimeout(pendingCompare.timer);
            pendingCompare = null;
            $("history-compare-status").textContent = "No answer: the connection was lost";
        }
    }

    function onChanges(changes) {
        if (changes.touches("AccessLevel")) renderAccess();
        if (changes.full) {
            stale.versions = true;
            if (visible()) loadVersions();
        }
        if (changes.full || [...changes.paths].some((path) => !kUnjournaled.some((part) => path === part || path.startsWith(part + "/")) && !path.endsWith("/audioLevel")))
            scheduleJournal();
    }

    // The tab came into view (or another one did).
    function render() {
        if (!visible()) return;
        versionList.render();
        journalList.render();
        if (!$("history-paths-table").hidden) pathList.render();
        if (stale.versions) loadVersions();
        if (stale.journal) loadJournal();
    }

    renderAccess();
    return { onMessage, onServerError, onState, onChanges, render };
}

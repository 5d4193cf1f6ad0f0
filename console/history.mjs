// The history of the configuration as the console shows it, free of the
// page: who made a change and when, the journal's filters as the server's
// query, its pages, the rows of the journal and of the versions, and what a
// comparison of two versions comes to.

// Journal entries on one page.
export const kJournalPageSize = 50;
// The name the console gives itself in the journal unless the person sets one.
export const kDefaultName = "console";
// The server keeps this much of a front end's name.
export const kMaxNameBytes = 64;
// And this much of a save's comment.
export const kMaxCommentBytes = 1024;
// An unknown version or journal entry; an undo refused because a path changed since.
export const kHistoryUnknown = 1006;
export const kUndoRefused = 1007;

const kCompareUnavailable = "Compare is not available on this server";

function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Cuts a text to at most `bytes` bytes of UTF-8, never inside a character.
export function boundedText(text, bytes) {
    const encoded = new TextEncoder().encode(String(text));
    if (encoded.length <= bytes) return String(text);
    let end = bytes;
    while (end > 0 && (encoded[end] & 0xc0) === 0x80) --end;
    return new TextDecoder().decode(encoded.subarray(0, end));
}

// The name this console gives in the journal: what the person set, else the default.
export function journalName(stored) {
    const name = boundedText(String(stored ?? "").trim(), kMaxNameBytes);
    return name || kDefaultName;
}

// Who made a change, in words: a front end by the name it gave and its
// address, the file loaded at start, the master server or the server's console.
export function describeWho(who) {
    if (!isObject(who)) return "unknown";
    switch (who.kind) {
        case "connection": {
            const address = String(who.address ?? "");
            const name = typeof who.name === "string" && who.name ? who.name : "";
            if (name && address) return `${name} (${address})`;
            return name || address || "a front end";
        }
        case "file":
            return "file loaded at start";
        case "master":
            return "master server";
        case "console":
            return "server console";
        default:
            return "unknown";
    }
}

const two = (n) => String(n).padStart(2, "0");

// A time of the server's (milliseconds since 1970) as "2026-12-14 16:05:09"
// in the page's time zone; `zone` "utc" writes it in UTC (for tests and logs).
export function formatWhen(ms, zone = "local") {
    const time = Number(ms);
    if (!Number.isFinite(time) || time <= 0) return "–";
    const d = new Date(time);
    const utc = zone === "utc";
    const parts = utc
        ? [d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds()]
        : [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds()];
    const [year, month, day, hour, minute, second] = parts;
    return `${year}-${two(month)}-${two(day)} ${two(hour)}:${two(minute)}:${two(second)}`;
}

// The time a date-and-time field holds ("2026-12-14T16:05" or with seconds),
// in milliseconds; NaN when it holds none.
export function timeFromField(text, zone = "local") {
    const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(String(text).trim());
    if (!match) return NaN;
    const [year, month, day, hour, minute, second] = match.slice(1).map((part) => Number(part || 0));
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return NaN;
    return zone === "utc"
        ? Date.UTC(year, month - 1, day, hour, minute, second)
        : new Date(year, month - 1, day, hour, minute, second).getTime();
}

// The server's journal query for the filters the page holds (path prefix,
// from and to as date-and-time fields, who) and a page: the payload, or an
// error naming the field that is wrong. A range's end takes its whole
// minute (or second), so that "to 16:05" includes what happened at 16:05:30.
export function journalQuery({ path = "", from = "", to = "", who = "" } = {}, offset = 0, limit = kJournalPageSize, zone = "local") {
    const payload = {};
    const prefix = String(path).trim().replace(/^\/+/, "");
    if (prefix) payload.path = prefix;
    const person = String(who).trim();
    if (person) payload.who = person;
    if (String(from).trim()) {
        const start = timeFromField(from, zone);
        if (!Number.isFinite(start)) return { error: "From: not a date and time", field: "from" };
        payload.from = Math.max(0, start);
    }
    if (String(to).trim()) {
        const end = timeFromField(to, zone);
        if (!Number.isFinite(end)) return { error: "To: not a date and time", field: "to" };
        const withSeconds = /T\d{2}:\d{2}:\d{2}$/.test(String(to).trim());
        payload.to = Math.max(0, end + (withSeconds ? 999 : 59999));
    }
    if (payload.from !== undefined && payload.to !== undefined && payload.to < payload.from)
        return { error: "To: the range ends before it starts", field: "to" };
    payload.offset = Math.max(0, Math.floor(Number(offset) || 0));
    payload.limit = Math.max(1, Math.min(1000, Math.floor(Number(limit) || kJournalPageSize)));
    return { payload };
}

// Where a page of `limit` entries from `offset` stands among `total`: its
// text ("51–100 of 120") and the offsets of the pages before and after (null
// when there is none).
export function pageOf(total, offset, limit = kJournalPageSize) {
    const count = Math.max(0, Number(total) || 0);
    const size = Math.max(1, Number(limit) || kJournalPageSize);
    const start = Math.max(0, Math.min(Number(offset) || 0, count > 0 ? Math.floor((count - 1) / size) * size : 0));
    const end = Math.min(count, start + size);
    return {
        offset: start,
        text: count === 0 ? "No entries" : `${start + 1}–${end} of ${count}`,
        previous: start > 0 ? Math.max(0, start - size) : null,
        next: end < count ? end : null,
        last: count > 0 ? Math.floor((count - 1) / size) * size : 0,
    };
}

// A journaled value in a line: JSON as the server wrote it, null as "(none)".
export function valueText(value, max = 80) {
    if (value === null || value === undefined) return "(none)";
    const text = typeof value === "string" ? JSON.stringify(value) : JSON.stringify(value);
    return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

const kKindWords = {
    edit: "edit",
    merge: "merge",
    delete: "delete",
    master: "from the master",
    undo: "undo",
    new: "new configuration",
    load: "load",
    restore: "restore",
};

// A journal record as a row: when, who, what kind, the changes in words
// (the first and how many more; all of them for the tooltip), and whether
// it can be undone.
export function journalRow(record, zone = "local") {
    const entry = isObject(record) ? record : {};
    const changes = Array.isArray(entry.changes) ? entry.changes.filter(isObject) : [];
    const lines = changes.map((change) => `${change.path}: ${valueText(change.old)} → ${valueText(change.new)}`);
    let what;
    if (changes.length > 0) what = changes.length > 1 ? `${lines[0]} (and ${changes.length - 1} more)` : lines[0];
    else if (entry.restored) what = `Version ${entry.restored} restored (replaced version ${entry.replaced})`;
    else if (entry.version) what = `Whole configuration, kept as version ${entry.version}`;
    else what = "";
    let kind = kKindWords[entry.kind] || String(entry.kind ?? "");
    if (entry.undoes) kind += ` of ${entry.undoes}`;
    return {
        id: Number(entry.id),
        when: formatWhen(entry.time, zone),
        who: describeWho(entry.who),
        kind,
        what,
        details: lines.length > 0 ? lines.join("\n") : what,
        // A whole configuration is undone by restoring what it replaced.
        undoable: changes.length > 0 || Number(entry.replaced) > 0,
    };
}

// The versions newest first as rows: id, when, who, what kind, the comment.
export function versionRows(versions, zone = "local") {
    const list = Array.isArray(versions) ? versions.filter(isObject) : [];
    return list
        .map((version) => ({
            id: Number(version.id),
            when: formatWhen(version.time, zone),
            who: describeWho(version.who),
            kind: String(version.kind ?? ""),
            comment: String(version.comment ?? ""),
            size: sizeText(version.textBytes),
            written: version.written !== false,
        }))
        .sort((a, b) => b.id - a.id);
}

function sizeText(bytes) {
    const n = Number(bytes) || 0;
    if (n >= 1 << 20) return `${(n / (1 << 20)).toFixed(1)} MB`;
    if (n >= 1024) return `${Math.round(n / 1024)} KB`;
    return `${n} B`;
}

// How a version is named in a choice: "7 · 2026-12-14 16:05:09 · save · comment".
export function versionLabel(row) {
    const parts = [String(row.id), row.when, row.kind];
    if (row.comment) parts.push(row.comment);
    return parts.join(" · ");
}

// The request to compare version `from` with version `to` ("current": the
// configuration as it is now), or an error.
export function compareRequest(from, to) {
    const old = Number(from);
    if (!Number.isInteger(old) || old < 1) return { error: "Choose the version to compare from" };
    if (to === "current" || to === "" || to === undefined) return { payload: { from: old, to: "current" } };
    const now = Number(to);
    if (!Number.isInteger(now) || now < 1) return { error: "Choose the version to compare to" };
    if (now === old) return { error: "Choose two different versions" };
    return { payload: { from: old, to: now } };
}

// What a compare answer shows: the summary first, the changed paths on
// demand (each with its old and new value in a line), or why there is none.
// `answer` is the reply's payload, or { error } when the server answered
// the request with an error (a server without the command does).
export function compareResult(answer) {
    if (!isObject(answer)) return { unavailable: kCompareUnavailable, summary: [], paths: [] };
    if (answer.error !== undefined) {
        const error = answer.error;
        // An unknown version is this server's answer to the request, not a missing command.
        if (isObject(error) && Number(error.errorCode) === kHistoryUnknown)
            return { error: `No such version (${error.path ?? ""})`, summary: [], paths: [] };
        return { unavailable: kCompareUnavailable, summary: [], paths: [] };
    }
    const summary = Array.isArray(answer.summary) ? answer.summary.map(String) : [];
    const paths = (Array.isArray(answer.paths) ? answer.paths : [])
        .filter((change) => isObject(change) && typeof change.path === "string")
        .map((change) => ({ path: change.path, old: valueText(change.old, 200), new: valueText(change.new, 200) }));
    const same = summary.length === 0 && paths.length === 0;
    return {
        summary: same ? ["No differences"] : summary,
        paths,
        pathsLabel: paths.length === 1 ? "Show the changed path" : `Show the ${paths.length} changed paths`,
    };
}

// The text beside an entry whose undo the server refused: the path that
// changed since, and how it stands now.
export function undoRefusal(error) {
    if (!isObject(error)) return "Not undone";
    const path = typeof error.path === "string" ? error.path : "";
    const why = typeof error.msg === "string" ? error.msg : "";
    if (Number(error.errorCode) === kUndoRefused && path && !path.startsWith("History/")) {
        const now = why.replace(/^Changed since[:,]?\s*/i, "");
        return now && now !== why ? `Not undone: ${path} changed since (${now})` : `Not undone: ${path} changed since${why ? ` (${why})` : ""}`;
    }
    return `Not undone: ${why || "refused"}${path ? ` (${path})` : ""}`;
}
